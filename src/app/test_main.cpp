// Process entry of the test build: the same program, driven by WebKitWebDriver
// (automation allowed), with scripted dialogs and opener, and three commands
// of its own that the shell's window tests call. They are tried before the
// program's handler and never exist in the shipped program.
//
// When VELTRANO_TEST_COMMAND_LOG names a file, every command and its answer
// is appended to it as one JSON line each, so that end-to-end tests can see
// what the page asked for and what it got; `id` pairs an answer with its
// request (answers of unknown commands are the shell's and not logged):
//   {"event":"request","id":n,"command":...,"args":{...}}
//   {"event":"answer","id":n,"command":...,"value":...}   (a JSON answer)
//   {"event":"answer","id":n,"command":...,"bytes":n}     (raw bytes)
//   {"event":"answer","id":n,"command":...,"error":"..."}
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "veltrano/app/app.hpp"
#include "veltrano/shell/testing.hpp"

namespace {

using veltrano::backend::Answer;
using veltrano::backend::InvokeHandler;
using veltrano::backend::InvokeRequest;
using veltrano::backend::PlatformServices;

InvokeHandler with_test_commands(InvokeHandler program, PlatformServices& services) {
  return [program = std::move(program), &runtime = services.runtime](InvokeRequest request) {
    if (request.command == "test_echo") {
      // Answered from a worker thread, as the program's tasks are.
      runtime.spawn([request = std::move(request)]() mutable {
        request.respond(Answer::json_value({{"args", request.args}}));
      });
      return true;
    }
    if (request.command == "test_bytes") {
      runtime.spawn_blocking([respond = request.respond] {
        std::vector<std::uint8_t> bytes(256);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        respond(Answer::raw_bytes(std::move(bytes)));
      });
      return true;
    }
    if (request.command == "test_fail") {
      request.respond(Answer::error(request.args.value("message", std::string("失败"))));
      return true;
    }
    return program(std::move(request));
  };
}

// Appends whole lines with one write each; answers arrive from any thread.
class CommandLog {
 public:
  explicit CommandLog(std::string path) : path_(std::move(path)) {}

  std::uint64_t next_id() { return ++requests_; }

  void write(const nlohmann::json& entry) {
    const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  std::atomic<std::uint64_t> requests_{0};
  std::mutex mutex_;
  std::string path_;
};

nlohmann::json answer_entry(std::uint64_t id, const std::string& command, const Answer& answer) {
  nlohmann::json entry = {{"event", "answer"}, {"id", id}, {"command", command}};
  switch (answer.kind) {
    case Answer::Kind::json:
      entry["value"] = nlohmann::json::parse(answer.text, nullptr, false);
      break;
    case Answer::Kind::bytes:
      entry["bytes"] = answer.bytes.size();
      break;
    case Answer::Kind::error:
      entry["error"] = answer.text;
      break;
  }
  return entry;
}

InvokeHandler with_command_log(InvokeHandler handler) {
  const char* path = std::getenv("VELTRANO_TEST_COMMAND_LOG");
  if (!path || !*path) return handler;
  auto log = std::make_shared<CommandLog>(path);
  return [handler = std::move(handler), log](InvokeRequest request) {
    const std::uint64_t id = log->next_id();
    log->write({{"event", "request"}, {"id", id}, {"command", request.command}, {"args", request.args}});
    // A command that does not exist, or whose handler throws, is answered by
    // the shell itself; the wrapper then forwards nothing, not even its own
    // unanswered notice.
    auto unknown = std::make_shared<std::atomic<bool>>(false);
    const veltrano::backend::Responder logged(
        [log, unknown, id, command = request.command, respond = request.respond](Answer answer) {
          if (unknown->load()) return;
          log->write(answer_entry(id, command, answer));
          respond(std::move(answer));
        });
    request.respond = logged;
    bool known = false;
    try {
      known = handler(std::move(request));
    } catch (...) {
      unknown->store(true);
      throw;
    }
    if (!known) unknown->store(true);
    return known;
  };
}

}  // namespace

int main() {
  veltrano::app::AppPlatform platform{veltrano::shell::ScriptedDialogService::from_environment(),
                                      veltrano::shell::RecordingOpener::from_environment(),
                                      veltrano::shell::make_automation_extension()};
  veltrano::app::run_app(
      [](PlatformServices& services) {
        return with_command_log(with_test_commands(veltrano::app::make_invoke_handler(services), services));
      },
      std::move(platform));
}
