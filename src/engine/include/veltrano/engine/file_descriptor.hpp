// Owning a file descriptor, opening a regular file for reading, and writing a
// whole buffer to one: the descriptor is closed when its owner goes, and a
// write goes on after a partial write or an interruption until every byte is
// written or the system refuses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "veltrano/engine/error.hpp"

namespace veltrano::engine {

// Holds one open descriptor (or none, -1) and closes it when it goes or is reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Closes the descriptor, if any; the result of the close is not looked at.
  void reset();

 private:
  int fd_ = -1;
};

// Opens `path` for reading, following links, and only when it is a regular
// file: a named pipe or a device in its place is refused at once instead of
// waited on. Io with the system's text when it cannot be opened or is a
// folder, and "<file name> 不是普通文件" for anything else.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Writes all of `data` to `fd`, retrying after EINTR; 0, or the errno of the
// failed write.
int write_all(int fd, std::span<const std::uint8_t> data);

inline int write_all(int fd, std::string_view text) {
  return write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace veltrano::engine
