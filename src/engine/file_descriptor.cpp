// Closing an owned descriptor, opening a regular file for reading, and
// writing a whole buffer.
#include "veltrano/engine/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "veltrano/engine/unicode.hpp"

namespace veltrano::engine {
namespace {

constexpr std::string_view not_a_regular_file = " 不是普通文件";

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  // Opening a pipe for reading would wait for a writer, and a terminal could
  // become the process's own; the flag changes nothing for a regular file.
  UniqueFd file;
  do {
    file = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } while (file.get() < 0 && errno == EINTR);
  if (file.get() < 0) return fail(ErrorKind::Io, system_error_text(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(ErrorKind::Io, system_error_text(errno));
  if (S_ISDIR(status.st_mode)) return fail(ErrorKind::Io, system_error_text(EISDIR));
  if (!S_ISREG(status.st_mode)) {
    return fail(ErrorKind::Io, unicode::lossy_utf8(path.filename().string()) + std::string(not_a_regular_file));
  }
  return file;
}

int write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace veltrano::engine
