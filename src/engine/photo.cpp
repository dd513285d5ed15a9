// Loading a photo: JPEG or PNG recognised by content, the decoder limits and
// the engine's own size and depth checks before any pixel is decoded, the
// EXIF orientation applied, conversion to sRGB, and transparency composited
// onto white in linear light. The first failing step answers; nothing is kept.
// The pixel passes run on the render pool: RGB pixels are converted to sRGB
// in bands while the decoder works on the next rows, and orientation, RGB
// expansion and the split of alpha share one pass.
#include <algorithm>
#include <cmath>
#include <new>

#include "color.hpp"
#include "image_io.hpp"
#include "pixel_buffer.hpp"
#include "veltrano/engine/photo.hpp"
#include "veltrano/engine/work.hpp"

namespace veltrano::engine {
namespace {

constexpr DecodeLimits photo_limits{20000, 20000, 536'870'912};
constexpr std::uint64_t max_photo_pixels = 80'000'000;

// Where output row y of an upright image starts in the stored pixels, and
// the step from one output pixel to the next, both in pixels. EXIF
// orientations: 2 mirrors, 3 turns half way, 4 flips, 5 transposes, 6 turns a
// quarter clockwise, 7 transverses, 8 turns a quarter anticlockwise.
struct RowWalk {
  std::int64_t start = 0;
  std::int64_t step = 1;
};

RowWalk row_walk(std::uint8_t orientation, std::uint32_t stored_width, std::uint32_t stored_height, std::uint32_t y) {
  const std::int64_t w = stored_width;
  const std::int64_t h = stored_height;
  const std::int64_t r = y;
  switch (orientation) {
    case 2: return {r * w + w - 1, -1};
    case 3: return {(h - 1 - r) * w + w - 1, -1};
    case 4: return {(h - 1 - r) * w, 1};
    case 5: return {r, w};
    case 6: return {(h - 1) * w + r, -w};
    case 7: return {(h - 1) * w + w - 1 - r, -w};
    case 8: return {w - 1 - r, w};
    default: return {r * w, 1};
  }
}

// One pass over the decoded pixels: upright, RGB (grey copied to all three
// channels, colours not premultiplied), and the alpha bytes apart when the
// image has them. Rows run on the render pool.
struct UprightRgb {
  RgbRaster raster;
  Bytes alpha;  // empty without an alpha channel
};

UprightRgb upright_rgb(DecodedImage&& image, std::uint8_t orientation) {
  if (orientation < 1 || orientation > 8) orientation = 1;
  const std::uint32_t n = image.channels;
  const bool has_alpha = n == 2 || n == 4;
  UprightRgb out;
  if (n == 3 && orientation == 1) {
    out.raster.width = image.width;
    out.raster.height = image.height;
    out.raster.data = std::move(image.data);
    return out;
  }
  const bool swaps = orientation >= 5;
  out.raster = fresh_raster<RGB8>(swaps ? image.height : image.width, swaps ? image.width : image.height);
  if (has_alpha) out.alpha = fresh_bytes(std::size_t{image.width} * image.height);
  const std::uint32_t width = out.raster.width;
  (void)parallel_rows(out.raster.height, CancelToken{}, [&](std::uint32_t y) -> Result<void> {
    const RowWalk walk = row_walk(orientation, image.width, image.height, y);
    const std::uint8_t* source = image.data.data();
    std::uint8_t* rgb = out.raster.row(y);
    std::uint8_t* alpha = has_alpha ? out.alpha.data() + std::size_t{y} * width : nullptr;
    std::int64_t at = walk.start;
    for (std::uint32_t x = 0; x < width; ++x, at += walk.step, rgb += 3) {
      const std::uint8_t* from = source + at * n;
      if (n <= 2) {
        rgb[0] = rgb[1] = rgb[2] = from[0];
      } else {
        rgb[0] = from[0];
        rgb[1] = from[1];
        rgb[2] = from[2];
      }
      if (alpha) alpha[x] = from[n - 1];
    }
    return {};
  });
  return out;
}

double srgb_to_linear(double s) { return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); }

double linear_to_srgb(double v) {
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 0.4166666666666667) - 0.055;
}

WhiteBlendTable build_white_blend_table() {
  WhiteBlendTable table{};
  for (int a = 0; a < 256; ++a) {
    const double alpha = a / 255.0;
    for (int c = 0; c < 256; ++c) {
      const double v = srgb_to_linear(c / 255.0) * alpha + (1.0 - alpha);
      const double entry = std::round(linear_to_srgb(v) * 255.0);
      table[a * 256 + c] = static_cast<std::uint8_t>(std::clamp(entry, 0.0, 255.0));
    }
  }
  return table;
}

}  // namespace

