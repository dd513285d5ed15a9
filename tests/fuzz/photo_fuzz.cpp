// Fuzz target: load_photo on any bytes. The bytes are handed over as a file
// in memory (memfd), so the whole path of a real photo is taken: reading
// through the buffer, format recognition, the decoders with their limits,
// orientation, colour conversion and flattening.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "veltrano/engine/photo.hpp"

using namespace veltrano;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("photo", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  auto photo = engine::load_photo("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!photo) return 0;
  const auto& raster = *(*photo)->raster;
  if (raster.data.size() != std::size_t{raster.width} * raster.height * 3 || (*photo)->icc_profile.empty()) {
    std::abort();
  }
  return 0;
}
