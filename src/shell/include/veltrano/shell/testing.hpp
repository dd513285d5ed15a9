// What only the test build of the program has: web automation, so that
// WebKitWebDriver can drive the real window, and dialogs and an opener that
// follow a script instead of asking a person.
//
// Scripted dialogs read their answers from the file named by
// VELTRANO_TEST_DIALOG_ANSWERS, one per line, taken in order (the file is
// read anew at each call, so a test may append while the program runs):
//   cancel            the user cancels
//   path:<path>       the user chooses <path>
//   error:<text>      the dialog fails with <text>
// Each call is logged as one JSON line to VELTRANO_TEST_DIALOG_LOG when set:
//   {"dialog":"open","filters":[...]} or
//   {"dialog":"save","defaultName":...,"filters":[...],"startFolder":...|null}
// The opener appends each address to VELTRANO_TEST_OPENED_LOG and opens nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "veltrano/backend/platform.hpp"

namespace veltrano::shell {

class WindowExtension;

// Allows automation on the window's context, hands the window's web view to
// the automation session and closes the window when the session asks.
std::shared_ptr<WindowExtension> make_automation_extension();

class ScriptedDialogService final : public backend::DialogService {
 public:
  ScriptedDialogService(std::optional<std::filesystem::path> answers, std::optional<std::filesystem::path> log);
  static std::unique_ptr<ScriptedDialogService> from_environment();

  Choice pick_file(const std::vector<backend::FileFilter>& filters) override;
  Choice save_file(const std::string& default_name, const std::vector<backend::FileFilter>& filters,
                   const std::optional<std::filesystem::path>& start_folder) override;

 private:
  Choice next_answer(const nlohmann::json& call);

  std::mutex mutex_;
  std::optional<std::filesystem::path> answers_;
  std::optional<std::filesystem::path> log_;
  std::size_t used_ = 0;
};

class RecordingOpener final : public backend::Opener {
 public:
  explicit RecordingOpener(std::optional<std::filesystem::path> log);
  static std::unique_ptr<RecordingOpener> from_environment();

  std::expected<void, std::string> open_uri(const std::string& uri) override;

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> log_;
};

}  // namespace veltrano::shell
