// PNG encoding of 8-bit RGB and RGBA through libpng: zlib's fastest level,
// every row filter offered so libpng picks one per row, and no ancillary chunk
// except iCCP when a profile is given. libpng's errors come back as its own
// text (a sink failure as the system's text) and never abort the program.
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <string>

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

// Everything that may longjmp lives here, with no C++ object of automatic
// storage whose destructor a longjmp would skip.
bool write_png(png_structp png, png_infop info, const std::uint8_t* pixels, std::uint32_t width,
               std::uint32_t height, std::uint32_t channels, std::span<const std::uint8_t> icc_profile) {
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
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels + y * stride));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::expected<void, std::string> encode_png(const std::uint8_t* pixels, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t channels,
                                            std::span<const std::uint8_t> icc_profile, const ByteSink& sink) {
  if (channels != 3 && channels != 4) return std::unexpected(std::string("Invalid number of channels"));
  WriteContext context{&sink, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, on_error, on_warning);
  if (png == nullptr) return std::unexpected(std::string("Insufficient memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("Insufficient memory"));
  }
  const bool written = write_png(png, info, pixels, width, height, channels, icc_profile);
  png_destroy_write_struct(&png, &info);
  if (!written) return std::unexpected(context.error.empty() ? std::string("PNG write failed") : context.error);
  return {};
}

std::expected<Bytes, std::string> encode_png_memory(const std::uint8_t* pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t channels) {
  Bytes out;
  const ByteSink sink = [&out](const std::uint8_t* data, std::size_t size) {
    out.insert(out.end(), data, data + size);
    return 0;
  };
  auto written = encode_png(pixels, width, height, channels, {}, sink);
  if (!written) return std::unexpected(written.error());
  return out;
}

}  // namespace veltrano::engine
