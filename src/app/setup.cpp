// The setup step: "data" beside the executable is created and proven
// writable with a probe file (".tmp" and 6 letters or digits, created
// exclusively and deleted at once), then the window "main" opens with its
// web view's data in "data/webview".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "veltrano/app/app.hpp"

namespace veltrano::app {
namespace {

std::string random_probe_name(std::mt19937& random) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += alphabet[pick(random)];
  return name;
}

std::expected<void, std::string> prove_writable(const std::filesystem::path& folder) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path probe = folder / random_probe_name(random);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return std::unexpected(fmt::format("{} at path \"{}\"", std::strerror(errno), probe.string()));
    }
    const bool removed = ::unlink(probe.c_str()) == 0;
    const int unlink_error = errno;
    ::close(fd);
    if (!removed) return std::unexpected(fmt::format("{} at path \"{}\"", std::strerror(unlink_error), probe.string()));
    return {};
  }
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
