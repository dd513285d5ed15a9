// Exclusive creation of a prefix + 6 random letters and digits in a folder.
#include "veltrano/engine/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace veltrano::engine {
namespace {

namespace fs = std::filesystem;

// The 62 characters a random part may use; is_temp_file_name accepts a name only if its six
// characters after the prefix all come from this set.
constexpr std::string_view name_characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t random_length = 6;
// 62^6 names: a folder where this many draws all exist is full of our files.
constexpr int max_attempts = 128;

}  // namespace

// Each thread keeps its own generator, seeded once from random_device, so concurrent callers share
// no state. For example, prefix "x-" gives "x-" followed by six draws, eight characters in all.
std::string temp_file_name(std::string_view prefix) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, name_characters.size() - 1);
  std::string name(prefix);
  for (std::size_t i = 0; i < random_length; ++i) name += name_characters[pick(generator)];
  return name;
}

// The length must be exactly the prefix plus six. With prefix ".v": ".vAb12Z" passes, ".vAb12"
// fails on length and ".vAb1-Z" fails on the '-'.
bool is_temp_file_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + random_length || !name.starts_with(prefix)) return false;
  return name.substr(prefix.size()).find_first_not_of(name_characters) == std::string_view::npos;
}

std::expected<TempFile, TempFileError> TempFile::create(const fs::path& folder, std::string_view prefix,
                                                       mode_t mode) {
  fs::path candidate;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    candidate = folder / temp_file_name(prefix);
    // O_EXCL makes the open fail with EEXIST when the name is taken, and that only draws a new
    // name, as EINTR does. Any other errno ends the search, returning the path that was tried;
    // after 128 attempts the last candidate is returned with EEXIST.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile(fd, std::move(candidate));
    if (errno != EEXIST && errno != EINTR) return std::unexpected(TempFileError{errno, std::move(candidate)});
  }
  return std::unexpected(TempFileError{EEXIST, std::move(candidate)});
}

// The moved-from object gets descriptor -1 and owned_ false, so its destructor neither closes nor
// unlinks anything.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {}

TempFile::~TempFile() {
  close();
  if (owned_) ::unlink(path_.c_str());
}

// Repeated calls are harmless. The descriptor counts as closed even when close fails, and only
// that errno is returned.
int TempFile::close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

// owned_ is cleared before the unlink, so a failed unlink is not tried again by the destructor.
int TempFile::remove() {
  close();
  owned_ = false;
  return ::unlink(path_.c_str()) == 0 ? 0 : errno;
}

// The file stays on disk and is no longer unlinked by this object; the caller takes over the path.
fs::path TempFile::release() {
  close();
  owned_ = false;
  return path_;
}

}  // namespace veltrano::engine
