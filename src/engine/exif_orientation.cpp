// The EXIF orientation tag (0x0112) of the first image directory of a
// TIFF-structured block. Cameras store it in any integer type, signed or not,
// so the first value of any of them counts. Every offset and count comes from
// the file, so each is checked against the block before it is followed;
// anything unreadable counts as no orientation, so that a later block may
// still give one.
#include <cstdint>
#include <optional>

#include "image_io.hpp"

namespace veltrano::engine {
namespace {

class TiffReader {
 public:
  explicit TiffReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool read_byte_order() {
    if (bytes_.size() < 8) return false;
    if (bytes_[0] == 'I' && bytes_[1] == 'I') {
      little_endian_ = true;
    } else if (bytes_[0] == 'M' && bytes_[1] == 'M') {
      little_endian_ = false;
    } else {
      return false;
    }
    return u16(2) == std::optional<std::uint32_t>(42);
  }

  std::optional<std::uint32_t> u8(std::uint64_t offset) const {
    if (offset >= bytes_.size()) return std::nullopt;
    return bytes_[offset];
  }

  std::optional<std::uint32_t> u16(std::uint64_t offset) const {
    if (offset + 2 > bytes_.size()) return std::nullopt;
    std::uint32_t a = bytes_[offset];
    std::uint32_t b = bytes_[offset + 1];
    return little_endian_ ? a | b << 8 : a << 8 | b;
  }

  std::optional<std::uint32_t> u32(std::uint64_t offset) const {
    auto low = u16(offset + (little_endian_ ? 0 : 2));
    auto high = u16(offset + (little_endian_ ? 2 : 0));
    if (!low || !high) return std::nullopt;
    return *low | *high << 16;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool little_endian_ = true;
};

constexpr std::uint32_t orientation_tag = 0x0112;

// Bytes per value of the integer types: BYTE, SHORT, LONG and their signed
// kinds SBYTE, SSHORT, SLONG; the other types hold no integer. A signed value
// is read by its bits, so a negative one lies beyond 8 like any other value
// outside 1..8.
std::optional<std::uint32_t> integer_size(std::uint32_t type) {
  switch (type) {
    case 1:
    case 6: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9: return 4;
    default: return std::nullopt;
  }
}

std::optional<std::uint32_t> find_orientation(std::span<const std::uint8_t> tiff) {
  TiffReader reader(tiff);
  if (!reader.read_byte_order()) return std::nullopt;
  auto directory = reader.u32(4);
  if (!directory) return std::nullopt;
  auto count = reader.u16(*directory);
  if (!count) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::uint64_t entry = std::uint64_t{*directory} + 2 + 12 * std::uint64_t{i};
    auto tag = reader.u16(entry);
    auto type = reader.u16(entry + 2);
    auto values = reader.u32(entry + 4);
    if (!tag || !type || !values) return std::nullopt;
    if (*tag != orientation_tag) continue;
    auto size = integer_size(*type);
    if (!size || *values == 0) return std::nullopt;
    // The values sit in the entry's own value field when they fit there,
    // else where that field points.
    std::uint64_t at = entry + 8;
    if (std::uint64_t{*values} * *size > 4) {
      auto offset = reader.u32(entry + 8);
      if (!offset) return std::nullopt;
      at = *offset;
    }
    if (*size == 1) return reader.u8(at);
    if (*size == 2) return reader.u16(at);
    return reader.u32(at);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> exif_orientation(std::span<const std::uint8_t> tiff) {
  auto value = find_orientation(tiff);
  if (!value) return std::nullopt;
  if (*value < 1 || *value > 8) return 1;
  return static_cast<std::uint8_t>(*value);
}

}  // namespace veltrano::engine
