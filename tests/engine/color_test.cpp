// Conversion to sRGB in bands: the bytes equal those of one Little CMS call
// over the whole raster (a transform with its default cache, as made for a
// single call), for real wide-gamut profiles on photo-like pixels, whether
// the bands come from the pool or from the decoder's row groups and whatever
// the orientation and transparency of the loaded photo.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <random>
#include <string>

#include "color.hpp"
#include "engine/fixtures.hpp"
#include "veltrano/engine/photo.hpp"

namespace veltrano::engine {
namespace {

namespace fx = veltrano::fixtures;

// Rec. 2020 primaries with the BT.709 transfer curve, as video and some
// cameras tag their files.
fx::Bytes rec2020_profile() {
  // D65 white point and the Rec. 2020 red, green and blue chromaticities.
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.708, 0.292, 1.0}, {0.170, 0.797, 1.0}, {0.131, 0.046, 1.0}};
  // Parameters of Little CMS type-4 parametric curve: Y = (aX + b)^g where X ≥ d, and Y = cX below
  // d. With g = 1/0.45, a = 1/1.099, b = 0.099/1.099, c = 1/4.5 and d = 0.081, this is the inverse
  // of the BT.709 encoding curve.
  const cmsFloat64Number bt709[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, bt709);
  // The same curve is used for all three channels.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  // The profile stores its own copies of the curves in its tags, so the curve can be freed here.
  cmsFreeToneCurve(curve);
  return fx::save_profile(profile);
}

struct NamedProfile {
  const char* name;
  fx::Bytes bytes;
};

std::vector<NamedProfile> wide_profiles() {
  return {{"adobe-like", fx::wide_rgb_profile()}, {"rec2020", rec2020_profile()}};
}

// Photo-like pixels with a strip of noise, so that every byte value occurs.
fx::Bytes test_pixels(std::uint32_t width, std::uint32_t height) {
  // Overwrites the first eighth of the bytes with seeded noise and keeps the rest photo-like.
  fx::Bytes pixels = fx::photo_like_pixels(width, height, 5);
  std::mt19937 random(11);
  for (std::size_t i = 0; i < pixels.size() / 8; ++i) pixels[i] = static_cast<std::uint8_t>(random());
  return pixels;
}

TEST(SrgbBands, PoolBandsEqualOneCall) {
  // 701 × 503 pixels: five full bands of the pool and a partial one.
  const std::uint32_t width = 701, height = 503;
  const fx::Bytes pixels = test_pixels(width, height);
  for (const NamedProfile& profile : wide_profiles()) {
    const fx::Bytes expected = fx::converted_in_one_call(pixels, profile.bytes);
    ASSERT_NE(expected, pixels) << profile.name;  // the conversion really changes the pixels

    RgbRaster raster;
    raster.width = width;
    raster.height = height;
    raster.data = pixels;
    // to_srgb converts `raster.data` in place. A profile was given, so the result must not claim
    // an assumed sRGB.
    auto conversion = to_srgb(raster, std::span<const std::uint8_t>(profile.bytes));
    ASSERT_TRUE(conversion.has_value()) << profile.name;
    EXPECT_FALSE(conversion->assumed_srgb);
    EXPECT_TRUE(raster.data == expected) << profile.name;
  }
}

// One prepared converter is run over the same raster split into bands of 1, 7, 4096 and 65537
// pixels. Each split must give the bytes of a single call, so the converter must carry no state
// from one band to the next. For 320 × 240 = 76,800 pixels, bands of 65537 give one full band and
// a last band of 11,263.
TEST(SrgbBands, AnySplitEqualsOneCall) {
  const fx::Bytes pixels = test_pixels(320, 240);
  const fx::Bytes icc = fx::wide_rgb_profile();
  const fx::Bytes expected = fx::converted_in_one_call(pixels, icc);
  auto converter = SrgbConverter::prepare(std::span<const std::uint8_t>(icc));
  ASSERT_TRUE(converter.has_value());
  ASSERT_TRUE(converter->converts());
  for (std::size_t band : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65537}}) {
    fx::Bytes data = pixels;
    const std::size_t count = data.size() / 3;
    for (std::size_t first = 0; first < count; first += band) {
      // The offsets are in pixels, with 3 bytes each. The last band is shortened to the pixels
      // that remain.
      converter->convert(data.data() + first * 3, std::min(band, count - first));
    }
    EXPECT_TRUE(data == expected) << "bands of " << band;
  }
}

