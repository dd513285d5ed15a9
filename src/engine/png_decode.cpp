// PNG decoding through libpng. Opening reads every chunk before the image
// data: the header with the side limits, acTL (an animation), eXIf and iCCP.
// iCCP is taken as an unknown chunk and inflated here, so its bytes reach the
// colour conversion as the file holds them instead of being judged and
// silently dropped by libpng. Text chunks are looked at for the XMP keyword
// and dropped, never inflated or kept: a small file may carry hundreds of
// them, each inflating to megabytes. Every other ancillary chunk is skipped
// without being held, and an unknown critical chunk fails the read.
// Everything libpng holds and the pixels count toward the decode's memory
// limit. A wrong CRC fails the read, critical chunk or not. libpng's errors
// come back as its text and never abort the program.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <vector>

#include "image_io.hpp"
#include "pixel_buffer.hpp"

namespace veltrano::engine {
namespace {

constexpr char invalid_header_text[] = "Invalid IHDR data";
constexpr char memory_limit_text[] = "Image exceeds the decoder's memory limit";
// The keyword of a text chunk holding XMP, with the NUL that ends it.
constexpr std::string_view xmp_keyword{"XML:com.adobe.xmp\0", 18};

struct PngState {
  ByteSource* source = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t held_bytes = 0;  // what libpng holds just now
  bool xmp = false;
  std::string error;
  std::string warning;
  int io_error = 0;
  bool animated = false;
  bool has_iccp = false;
  std::string iccp_error;
  Bytes iccp;
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  if (state->error.empty()) state->error = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  if (state->warning.empty()) state->warning = message;
}

void on_read(png_structp png, png_bytep data, png_size_t size) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  auto got = state->source->read(data, size);
  if (!got) {
    state->io_error = got.error();
    png_error(png, "Read Error");
  }
  if (*got < size) png_error(png, "Unexpected end of PNG data");
}

// The profile of an iCCP chunk: keyword, NUL, compression method 0, zlib data.
void inflate_iccp(const png_byte* data, std::size_t size, PngState& state) {
  const void* nul = size > 0 ? std::memchr(data, 0, size < 80 ? size : 80) : nullptr;
  if (nul == nullptr || nul == data) {
    state.iccp_error = "iCCP: bad keyword";
    return;
  }
  std::size_t at = static_cast<const png_byte*>(nul) - data + 1;
  if (at >= size || data[at] != 0) {
    state.iccp_error = "iCCP: bad compression method";
    return;
  }
  ++at;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    state.iccp_error = "iCCP: zlib initialisation failed";
    return;
  }
  stream.next_in = const_cast<png_byte*>(data + at);
  stream.avail_in = static_cast<uInt>(size - at);
  std::uint8_t chunk[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = sizeof chunk - stream.avail_out;
    if (state.iccp.size() + produced > PNG_USER_CHUNK_MALLOC_MAX) {
      state.iccp_error = "iCCP: profile too large";
      break;
    }
    state.iccp.insert(state.iccp.end(), chunk, chunk + produced);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) {
      state.iccp_error = "iCCP: truncated compressed data";
      break;
    }
  }
  if (state.iccp_error.empty() && status != Z_STREAM_END) {
    state.iccp_error = std::string("iCCP: ") + (stream.msg != nullptr ? stream.msg : "damaged compressed data");
  }
  inflateEnd(&stream);
  if (!state.iccp_error.empty()) state.iccp.clear();
}

bool is_chunk(const png_unknown_chunkp chunk, const char (&name)[5]) { return std::memcmp(chunk->name, name, 4) == 0; }

// The ancillary chunks the decoder reads: first the callback's, as
// png_set_keep_unknown_chunks takes them, then tRNS and eXIf, which libpng
// reads for it.
constexpr png_byte read_chunks[] = "acTL\0iCCP\0tEXt\0zTXt\0iTXt\0tRNS\0eXIf";
constexpr int callback_chunk_count = 5;

// An ancillary chunk (its first letter lower case) that the decoder has no use for.
bool unused_chunk(png_uint_32 type) {
  if ((type & 0x20000000u) == 0) return false;
  for (const png_byte* name = read_chunks; name < std::end(read_chunks); name += 5) {
    if (type == (png_uint_32{name[0]} << 24 | png_uint_32{name[1]} << 16 | png_uint_32{name[2]} << 8 | name[3])) {
      return false;
    }
  }
  return true;
}

