// The setup step: "data" beside the executable is created and proven
// writable with a probe file (".tmp" and 6 letters or digits, created
// exclusively and deleted at once), then the window "main" opens with its
// web view's data in "data/webview".

#include <fmt/format.h>

#include "veltrano/app/app.hpp"
#include "veltrano/backend/temp_file.hpp"

namespace veltrano::app {
namespace {

std::expected<void, std::string> prove_writable(const std::filesystem::path& folder) {
  auto probe = backend::create_temp_file(folder);
  if (!probe) return std::unexpected(probe.error());
  const std::filesystem::path path = probe->path();
  if (auto removed = probe->remove(); !removed) {
    return std::unexpected(fmt::format("{} at path \"{}\"", removed.error(), path.string()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> setup_app(shell::Shell& shell) {
  auto folder = backend::executable_folder();
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path data = *folder / "data";
  std::error_code error;
  std::filesystem::create_directories(data, error);
  if (error) return std::unexpected(fmt::format("{} at path \"{}\"", error.message(), data.string()));
  if (auto writable = prove_writable(data); !writable) return writable;

  return shell.open_window({
      .label = "main",
      .title = std::string(product_name),
      .page = "index.html",
      .width = 1280,
      .height = 850,
      .min_width = 940,
      .min_height = 640,
      .data_folder = data / "webview",
  });
}

}  // namespace veltrano::app
