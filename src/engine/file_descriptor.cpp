// Closing an owned descriptor and writing a whole buffer.
#include "veltrano/engine/file_descriptor.hpp"

#include <unistd.h>

#include <cerrno>

namespace veltrano::engine {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