const WhiteBlendTable& white_blend_table() {
  static const WhiteBlendTable table = build_white_blend_table();
  return table;
}

void flatten_on_white(RgbRaster& raster, std::span<const std::uint8_t> alpha) {
  const WhiteBlendTable& table = white_blend_table();
  const std::size_t pixels = std::min(raster.data.size() / 3, alpha.size());
  std::uint8_t* data = raster.data.data();
  parallel_pixel_bands(pixels, [&](std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) {
      const std::uint8_t a = alpha[i];
      if (a == 255) continue;
      const std::uint8_t* row = table.data() + std::size_t{a} * 256;
      std::uint8_t* pixel = data + i * 3;
      pixel[0] = row[pixel[0]];
      pixel[1] = row[pixel[1]];
      pixel[2] = row[pixel[2]];
    }
  });
}

namespace {

// Decodes the pixels. When the decoded pixels are RGB already, each group of
// finished rows is converted to sRGB on the render pool while the next ones
// decode: the conversion is pointwise, so converting before the orientation
// gives the same pixels as after it. Answers whether the pixels were converted.
Result<bool> decode_converting(ImageDecoder& decoder, const SrgbConverter* converter, DecodedImage& image) {
  if (!converter || !converter->converts() || decoder.header().channels != 3) {
    if (auto decoded = decoder.decode_into(image, {}); !decoded) return std::unexpected(decoded.error());
    return false;
  }
  // `image` is the caller's and outlives the batch, which waits for every
  // posted band, on failure too, before the pixels can go.
  RenderPoolBatch batch;
  std::uint32_t pending_first = 0;
  std::uint32_t pending_rows = 0;
  auto post_pending = [&] {
    if (pending_rows == 0) return;
    const std::size_t pixels = std::size_t{pending_rows} * image.width;
    std::uint8_t* data = image.data.data() + std::size_t{pending_first} * image.width * 3;
    batch.post([converter, data, pixels] { converter->convert(data, pixels); });
    pending_first += pending_rows;
    pending_rows = 0;
  };
  auto decoded = decoder.decode_into(image, [&](std::uint32_t first, std::uint32_t count) {
    if (pending_rows == 0) pending_first = first;
    pending_rows += count;
    if (std::size_t{pending_rows} * image.width >= pixel_band_size) post_pending();
  });
  if (decoded) post_pending();
  batch.wait();
  if (!decoded) return std::unexpected(decoded.error());
  return true;
}

// Everything after the decode: upright RGB, sRGB, white under transparency.
Result<SharedPhoto> finish_photo(DecodedImage decoded, std::uint8_t orientation, Result<SrgbConverter>& converter,
                                 bool converted) {
  UprightRgb upright = upright_rgb(std::move(decoded), orientation);
  if (!converter) return std::unexpected(converter.error());
  if (!converted) converter->convert_raster(upright.raster);
  if (!upright.alpha.empty()) flatten_on_white(upright.raster, upright.alpha);

  auto photo = std::make_shared<LoadedPhoto>();
  SrgbConversion conversion = converter->take_result();
  photo->icc_profile = std::move(conversion.icc_profile);
  photo->raster = std::make_shared<const RgbRaster>(std::move(upright.raster));
  photo->assumed_srgb = conversion.assumed_srgb;
  return SharedPhoto(std::move(photo));
}

}  // namespace

Result<SharedPhoto> load_photo(const std::filesystem::path& path) {
  auto file = BufferedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto decoder = open_image_decoder(**file, photo_limits);
  if (!decoder) return std::unexpected(decoder.error());
  if (!*decoder) return fail(ErrorKind::UnsupportedFormat);

  const ImageHeader& header = (*decoder)->header();
  if (header.bit_depth != 8) return fail(ErrorKind::UnsupportedDepth);
  if (std::uint64_t{header.width} * header.height > max_photo_pixels) return fail(ErrorKind::TooLarge);

  const std::uint8_t orientation = (*decoder)->orientation();
  auto icc = (*decoder)->icc_profile();
  if (!icc) return std::unexpected(icc.error());

  try {
    // Prepared before the pixels so that they can be converted while they
    // decode; a failure of it still answers only after a successful decode.
    std::optional<std::span<const std::uint8_t>> profile;
    if (*icc) profile = std::span<const std::uint8_t>(**icc);
    Result<SrgbConverter> converter = SrgbConverter::prepare(profile);

    DecodedImage decoded;
    auto converted = decode_converting(**decoder, converter ? &*converter : nullptr, decoded);
    if (!converted) return std::unexpected(converted.error());
    decoder->reset();
    file->reset();
    return finish_photo(std::move(decoded), orientation, converter, *converted);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::Image, "Insufficient memory");
  }
}

}  // namespace veltrano::engine
