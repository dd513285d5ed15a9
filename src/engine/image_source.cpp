// Byte sources for the decoders (a file behind one 8192-byte buffer, or bytes
// in memory), the recognition of PNG and JPEG by their leading bytes with the
// choice of decoder it makes, and the decoders' common whole-image decode.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image_io.hpp"

namespace veltrano::engine {

// The constructor is private, so a BufferedFile exists only through this call, and errors from
// open_regular_file are passed through unchanged.
Result<std::unique_ptr<BufferedFile>> BufferedFile::open(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<BufferedFile>(new BufferedFile(std::move(*file)));
}

// Moves the unread bytes to the front, then does one read into the free room. A short read is
// accepted and callers loop on it, a read of 0 sets at_end_, and EINTR is retried.
std::expected<void, int> BufferedFile::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    ssize_t got = ::read(fd_.get(), buffer_ + end_, sizeof buffer_ - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) at_end_ = true;
    end_ += static_cast<std::size_t>(got);
    return {};
  }
}

// Clamped to the buffer's capacity. Fills until enough bytes are held or the file ends, and leaves
// begin_ where it was, so the next read returns these same bytes.
std::expected<std::span<const std::uint8_t>, int> BufferedFile::peek(std::size_t size) {
  size = std::min(size, sizeof buffer_);
  while (end_ - begin_ < size && !at_end_) {
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
  }
  return std::span<const std::uint8_t>(buffer_ + begin_, std::min(size, end_ - begin_));
}

// Returns fewer than size bytes only at end of file; an empty buffer is refilled instead of ending
// the read.
std::expected<std::size_t, int> BufferedFile::read(std::uint8_t* data, std::size_t size) {
  std::size_t copied = 0;
  while (copied < size) {
    if (begin_ == end_) {
      if (at_end_) break;
      if (auto filled = fill(); !filled) return std::unexpected(filled.error());
      continue;
    }
    std::size_t take = std::min(size - copied, end_ - begin_);
    std::memcpy(data + copied, buffer_ + begin_, take);
    begin_ += take;
    copied += take;
  }
  return copied;
}

// Consumes the front of the span, so once it is exhausted every read answers 0.
std::expected<std::size_t, int> MemorySource::read(std::uint8_t* data, std::size_t size) {
  std::size_t take = std::min(size, bytes_.size());
  if (take > 0) std::memcpy(data, bytes_.data(), take);
  bytes_ = bytes_.subspan(take);
  return take;
}

Result<DecodedImage> ImageDecoder::decode() {
  DecodedImage image;
  // An empty callback, which decode_into accepts because rows_done may be empty.
  if (auto decoded = decode_into(image, {}); !decoded) return std::unexpected(decoded.error());
  return image;
}

// PNG needs all eight signature bytes and JPEG only its first three; input shorter than a
// signature yields Other.
ImageFormat guess_format(std::span<const std::uint8_t> leading_bytes) {
  static constexpr std::uint8_t png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static constexpr std::uint8_t jpeg_signature[] = {0xff, 0xd8, 0xff};
  auto starts_with = [&](std::span<const std::uint8_t> signature) {
    return leading_bytes.size() >= signature.size() &&
           std::equal(signature.begin(), signature.end(), leading_bytes.begin());
  };
  if (starts_with(png_signature)) return ImageFormat::Png;
  if (starts_with(jpeg_signature)) return ImageFormat::Jpeg;
  return ImageFormat::Other;
}

Result<std::unique_ptr<ImageDecoder>> open_image_decoder(BufferedFile& file, const DecodeLimits& limits) {
  // Peeking does not consume, so the chosen decoder still reads the file from its first byte.
  auto leading = file.peek(format_signature_size);
  if (!leading) return fail(ErrorKind::Io, system_error_text(leading.error()));
  switch (guess_format(*leading)) {
    case ImageFormat::Png:
      return open_png_decoder(file, limits);
    case ImageFormat::Jpeg:
      return open_jpeg_decoder(file, limits);
    case ImageFormat::Other:
      break;
  }
  // An unknown format is not an error here: the result holds a null decoder.
  return nullptr;
}

}  // namespace veltrano::engine
