// Loading a photo: JPEG or PNG recognised by content, the decoder limits and
// the engine's own size and depth checks before any pixel is decoded, the
// EXIF orientation applied, conversion to sRGB, and transparency composited
// onto white in linear light. The first failing step answers; nothing is kept.
#include <algorithm>
#include <cmath>
#include <new>

#include "image_io.hpp"
#include "veltrano/engine/photo.hpp"

namespace veltrano::engine {
namespace {

constexpr DecodeLimits photo_limits{20000, 20000, 536'870'912};
constexpr std::uint64_t max_photo_pixels = 80'000'000;

Result<std::unique_ptr<ImageDecoder>> open_decoder(BufferedFile& file) {
  auto leading = file.peek(format_signature_size);
  if (!leading) return fail(ErrorKind::Io, system_error_text(leading.error()));
  switch (guess_format(*leading)) {
    case ImageFormat::Png:
      return open_png_decoder(file, photo_limits);
    case ImageFormat::Jpeg:
      return open_jpeg_decoder(file, photo_limits);
    case ImageFormat::Other:
      break;
  }
  return fail(ErrorKind::UnsupportedFormat);
}

// EXIF orientations: 2 mirrors, 3 turns half way, 4 flips, 5 transposes,
// 6 turns a quarter clockwise, 7 transverses, 8 turns a quarter anticlockwise.
DecodedImage apply_orientation(DecodedImage image, std::uint8_t orientation) {
  if (orientation <= 1 || orientation > 8) return image;
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const std::size_t n = image.channels;
  const bool swaps = orientation >= 5;
  DecodedImage out{swaps ? h : w, swaps ? w : h, image.channels, Bytes(image.data.size())};
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = x;
      std::uint32_t sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      const std::uint8_t* from = image.data.data() + (std::size_t{sy} * w + sx) * n;
      std::copy(from, from + n, out.data.data() + (std::size_t{y} * out.width + x) * n);
    }
  }
  return out;
}

// Grey becomes equal R, G and B; alpha is dropped, colours are not premultiplied.
RgbRaster to_rgb(DecodedImage&& image) {
  RgbRaster raster;
  raster.width = image.width;
  raster.height = image.height;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  if (image.channels == 3) {
    raster.data = std::move(image.data);
    return raster;
  }
  raster.data.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* from = image.data.data() + i * image.channels;
    std::uint8_t* to = raster.data.data() + i * 3;
    if (image.channels <= 2) {
      to[0] = to[1] = to[2] = from[0];
    } else {
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
  return raster;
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

Bytes collect_alpha(const DecodedImage& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  Bytes alpha(pixels, 255);
  if (image.channels != 2 && image.channels != 4) return alpha;
  const std::size_t last = image.channels - 1;
  for (std::size_t i = 0; i < pixels; ++i) alpha[i] = image.data[i * image.channels + last];
  return alpha;
}

const WhiteBlendTable& white_blend_table() {
  static const WhiteBlendTable table = build_white_blend_table();
  return table;
}

void flatten_on_white(RgbRaster& raster, std::span<const std::uint8_t> alpha) {
  const WhiteBlendTable& table = white_blend_table();
  const std::size_t pixels = std::min(raster.data.size() / 3, alpha.size());
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t a = alpha[i];
    if (a == 255) continue;
    const std::uint8_t* row = table.data() + std::size_t{a} * 256;
    std::uint8_t* pixel = raster.data.data() + i * 3;
    pixel[0] = row[pixel[0]];
    pixel[1] = row[pixel[1]];
    pixel[2] = row[pixel[2]];
  }
}

namespace {

// Everything after the decode: orientation, RGB, sRGB, white under transparency.
Result<SharedPhoto> finish_photo(DecodedImage decoded, std::uint8_t orientation, const std::optional<Bytes>& icc) {
  DecodedImage upright = apply_orientation(std::move(decoded), orientation);
  const bool has_alpha = upright.channels == 2 || upright.channels == 4;
  Bytes alpha = has_alpha ? collect_alpha(upright) : Bytes{};
  RgbRaster raster = to_rgb(std::move(upright));

  std::optional<std::span<const std::uint8_t>> profile;
  if (icc) profile = std::span<const std::uint8_t>(*icc);
  auto conversion = to_srgb(raster, profile);
  if (!conversion) return std::unexpected(conversion.error());
  if (has_alpha) flatten_on_white(raster, alpha);

  auto photo = std::make_shared<LoadedPhoto>();
  photo->icc_profile = std::move(conversion->icc_profile);
  photo->raster = std::make_shared<const RgbRaster>(std::move(raster));
  photo->assumed_srgb = conversion->assumed_srgb;
  return SharedPhoto(std::move(photo));
}

}  // namespace

Result<SharedPhoto> load_photo(const std::filesystem::path& path) {
  auto file = BufferedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto decoder = open_decoder(**file);
  if (!decoder) return std::unexpected(decoder.error());

  const ImageHeader& header = (*decoder)->header();
  if (header.bit_depth != 8) return fail(ErrorKind::UnsupportedDepth);
  if (std::uint64_t{header.width} * header.height > max_photo_pixels) return fail(ErrorKind::TooLarge);

  const std::uint8_t orientation = (*decoder)->orientation();
  auto icc = (*decoder)->icc_profile();
  if (!icc) return std::unexpected(icc.error());

  auto decoded = (*decoder)->decode();
  if (!decoded) return std::unexpected(decoded.error());
  decoder->reset();
  file->reset();
  try {
    return finish_photo(std::move(*decoded), orientation, *icc);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::Image, "Insufficient memory");
  }
}

}  // namespace veltrano::engine
