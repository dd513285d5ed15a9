// The engine's own image input and output over libpng and libjpeg-turbo: a
// file read through an 8192-byte buffer, format recognition by content, PNG
// and JPEG decoders that report their header before any pixel is decoded, the
// EXIF orientation parser and the JPEG encoder. Internal to the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "veltrano/engine/codec.hpp"
#include "veltrano/engine/error.hpp"
#include "veltrano/engine/file_descriptor.hpp"
#include "veltrano/engine/raster.hpp"

namespace veltrano::engine {

inline constexpr std::size_t io_buffer_size = 8192;

// Where a decoder reads from. read() answers the byte count (0 at the end) or
// an errno value.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, int> read(std::uint8_t* data, std::size_t size) = 0;
};

// A file opened for reading, read through one buffer of io_buffer_size bytes.
class BufferedFile final : public ByteSource {
 public:
  // Io as open_regular_file: with the system's text when the file cannot be
  // opened, and at once for a named pipe, a device or a folder.
  static Result<std::unique_ptr<BufferedFile>> open(const std::filesystem::path& path);
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // The first bytes of the file (fewer when the file is shorter), left to be read again.
  std::expected<std::span<const std::uint8_t>, int> peek(std::size_t size);
  std::expected<std::size_t, int> read(std::uint8_t* data, std::size_t size) override;

 private:
  explicit BufferedFile(UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<void, int> fill();

  UniqueFd fd_;
  std::uint8_t buffer_[io_buffer_size];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, int> read(std::uint8_t* data, std::size_t size) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

enum class ImageFormat : std::uint8_t { Png, Jpeg, Other };

ImageFormat guess_format(std::span<const std::uint8_t> leading_bytes);

// Enough leading bytes for guess_format.
inline constexpr std::size_t format_signature_size = 8;

// Decoded pixels, 8 bits per channel: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  Bytes data;
};

struct ImageHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;   // of the decoded pixels, as DecodedImage
  std::uint32_t bit_depth = 8;  // per channel; the decoders produce pixels only for 8
};

// Told as rows of a decode are finished: rows first .. first + count - 1
// hold their final pixels and are not written again.
using RowsDecoded = std::function<void(std::uint32_t first, std::uint32_t count)>;

// One image being decoded. Opening reads everything up to the pixel data, so
// the header, the orientation, the profile and the XMP flag are known before
// the pixels are decoded, by one call of decode, decode_into or decode_discarding.
class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  virtual const ImageHeader& header() const = 0;
  // 1..8 as EXIF numbers them; 1 when the file says nothing usable.
  virtual std::uint8_t orientation() const = 0;
  // Absent, or the profile's bytes (possibly none).
  virtual Result<std::optional<Bytes>> icc_profile() const = 0;
  virtual bool has_xmp() const = 0;
  // Image with the codec's text; Io when the source fails.
  Result<DecodedImage> decode();
  // The same into `image`, which the caller owns, so that work started on
  // finished rows may outlive a failure; `rows_done` may be empty.
  virtual Result<void> decode_into(DecodedImage& image, const RowsDecoded& rows_done) = 0;
  // Decodes every pixel, with every check of decode, and keeps none: a few
  // rows at a time pass through one small buffer.
  virtual Result<void> decode_discarding() = 0;
};

// Image with the codec's text (a limit included), AnimatedPng for an APNG, Io
// when the source fails. `source` must outlive the decoder. CMYK and YCCK
// JPEGs decode to RGB.
Result<std::unique_ptr<ImageDecoder>> open_png_decoder(ByteSource& source, const DecodeLimits& limits);
Result<std::unique_ptr<ImageDecoder>> open_jpeg_decoder(ByteSource& source, const DecodeLimits& limits);

// The decoder of the format the file's leading bytes show, or null when they
// are neither PNG nor JPEG; Io with the system's text when they cannot be read.
Result<std::unique_ptr<ImageDecoder>> open_image_decoder(BufferedFile& file, const DecodeLimits& limits);

// The orientation in a TIFF-structured EXIF block (as in PNG's eXIf, or after
// the "Exif\0\0" of a JPEG APP1 marker): none when the block holds no
// orientation that can be read, and 1 for a value outside 1..8.
std::optional<std::uint8_t> exif_orientation(std::span<const std::uint8_t> tiff);

// Rows first .. first + count - 1 of an image being encoded, packed one after
// the other. The JPEG encoder asks from the top down, in groups of at most
// encode_group_rows rows that start at multiples of it; the pointer stays
// valid until the next call. The feed must not throw.
using RowFeed = std::function<const std::uint8_t*(std::uint32_t first, std::uint32_t count)>;
inline constexpr std::uint32_t encode_group_rows = 16;

// Baseline JPEG of 8-bit RGB at `quality` (1..100) with the ICC profile in
// APP2 markers when one is given. The error is libjpeg's text, or the system's
// text when the sink failed.
std::expected<void, std::string> encode_jpeg_rows(std::uint32_t width, std::uint32_t height, const RowFeed& rows,
                                                  int quality, std::span<const std::uint8_t> icc_profile,
                                                  const ByteSink& sink);

// Rows first .. first + count - 1 of an image being encoded as PNG, packed
// one after the other: either where they already are, or drawn into
// `scratch`, which has room for `count` rows. Asked from several pool threads
// at once for different rows, so it only reads what it shares; it must not throw.
using RowSource =
    std::function<const std::uint8_t*(std::uint32_t first, std::uint32_t count, std::uint8_t* scratch)>;

// encode_png with its rows from a source.
std::expected<void, std::string> encode_png_rows(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                                 const RowSource& rows, std::span<const std::uint8_t> icc_profile,
                                                 const ByteSink& sink);

}  // namespace veltrano::engine
