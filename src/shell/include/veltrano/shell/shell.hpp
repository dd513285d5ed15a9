// The desktop shell: one GTK window with a WebKitGTK web view that shows the
// embedded page from app://localhost/ and takes the page's commands on
// ipc://localhost/<command>. No GTK type appears here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "veltrano/backend/platform.hpp"
#include "veltrano/shell/assets.hpp"

namespace veltrano::shell {

// Extra wiring of the window for test builds (see automation.hpp); the
// shipped program has none.
class WindowExtension;

struct ShellOptions {
  std::span<const StoredAsset> assets;
  std::vector<std::span<const std::uint8_t>> icon_pngs;  // the default window icon, one PNG per size
  std::shared_ptr<WindowExtension> extension;
};

struct WindowOptions {
  std::string label;
  std::string title;
  std::string page;  // path below app://localhost/
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::filesystem::path data_folder;  // the web view's own data and caches
};

class Shell {
 public:
  using Setup = std::function<std::expected<void, std::string>(Shell&)>;

  // Connects to the display; its failure text is the error.
  static std::expected<std::unique_ptr<Shell>, std::string> create(ShellOptions options,
                                                                    backend::InvokeHandler handler);
  ~Shell();

  // Runs the event loop on this thread. `setup` runs once the loop is ready; a
  // failing setup is reported on standard error and ends the loop with 101.
  // Answers 0 when the window was closed.
  int run(Setup setup);

  // The one window; its page's commands reach the handler.
  std::expected<void, std::string> open_window(const WindowOptions& options);

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrano::shell