int on_unknown_chunk(png_structp png, png_unknown_chunkp chunk) {
  auto* state = static_cast<PngState*>(png_get_user_chunk_ptr(png));
  if (is_chunk(chunk, "acTL")) {
    state->animated = true;
    return 1;
  }
  // Of a text only its keyword matters, which comes first and uncompressed.
  if (is_chunk(chunk, "tEXt") || is_chunk(chunk, "zTXt") || is_chunk(chunk, "iTXt")) {
    if (chunk->size >= xmp_keyword.size() && std::memcmp(chunk->data, xmp_keyword.data(), xmp_keyword.size()) == 0) {
      state->xmp = true;
    }
    return 1;
  }
  if (is_chunk(chunk, "iCCP")) {
    if (state->has_iccp) return 1;
    state->has_iccp = true;
    // No exception may cross libpng's C frames.
    try {
      inflate_iccp(chunk->data, chunk->size, *state);
    } catch (const std::bad_alloc&) {
      state->iccp.clear();
      state->iccp_error = "iCCP: out of memory";
    }
    return 1;
  }
  // Any other ancillary chunk is dropped (only one without data gets here:
  // see on_malloc); libpng refuses a critical one with its text.
  return (chunk->name[0] & 0x20) != 0 ? 1 : 0;
}

// libpng allocates (and clears) the whole length an ancillary chunk declares,
// up to 2 GiB, before it reads the chunk, however short the file is. So a
// single request beyond the chunk limit is refused, and so is one that would
// take what libpng holds past the decode's limit: libpng then skips that
// chunk, and a file that does not hold what it declares fails at its end.
// Nothing at all is granted while an ancillary chunk the decoder has no use
// for is read, so libpng skips every one of them, checking its CRC, where it
// would hold a copy or hand one to the callback. Each block starts with its
// size, for the count when it is freed.
constexpr std::size_t block_header = alignof(std::max_align_t);

png_voidp on_malloc(png_structp png, png_alloc_size_t size) {
  auto* state = static_cast<PngState*>(png_get_mem_ptr(png));
  if (size > PNG_USER_CHUNK_MALLOC_MAX || state->held_bytes + size > state->max_bytes) return nullptr;
  if (unused_chunk(png_get_io_chunk_type(png))) return nullptr;
  auto* block = static_cast<std::uint8_t*>(std::malloc(block_header + size));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  state->held_bytes += size;
  return block + block_header;
}

void on_free(png_structp png, png_voidp data) {
  if (data == nullptr) return;
  auto* block = static_cast<std::uint8_t*>(data) - block_header;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  static_cast<PngState*>(png_get_mem_ptr(png))->held_bytes -= size;
  std::free(block);
}

// The steps that may longjmp hold no C++ object that needs destroying.
bool read_info(png_structp png, png_infop info, const DecodeLimits& limits, bool to_rgba, PngState* state) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, state, on_read);
  png_set_user_limits(png, limits.max_width < PNG_UINT_31_MAX ? limits.max_width : PNG_UINT_31_MAX,
                      limits.max_height < PNG_UINT_31_MAX ? limits.max_height : PNG_UINT_31_MAX);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, read_chunks, callback_chunk_count);
  png_set_read_user_chunk_fn(png, state, on_unknown_chunk);
  png_read_info(png, info);

  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (to_rgba) {
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool read_image(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// One pass of a non-interlaced image: `count` rows in order.
bool read_rows(png_structp png, png_bytepp rows, png_uint_32 count) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_rows(png, rows, nullptr, count);
  return true;
}

// The rest of the file must be intact too, up to IEND.
bool read_end(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, nullptr);
  return true;
}

// Rows per group of a non-interlaced decode between two reports.
constexpr std::uint32_t rows_per_group = 16;

class PngDecoder final : public ImageDecoder {
 public:
  PngDecoder(ByteSource& source, const DecodeLimits& limits) : limits_(limits) {
    state_.source = &source;
    state_.max_bytes = limits.max_bytes;
  }

  ~PngDecoder() override {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }

  Result<void> open(bool to_rgba) {
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state_, on_error, on_warning, &state_, on_malloc,
                                    on_free);
    if (png_ == nullptr) return fail(ErrorKind::Image, "Insufficient memory");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return fail(ErrorKind::Image, "Insufficient memory");
    if (!read_info(png_, info_, limits_, to_rgba, &state_)) return failure();
    if (state_.animated && !to_rgba) return fail(ErrorKind::AnimatedPng);

    header_.width = png_get_image_width(png_, info_);
    header_.height = png_get_image_height(png_, info_);
    header_.channels = png_get_channels(png_, info_);
    header_.bit_depth = png_get_bit_depth(png_, info_);

