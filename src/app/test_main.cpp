// Process entry of the test build: the same program, driven by WebKitWebDriver
// (automation allowed), with scripted dialogs and opener, and three commands
// of its own that the shell's window tests call. They are tried before the
// program's handler and never exist in the shipped program.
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

}  // namespace

int main() {
  veltrano::app::AppPlatform platform{veltrano::shell::ScriptedDialogService::from_environment(),
                                      veltrano::shell::RecordingOpener::from_environment(),
                                      veltrano::shell::make_automation_extension()};
  veltrano::app::run_app(
      [](PlatformServices& services) {
        return with_test_commands(veltrano::app::make_invoke_handler(services), services);
      },
      std::move(platform));
}