// prepare must give the same error kinds as to_srgb. A grey profile is the wrong kind of profile;
// junk bytes or an empty buffer make the conversion fail, and the empty buffer also fixes the
// message. With no profile at all, nothing is converted and the result carries the sRGB profile
// bytes.
TEST(SrgbBands, PreparingChecksWhatToSrgbChecks) {
  const fx::Bytes grey = fx::grey_profile();
  const fx::Bytes junk = {1, 2, 3, 4};
  const fx::Bytes none;
  EXPECT_EQ(SrgbConverter::prepare(std::span<const std::uint8_t>(grey)).error().kind, ErrorKind::BadColorProfile);
  EXPECT_EQ(SrgbConverter::prepare(std::span<const std::uint8_t>(junk)).error().kind, ErrorKind::ColorConversion);
  EXPECT_EQ(SrgbConverter::prepare(std::span<const std::uint8_t>(none)).error(),
            (EngineError{ErrorKind::ColorConversion, "Requested data is empty or does not exist."}));
  auto assumed = SrgbConverter::prepare(std::nullopt);
  ASSERT_TRUE(assumed.has_value());
  EXPECT_FALSE(assumed->converts());
  EXPECT_TRUE(assumed->result().assumed_srgb);
  EXPECT_EQ(assumed->result().icc_profile, fx::srgb_profile());
}

// ---- the loaded photo against the steps done one after the other ----

fx::Bytes decode_jpeg_rgb(const fx::Bytes& jpeg) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  // libjpeg's standard error manager, with no recovery set up here.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Forces RGB output whatever colour space the JPEG stores.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  fx::Bytes out(std::size_t{cinfo.output_width} * cinfo.output_height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // One scanline per call, placed by `output_scanline`, which advances as rows are read.
    JSAMPROW row = out.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// The stored pixel that an upright pixel comes from, orientation by orientation.
fx::Bytes oriented(const fx::Bytes& pixels, std::uint32_t w, std::uint32_t h, std::size_t n, int orientation) {
  // Orientations 5 to 8 swap the axes. Any value not listed, 1 among them, copies the pixels
  // unchanged. For example, with orientation 6 and a 4 × 2 stored image, the upright image is 2 ×
  // 4, and its pixel (0, 0) comes from stored (0, 1), the bottom-left pixel.
  const bool swaps = orientation >= 5;
  const std::uint32_t ow = swaps ? h : w, oh = swaps ? w : h;
  fx::Bytes out(pixels.size());
  for (std::uint32_t y = 0; y < oh; ++y) {
    for (std::uint32_t x = 0; x < ow; ++x) {
      std::uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::copy_n(pixels.begin() + (std::size_t{sy} * w + sx) * n, n, out.begin() + (std::size_t{y} * ow + x) * n);
    }
  }
  return out;
}

// Gives each test a temporary directory for the files that load_photo reads.
class LoadedColours : public ::testing::Test {
 protected:
  fx::TempDir dir_;
};