    png_uint_32 exif_size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png_, info_, &exif_size, &exif) != 0 && exif != nullptr) {
      // libpng keeps the first eXIf chunk only, as PNG allows one.
      orientation_ = exif_orientation({exif, exif_size}).value_or(1);
    }
    return {};
  }

  const ImageHeader& header() const override { return header_; }
  std::uint8_t orientation() const override { return orientation_; }
  bool has_xmp() const override { return state_.xmp; }

  Result<std::optional<Bytes>> icc_profile() const override {
    if (!state_.iccp_error.empty()) return fail(ErrorKind::Image, state_.iccp_error);
    if (!state_.has_iccp) return std::optional<Bytes>();
    return std::optional<Bytes>(state_.iccp);
  }

  Result<void> decode_into(DecodedImage& image, const RowsDecoded& rows_done) override {
    auto total = decoded_size();
    if (!total) return std::unexpected(total.error());
    const std::size_t stride = png_get_rowbytes(png_, info_);
    image = DecodedImage{header_.width, header_.height, header_.channels, {}};
    std::vector<png_bytep> rows;
    try {
      image.data = fresh_bytes(*total);
      rows.resize(header_.height);
    } catch (const std::bad_alloc&) {
      return fail(ErrorKind::Image, "Insufficient memory");
    }
    for (std::uint32_t y = 0; y < header_.height; ++y) rows[y] = image.data.data() + y * stride;
    if (interlaced()) {
      // Every pass revisits every row, so rows are only final at the end.
      if (!read_image(png_, rows.data())) return failure();
      if (rows_done && header_.height > 0) rows_done(0, header_.height);
    } else {
      for (std::uint32_t first = 0; first < header_.height; first += rows_per_group) {
        const std::uint32_t count = std::min(rows_per_group, header_.height - first);
        if (!read_rows(png_, rows.data() + first, count)) return failure();
        if (rows_done) rows_done(first, count);
      }
    }
    if (!read_end(png_)) return failure();
    return {};
  }

  Result<void> decode_discarding() override {
    if (interlaced()) {
      DecodedImage image;
      return decode_into(image, {});
    }
    auto total = decoded_size();
    if (!total) return std::unexpected(total.error());
    const std::size_t stride = png_get_rowbytes(png_, info_);
    Bytes row;
    try {
      row.resize(stride);
    } catch (const std::bad_alloc&) {
      return fail(ErrorKind::Image, "Insufficient memory");
    }
    png_bytep rows[] = {row.data()};
    for (std::uint32_t y = 0; y < header_.height; ++y) {
      if (!read_rows(png_, rows, 1)) return failure();
    }
    if (!read_end(png_)) return failure();
    return {};
  }

 private:
  // The checks before any pixel; answers the byte size of the decoded image.
  Result<std::size_t> decoded_size() const {
    if (header_.bit_depth != 8) return fail(ErrorKind::Image, "Only 8-bit PNG images are decoded");
    const std::uint64_t total = std::uint64_t{png_get_rowbytes(png_, info_)} * header_.height;
    if (total > limits_.max_bytes - std::min(state_.held_bytes, limits_.max_bytes)) {
      return fail(ErrorKind::Image, memory_limit_text);
    }
    return static_cast<std::size_t>(total);
  }

  bool interlaced() const { return png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE; }

  std::unexpected<EngineError> failure() const {
    if (state_.io_error != 0) return fail(ErrorKind::Io, system_error_text(state_.io_error));
    // libpng names a broken header limit in a warning and then fails with a
    // general text; the header is the first chunk, so that is the first warning.
    if (state_.error == invalid_header_text && !state_.warning.empty()) {
      return fail(ErrorKind::Image, state_.warning);
    }
    return fail(ErrorKind::Image, state_.error);
  }

  DecodeLimits limits_;
  PngState state_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  ImageHeader header_;
  std::uint8_t orientation_ = 1;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_png_decoder(ByteSource& source, const DecodeLimits& limits) {
  auto decoder = std::make_unique<PngDecoder>(source, limits);
  if (auto opened = decoder->open(false); !opened) return std::unexpected(opened.error());
  return decoder;
}

std::expected<RgbaRaster, std::string> decode_png_rgba(std::span<const std::uint8_t> bytes,
                                                       const DecodeLimits& limits) {
  MemorySource source(bytes);
  PngDecoder decoder(source, limits);
  if (auto opened = decoder.open(true); !opened) return std::unexpected(opened.error().detail);
  auto image = decoder.decode();
  if (!image) return std::unexpected(image.error().detail);
  RgbaRaster raster;
  raster.width = image->width;
  raster.height = image->height;
  raster.data = std::move(image->data);
  return raster;
}

}  // namespace veltrano::engine
