// Owning a file descriptor, and writing a whole buffer to one: the descriptor
// is closed when its owner goes, and a write goes on after a partial write or
// an interruption until every byte is written or the system refuses.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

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

// Writes all of `data` to `fd`, retrying after EINTR; 0, or the errno of the
// failed write.
int write_all(int fd, std::span<const std::uint8_t> data);

inline int write_all(int fd, std::string_view text) {
  return write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace veltrano::engine