TEST_F(LoadedColours, JpegConvertedWhileDecodingEqualsTheStepsInTurn) {
  // 600 × 301: row groups of the decoder make several bands and a short last one.
  const std::uint32_t width = 600, height = 301;
  fx::JpegImage image;
  image.width = width;
  image.height = height;
  image.pixels = fx::photo_like_pixels(width, height, 3);
  for (const NamedProfile& profile : wide_profiles()) {
    image.icc = profile.bytes;
    // `stored` is what libjpeg alone decodes. The expected photo is that, converted in one call
    // and then oriented. Converting pixel by pixel and reorienting commute, so the loader may
    // convert during decoding.
    const fx::Bytes stored = decode_jpeg_rgb(fx::make_jpeg(image));
    const fx::Bytes converted = fx::converted_in_one_call(stored, profile.bytes);
    for (int orientation : {1, 3, 6, 8}) {
      image.exif_tiff = fx::exif_tiff(static_cast<std::uint16_t>(orientation));
      const std::string label = std::string(profile.name) + " orientation " + std::to_string(orientation);
      auto photo = load_photo(dir_.write("photo.jpg", fx::make_jpeg(image)));
      ASSERT_TRUE(photo.has_value()) << label;
      EXPECT_FALSE((*photo)->assumed_srgb) << label;
      EXPECT_TRUE((*photo)->raster->data == oriented(converted, width, height, 3, orientation)) << label;
    }
    // Cleared so that the next profile's `stored` decode starts from a JPEG without EXIF.
    image.exif_tiff.reset();
  }
}

TEST_F(LoadedColours, PngConvertedAndFlattenedAsInTurn) {
  // 300 × 250, RGB (converted while decoding) and RGBA (converted after the alpha is split off).
  const std::uint32_t width = 300, height = 250;
  const fx::Bytes rgb = fx::photo_like_pixels(width, height, 9);
  fx::Bytes rgba;
  std::mt19937 random(4);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    // `i` steps by 3, so `i % 5 == 0` holds on every fifteenth byte, that is, on every fifth
    // pixel. Those pixels stay fully opaque and the rest get random alpha.
    const std::uint8_t alpha = i % 5 == 0 ? 255 : static_cast<std::uint8_t>(random());
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], alpha});
  }
  const fx::Bytes icc = rec2020_profile();
  for (bool transparent : {false, true}) {
    const std::size_t n = transparent ? 4 : 3;
    for (int orientation : {1, 6}) {
      // Orientation is applied before the alpha is split off, so colour and alpha stay aligned
      // pixel for pixel.
      const fx::Bytes upright = oriented(transparent ? rgba : rgb, width, height, n, orientation);
      fx::Bytes colour, alpha;
      for (std::size_t i = 0; i < upright.size(); i += n) {
        colour.insert(colour.end(), {upright[i], upright[i + 1], upright[i + 2]});
        alpha.push_back(transparent ? upright[i + 3] : 255);
      }
      // The colour is converted first and only then flattened onto white. The table is indexed by
      // alpha × 256 + channel value, and opaque pixels are left alone.
      fx::Bytes expected = fx::converted_in_one_call(colour, icc);
      const WhiteBlendTable& table = white_blend_table();
      for (std::size_t i = 0; i < alpha.size(); ++i) {
        if (alpha[i] == 255) continue;
        for (int c = 0; c < 3; ++c) expected[i * 3 + c] = table[alpha[i] * 256 + expected[i * 3 + c]];
      }

      const std::string label = std::string(transparent ? "rgba" : "rgb") + " orientation " + std::to_string(orientation);
      auto photo = load_photo(dir_.write(
          "photo.png", fx::png(width, height, transparent ? fx::png_color::rgba : fx::png_color::rgb,
                               transparent ? rgba : rgb,
                               {fx::iccp_chunk(icc), {"eXIf", fx::exif_tiff(static_cast<std::uint16_t>(orientation))}})));
      ASSERT_TRUE(photo.has_value()) << label;
      // Orientation 6 swaps the axes, so the loaded width is the stored height, 250.
      EXPECT_EQ((*photo)->raster->width, orientation >= 5 ? height : width) << label;
      EXPECT_TRUE((*photo)->raster->data == expected) << label;
    }
  }
}

}  // namespace
}  // namespace veltrano::engine
