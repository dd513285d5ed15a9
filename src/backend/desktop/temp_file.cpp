// Exclusive creation of ".tmp" + 6 random letters and digits in a folder.
#include "veltrano/backend/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "veltrano/engine/error.hpp"

namespace veltrano::backend {
namespace {

// The set has 62 characters, so each of the six picks below draws one of 62 equally likely letters
// or digits.
constexpr std::string_view name_characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int max_attempts = 128;

std::string random_temp_name() {
  // Each thread seeds its own generator once from the system's random device, so threads never
  // share generator state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, name_characters.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += name_characters[pick(generator)];
  return name;
}

}  // namespace

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

Outcome<void> TempFile::remove() {
  if (fd_ >= 0) ::close(fd_);
  // Setting -1 keeps the destructor from closing the descriptor a second time.
  fd_ = -1;
  if (::unlink(path_.c_str()) != 0) return std::unexpected(engine::system_error_text(errno));
  return {};
}

std::string at_path_text(int code, const std::filesystem::path& path) {
  return engine::system_error_text(code) + " at path \"" + path.string() + "\"";
}

Outcome<TempFile> create_temp_file(const std::filesystem::path& folder) {
  std::filesystem::path candidate;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    candidate = folder / random_temp_name();
    // O_CREAT with O_EXCL fails with EEXIST when the name already exists, so an existing file is
    // never opened; O_CLOEXEC keeps the descriptor out of child programs.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(fd, candidate);
    // Only a name collision retries; any other error stops at once, naming the path tried.
    if (errno != EEXIST) return std::unexpected(at_path_text(errno, candidate));
  }
  // After 128 collisions the error names the last path tried.
  return std::unexpected(at_path_text(EEXIST, candidate));
}

}  // namespace veltrano::backend
