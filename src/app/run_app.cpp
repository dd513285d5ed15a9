// Start-up in order: dialog service and opener, the async runtime, the
// command handler, the shell, then the event loop, whose first act is the
// setup step. The process ends with _Exit: nothing runs at exit, so a render
// still at work simply stops with it.
#include <cstdio>
#include <cstdlib>

#include "veltrano/app/app.hpp"
#include "veltrano/app/page_assets.hpp"
#include "veltrano/resources/icon_16.hpp"
#include "veltrano/resources/icon_24.hpp"
#include "veltrano/resources/icon_256.hpp"
#include "veltrano/resources/icon_32.hpp"
#include "veltrano/resources/icon_48.hpp"
#include "veltrano/resources/icon_64.hpp"
#include "veltrano/shell/desktop_platform.hpp"
#include "veltrano/shell/task_runtime.hpp"

namespace veltrano::app {
namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

AppPlatform desktop_platform() {
  return {std::make_unique<shell::GtkDialogService>(), std::make_unique<shell::GioOpener>(), nullptr};
}

void run_app(const backend::InvokeHandlerFactory& factory, AppPlatform platform) {
  // Lives until the process ends; _Exit never destroys it.
  auto* runtime = new shell::ThreadTaskRuntime();
  backend::PlatformServices services{*platform.dialogs, *platform.opener, *runtime};
  backend::InvokeHandler handler = factory(services);

  shell::ShellOptions options{
      .assets = page_assets(),
      .icon_pngs = {resources::icon_16(), resources::icon_24(), resources::icon_32(), resources::icon_48(),
                    resources::icon_64(), resources::icon_256()},
      .extension = platform.window_extension,
  };
  auto shell = shell::Shell::create(std::move(options), std::move(handler));
  if (!shell) {
    std::fprintf(stderr, "桌面窗口启动失败：%s\n", shell.error().c_str());
    end_process(101);
  }
  end_process((*shell)->run(setup_app));
}

}  // namespace veltrano::app
