// The setup step: "data" beside the executable is created and proven
// writable with a probe file (".tmp" and 6 letters or digits, created
// exclusively and deleted at once), then the window "main" opens with its
// web view's data in "data/webview".

#include "veltrano/app/app.hpp"
#include "veltrano/backend/paths.hpp"
#include "veltrano/engine/temp_file.hpp"

namespace veltrano::app {
namespace {

std::expected<void, std::string> prove_writable(const std::filesystem::path& folder) {
  auto probe = engine::TempFile::create(folder);
  if (!probe) return std::unexpected(backend::at_path_text(probe.error().code, probe.error().path));
  if (int error = probe->remove(); error != 0) return std::unexpected(backend::at_path_text(error, probe->path()));
  return {};
}

}  // namespace

std::expected<void, std::string> setup_app(shell::Shell& shell) {
  auto found = backend::data_dir();
  if (!found) return std::unexpected(found.error());
  const std::filesystem::path& data = *found;
  std::error_code error;
  std::filesystem::create_directories(data, error);
  if (error) return std::unexpected(backend::at_path_text(error.value(), data));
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
