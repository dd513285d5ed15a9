// Dialogs and opener of the test build: answers come from a file the test
// writes, and every call is logged for the test to check.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "veltrano/shell/testing.hpp"

namespace veltrano::shell {
namespace {

// Unset and empty variables both count as absent, so a test can turn off answers or logging by
// exporting an empty value.
std::optional<std::filesystem::path> path_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

// Builds one JSON object per filter, in the given order; an empty filter list still gives an empty
// array, so every logged call has a filters key.
nlohmann::json filters_json(const std::vector<backend::FileFilter>& filters) {
  nlohmann::json list = nlohmann::json::array();
  for (const backend::FileFilter& filter : filters) {
    list.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
  }
  return list;
}

// The log is reopened in append mode for each line, so lines from earlier calls stay and each line
// is flushed when the stream closes here; with no log path nothing is written.
void append_line(const std::optional<std::filesystem::path>& file, const std::string& line) {
  if (!file) return;
  std::ofstream out(*file, std::ios::app);
  out << line << '\n';
}

}  // namespace

ScriptedDialogService::ScriptedDialogService(std::optional<std::filesystem::path> answers,
                                             std::optional<std::filesystem::path> log)
    : answers_(std::move(answers)), log_(std::move(log)) {}

std::unique_ptr<ScriptedDialogService> ScriptedDialogService::from_environment() {
  return std::make_unique<ScriptedDialogService>(path_from_environment("VELTRANO_TEST_DIALOG_ANSWERS"),
                                                 path_from_environment("VELTRANO_TEST_DIALOG_LOG"));
}

ScriptedDialogService::Choice ScriptedDialogService::pick_file(const std::vector<backend::FileFilter>& filters) {
  return next_answer({{"dialog", "open"}, {"filters", filters_json(filters)}});
}

ScriptedDialogService::Choice ScriptedDialogService::save_file(
    const std::string& default_name, const std::vector<backend::FileFilter>& filters,
    const std::optional<std::filesystem::path>& start_folder) {
  return next_answer({{"dialog", "save"},
                      {"defaultName", default_name},
                      {"filters", filters_json(filters)},
                      {"startFolder", start_folder ? nlohmann::json(start_folder->string()) : nlohmann::json()}});
}

// The mutex makes logging, reading the file and advancing used_ one step, so two dialogs running
// at once take different answer lines in call order.
ScriptedDialogService::Choice ScriptedDialogService::next_answer(const nlohmann::json& call) {
  std::lock_guard lock(mutex_);
  // A start folder need not be UTF-8; the log shows it as text.
  append_line(log_, call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The answers file is read again on every call, so a test may append answers between calls; a
  // missing or unreadable file reads as no lines.
  std::vector<std::string> lines;
  if (answers_) {
    std::ifstream in(*answers_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // used_ counts answers taken so far; with the lines "cancel" and "path:/x", the first call gives
  // no path, the second gives /x, and a third gets this error.
  if (used_ >= lines.size()) return std::unexpected(std::string("no scripted dialog answer left"));
  const std::string line = lines[used_];
  ++used_;
  if (line == "cancel") return std::optional<std::filesystem::path>();
  // The five-character prefix is dropped, so "path:/tmp/a.jpg" yields /tmp/a.jpg; "error:"
  // likewise yields the rest of the line as the failure text.
  if (line.starts_with("path:")) return std::optional<std::filesystem::path>(line.substr(5));
  if (line.starts_with("error:")) return std::unexpected(line.substr(6));
  return std::unexpected("unreadable scripted dialog answer: " + line);
}

RecordingOpener::RecordingOpener(std::optional<std::filesystem::path> log) : log_(std::move(log)) {}

std::unique_ptr<RecordingOpener> RecordingOpener::from_environment() {
  return std::make_unique<RecordingOpener>(path_from_environment("VELTRANO_TEST_OPENED_LOG"));
}

// The URI is only recorded; this opener reports success for every URI.
std::expected<void, std::string> RecordingOpener::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  append_line(log_, uri);
  return {};
}

}  // namespace veltrano::shell
