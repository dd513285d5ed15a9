// PNG encoding of 8-bit RGB and RGBA through libpng: zlib's fastest level,
// every row filter offered so libpng picks one per row, and no ancillary chunk
// except iCCP when a profile is given. libpng's errors come back as its own
// text (a sink failure as the system's text) and never abort the program.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <string>
#include <vector>

#include "image_io.hpp"
#include "pixel_buffer.hpp"
#include "veltrano/engine/codec.hpp"
#include "veltrano/engine/error.hpp"

namespace veltrano::engine {
namespace {

struct WriteContext {
  const ByteSink* sink = nullptr;
  std::string error;
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* context = static_cast<WriteContext*>(png_get_error_ptr(png));
  if (context->error.empty()) context->error = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t size) {
  auto* context = static_cast<WriteContext*>(png_get_io_ptr(png));
  int code = 0;
  // No exception may cross libpng's C frames, and no longjmp may leave a handler.
  try {
    code = (*context->sink)(data, size);
  } catch (...) {
    code = ENOMEM;
  }
  if (code != 0) {
    context->error = system_error_text(code);
    png_error(png, "write failed");
  }
}

void on_flush(png_structp) {}

constexpr std::size_t memory_block_size = std::size_t{1} << 18;

// Everything that may longjmp lives here, with no C++ object of automatic
// storage whose destructor a longjmp would skip.
bool write_png(png_structp png, png_infop info, const RowFeed* feed, std::uint32_t width, std::uint32_t height,
               std::uint32_t channels, std::span<const std::uint8_t> icc_profile) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, png_get_error_ptr(png), on_write, on_flush);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, width, height, 8, channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (!icc_profile.empty()) {
    png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, icc_profile.data(),
                 static_cast<png_uint_32>(icc_profile.size()));
  }
  png_write_info(png, info);
  const std::size_t stride = std::size_t{width} * channels;
  for (std::uint32_t first = 0; first < height; first += encode_group_rows) {
    const std::uint32_t count = std::min(encode_group_rows, height - first);
    const std::uint8_t* group = (*feed)(first, count);
    for (std::uint32_t i = 0; i < count; ++i) png_write_row(png, const_cast<png_bytep>(group + i * stride));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::expected<void, std::string> encode_png(const std::uint8_t* pixels, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t channels,
                                            std::span<const std::uint8_t> icc_profile, const ByteSink& sink) {
  const std::size_t stride = std::size_t{width} * channels;
  const RowFeed rows = [=](std::uint32_t first, std::uint32_t) { return pixels + first * stride; };
  return encode_png_rows(width, height, channels, rows, icc_profile, sink);
}

std::expected<void, std::string> encode_png_rows(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                                 const RowFeed& rows, std::span<const std::uint8_t> icc_profile,
                                                 const ByteSink& sink) {
  if (channels != 3 && channels != 4) return std::unexpected(std::string("Invalid number of channels"));
  WriteContext context{&sink, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, on_error, on_warning);
  if (png == nullptr) return std::unexpected(std::string("Insufficient memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("Insufficient memory"));
  }
  const bool written = write_png(png, info, &rows, width, height, channels, icc_profile);
  png_destroy_write_struct(&png, &info);
  if (!written) return std::unexpected(context.error.empty() ? std::string("PNG write failed") : context.error);
  return {};
}

std::expected<Bytes, std::string> encode_png_memory(const std::uint8_t* pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t channels) {
  // Collected in blocks and joined once at the end: a single growing buffer
  // would move and touch fresh memory again at every growth.
  std::vector<Bytes> blocks;
  std::size_t total = 0;
  const ByteSink sink = [&](const std::uint8_t* data, std::size_t size) {
    total += size;
    while (size > 0) {
      if (blocks.empty() || blocks.back().size() == memory_block_size) {
        blocks.emplace_back();
        blocks.back().reserve(memory_block_size);
      }
      Bytes& block = blocks.back();
      const std::size_t take = std::min(size, memory_block_size - block.size());
      block.insert(block.end(), data, data + take);
      data += take;
      size -= take;
    }
    return 0;
  };
  auto written = encode_png(pixels, width, height, channels, {}, sink);
  if (!written) return std::unexpected(written.error());
  Bytes out = fresh_bytes(total);
  std::size_t at = 0;
  for (const Bytes& block : blocks) {
    std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += block.size();
  }
  return out;
}

}  // namespace veltrano::engine
