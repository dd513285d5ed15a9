// Start-up of the program: `run_app` assembles the shell with the command
// handler and runs it; `setup_app` prepares "data" beside the executable and
// opens the window once the event loop is ready.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "veltrano/backend/platform.hpp"
#include "veltrano/shell/shell.hpp"

namespace veltrano::app {

inline constexpr std::string_view product_name = "Veltrano";

// The services the program runs with: the desktop's own, or a test build's.
struct AppPlatform {
  std::unique_ptr<backend::DialogService> dialogs;
  std::unique_ptr<backend::Opener> opener;
  std::shared_ptr<shell::WindowExtension> window_extension;
};

AppPlatform desktop_platform();

// The command handler the page's commands reach.
backend::InvokeHandler make_invoke_handler(backend::PlatformServices& services);

// Never returns: ends the process with 0 when the window was closed and with
// 101 when start-up failed (the reason on standard error).
[[noreturn]] void run_app(const backend::InvokeHandlerFactory& factory, AppPlatform platform);

std::expected<void, std::string> setup_app(shell::Shell& shell);

}  // namespace veltrano::app
