// Test doubles of the platform services: dialogs with scripted answers, an
// opener that records addresses, a runtime that runs every task at once on the
// calling thread, and a collector of command answers.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrano/backend/platform.hpp"

namespace veltrano::backend::testing {

class ScriptedDialogs final : public DialogService {
 public:
  struct SaveCall {
    std::string default_name;
    std::vector<FileFilter> filters;
    std::optional<std::filesystem::path> start_folder;
  };

  std::deque<Choice> pick_answers;
  std::deque<Choice> save_answers;
  std::vector<std::vector<FileFilter>> pick_calls;
  std::vector<SaveCall> save_calls;
  // Runs while the save dialog is "open", before it answers.
  std::function<void()> while_saving;

  Choice pick_file(const std::vector<FileFilter>& filters) override {
    pick_calls.push_back(filters);
    return next(pick_answers);
  }

  Choice save_file(const std::string& default_name, const std::vector<FileFilter>& filters,
                   const std::optional<std::filesystem::path>& start_folder) override {
    save_calls.push_back({default_name, filters, start_folder});
    if (while_saving) while_saving();
    return next(save_answers);
  }

 private:
  static Choice next(std::deque<Choice>& answers) {
    if (answers.empty()) return std::optional<std::filesystem::path>();
    Choice answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
};

class RecordingOpener final : public Opener {
 public:
  std::vector<std::string> opened;
  std::expected<void, std::string> result;

  std::expected<void, std::string> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return result;
  }
};

class InlineRuntime final : public TaskRuntime {
 public:
  int spawned = 0;
  int spawned_blocking = 0;

  void spawn(Task task) override {
    ++spawned;
    task();
  }
  void spawn_blocking(Task task) override {
    ++spawned_blocking;
    task();
  }
};

// The answers one request received.
struct Answers {
  std::vector<Answer> received;

  const Answer& only() const { return received.at(0); }
};

inline InvokeRequest request_for(std::string command, nlohmann::json args, const std::shared_ptr<Answers>& answers) {
  return InvokeRequest{std::move(command), std::move(args),
                       Responder([answers](Answer answer) { answers->received.push_back(std::move(answer)); })};
}

}  // namespace veltrano::backend::testing
