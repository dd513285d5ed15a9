// The narrow interfaces between the command backend and the desktop shell.
// Nothing here knows GTK: the backend and its tests see only these types, and
// the shell (or a test) provides them.
//
// The page reaches the commands through the bridge that the shell puts into
// the index page:
//
//   window.__VELTRANO_IPC__.invoke(command, args) -> Promise
//
// `args` is a JSON object (an empty object when left out). The promise
// resolves with the decoded JSON answer, or with an ArrayBuffer when the
// command answers raw bytes, and rejects with the error message string.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrano::backend {

// One command's answer: JSON text, raw bytes (PNG rasters) or an error message.
struct Answer {
  enum class Kind : std::uint8_t { json, bytes, error };

  Kind kind = Kind::json;
  std::string text;  // the JSON text, or the error message
  std::vector<std::uint8_t> bytes;

  static Answer json_text(std::string json) { return {Kind::json, std::move(json), {}}; }
  static Answer raw_bytes(std::vector<std::uint8_t> data) { return {Kind::bytes, {}, std::move(data)}; }
  static Answer error(std::string message) { return {Kind::error, std::move(message), {}}; }

  // Writes `value` compactly; a value that cannot be written (text that is not
  // UTF-8) answers the JSON writer's error instead.
  static Answer json_value(const nlohmann::json& value) {
    try {
      return json_text(value.dump());
    } catch (const nlohmann::json::exception& e) {
      return error(e.what());
    }
  }
};

// The shell's and the runtime's own error texts; they reach the page as the
// error string. A single argument that fails is named by the model's
// invalid_argument_text, in the same wording.
inline std::string unknown_command_text(std::string_view command) {
  return "unknown command `" + std::string(command) + "`";
}

// For an argument object that cannot be read at all (no single key to blame).
inline std::string invalid_arguments_text(std::string_view command, std::string_view detail) {
  return "invalid arguments of command `" + std::string(command) + "`: " + std::string(detail);
}

inline std::string failed_task_text(std::string_view detail) {
  return "background task failed: " + std::string(detail);
}

// Delivers one answer to the page. Copies share one delivery: the first call
// wins and later calls are ignored, from whichever thread. When the last copy
// goes away unanswered, the runtime's failed-task text is delivered, so that
// a request is never left hanging.
class Responder {
 public:
  using Sink = std::move_only_function<void(Answer)>;

  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void operator()(Answer answer) const {
    if (state_) state_->deliver(std::move(answer));
  }
  bool answered() const { return !state_ || state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { deliver(Answer::error(failed_task_text("the command ended without an answer"))); }

    void deliver(Answer answer) {
      if (done.exchange(true)) return;
      if (sink) sink(std::move(answer));
      sink = nullptr;
    }

    std::atomic<bool> done{false};
    Sink sink;
  };

  std::shared_ptr<State> state_;
};

// One command call from the page, as the shell hands it over.
struct InvokeRequest {
  std::string command;
  nlohmann::json args;  // always a JSON object
  Responder respond;
};

// Answers whether `command` exists. True: the handler owns the request and
// answers it (at once or later, from any thread). False: the shell answers its
// own unknown-command error naming the command.
using InvokeHandler = std::function<bool(InvokeRequest)>;

// A filter of a file dialog: its display name and extensions without the dot.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Native file dialogs. Each call blocks its (blocking-pool) thread until the
// dialog closes; the event loop keeps running meanwhile. An answer of no path
// means the user cancelled; an error is the dialog service's own text.
class DialogService {
 public:
  using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;

  virtual ~DialogService() = default;
  virtual Choice pick_file(const std::vector<FileFilter>& filters) = 0;
  virtual Choice save_file(const std::string& default_name, const std::vector<FileFilter>& filters,
                           const std::optional<std::filesystem::path>& start_folder) = 0;
};

// Opens a file:// or https:// address with the desktop's default handler; the
// launched program is not waited for.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
};

// The async runtime of the commands. `spawn` runs a task on a worker thread;
// `spawn_blocking` runs it on the blocking pool, which grows while its
// threads wait (dialogs, files, child programs), so waiting tasks never starve
// the others. Neither waits for the task. An exception escaping a task ends
// only that task; wrap a task with `answering_failures` to report it.
class TaskRuntime {
 public:
  using Task = std::move_only_function<void()>;

  virtual ~TaskRuntime() = default;
  virtual void spawn(Task task) = 0;
  virtual void spawn_blocking(Task task) = 0;
};

// Wraps `body` so that an exception escaping it answers `respond` with the
// runtime's failed-task text (ignored when `body` had answered already).
inline TaskRuntime::Task answering_failures(Responder respond, TaskRuntime::Task body) {
  return [respond = std::move(respond), body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      respond(Answer::error(failed_task_text(e.what())));
    } catch (...) {
      respond(Answer::error(failed_task_text("unknown exception")));
    }
  };
}

// What the shell gives the command backend when it installs its handler.
struct PlatformServices {
  DialogService& dialogs;
  Opener& opener;
  TaskRuntime& runtime;
};

using InvokeHandlerFactory = std::function<InvokeHandler(PlatformServices&)>;

// The folder of the running executable (from /proc/self/exe). Errors: the
// system's text when the path cannot be read, "无法定位程序目录" when it has
// no parent.
inline std::expected<std::filesystem::path, std::string> executable_folder() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  if (!exe.has_parent_path() || exe.parent_path() == exe) return std::unexpected(std::string("无法定位程序目录"));
  return exe.parent_path();
}

}  // namespace veltrano::backend
