// The brand logo layer: sizes from the shorter side, the fit test, the default
// place, the Sony tint, reuse by key, and the embedded PNG files themselves.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veltrano/engine/codec.hpp"
#include "veltrano/engine/logo.hpp"
#include "veltrano/engine/resize.hpp"
#include "veltrano/resources/logo_sony.hpp"
#include "veltrano/resources/logo_xiaomi.hpp"

namespace veltrano::engine {
namespace {

using model::LogoBrand;

constexpr std::uint8_t light_grey = 32;
constexpr std::uint8_t dark_grey = 245;

// Builds a logo layer and records, without stopping the test, both a failed build (with its error
// text) and a missing layer; on either it returns an empty Layer, so the caller's ASSERT on the
// raster fails instead of dereferencing nothing.
Layer build(const TextRegion& region, LogoBrand brand, std::uint8_t percent, std::uint8_t grey,
            const std::vector<Layer>& previous = {}) {
  auto layer = build_logo_layer(region, {brand, percent}, grey, previous);
  EXPECT_TRUE(layer.has_value()) << (layer ? "" : fmt_engine_error(layer.error()));
  EXPECT_TRUE(layer && layer->has_value());
  return layer && *layer ? **layer : Layer{};
}

TEST(LogoLayer, BrandNoneGivesNoLayer) {
  // The result has two levels: success that holds no layer is how brand none answers, unlike an
  // error.
  auto layer = build_logo_layer({0, 3000, 4000, 400, 3000}, {LogoBrand::none, 10}, light_grey, {});
  ASSERT_TRUE(layer.has_value());
  EXPECT_FALSE(layer->has_value());
}

TEST(LogoLayer, SizeIsTheCeilingOfTheShorterSide) {
  struct Case {
    TextRegion region;
    LogoBrand brand;
    std::uint8_t percent;
    std::uint32_t width, height;
    std::string key;
  };
  // The region fields read as bar x, bar y, photo width, bar height and photo height. The Sony
  // height scales the 300 square side by the embedded file's 722/4096 aspect: ⌈300·722/4096⌉ =
  // ⌈52.88⌉ = 53. At side 21 it is ⌈15162/4096⌉ = 4.
  const std::vector<Case> cases = {
      // Shorter side 3000 (the photo height) at 10 %.
      {{0, 3000, 4000, 400, 3000}, LogoBrand::xiaomi, 10, 300, 300, "logo/Xiaomi/300/300/0"},
      {{0, 3000, 4000, 400, 3000}, LogoBrand::sony, 10, 300, 53, "logo/Sony/300/53/32"},  // ⌈216600 / 4096⌉
      // Shorter side 1001 (the width) at 2 %: ⌈20.02⌉.
      {{0, 1500, 1001, 100, 1500}, LogoBrand::xiaomi, 2, 21, 21, "logo/Xiaomi/21/21/0"},
      {{0, 1500, 1001, 100, 1500}, LogoBrand::sony, 2, 21, 4, "logo/Sony/21/4/32"},
  };
  for (const Case& c : cases) {
    const Layer layer = build(c.region, c.brand, c.percent, light_grey);
    ASSERT_TRUE(layer.raster);
    EXPECT_EQ(layer.raster->width, c.width) << c.key;
    EXPECT_EQ(layer.raster->height, c.height) << c.key;
    EXPECT_EQ(layer.key, c.key);
    EXPECT_EQ(layer.field, model::LayerField::logo);
    // A freshly built layer has no offset and sits at its default place.
    EXPECT_EQ(layer.origin_offset, Offset{});
    EXPECT_EQ(layer.position, layer.default_position);
  }
}

TEST(LogoLayer, LogoTallerThanTheBarFails) {
  // A 3000 × 2000 photo with a 5 % bar: the 30 % logo is 600 high, the bar 100.
  auto layer = build_logo_layer({0, 2000, 3000, 100, 2000}, {LogoBrand::xiaomi, 30}, light_grey, {});
  // 30 % of the shorter side 2000 is 600, taller than the 100 bar, so the build is refused rather
  // than clipped.
  ASSERT_FALSE(layer.has_value());
  EXPECT_EQ(layer.error().kind, ErrorKind::InvalidLogo);
  EXPECT_EQ(fmt_engine_error(layer.error()), "Logo 设置无效：Logo 无法完整放入底栏，请减小 Logo 或增加底栏高度");
  // Exactly as high as the bar fits.
  EXPECT_TRUE(build_logo_layer({0, 2000, 3000, 600, 2000}, {LogoBrand::xiaomi, 30}, light_grey, {}));
}

TEST(LogoLayer, DefaultPlaceIsTheMarginAndTheVerticalCentre) {
  // Shorter side 3000: margin ⌈75⌉; the free heights 61 and 307 are odd, so
  // 30.5 and 153.5 round away from zero.
  const TextRegion region{240, 3240, 4000, 361, 3000};
  const Layer xiaomi = build(region, LogoBrand::xiaomi, 10, light_grey);
  // Margin is 2.5 % of the shorter side, ⌈75⌉ = 75; the Xiaomi logo is 300 high, so (361 − 300) /
  // 2 = 30.5 rounds to 31.
  EXPECT_EQ(xiaomi.default_position, (Point{240 + 75, 3240 + 31}));
  const Layer sony = build({240, 3240, 4000, 360, 3000}, LogoBrand::sony, 10, light_grey);
  // The Sony logo is 53 high: (360 − 53) / 2 = 153.5 rounds to 154.
  EXPECT_EQ(sony.default_position, (Point{240 + 75, 3240 + 154}));
}

TEST(LogoLayer, SonyIsTintedToThePaletteGreyWithItsAlphaKept) {
  const TextRegion region{0, 3000, 4000, 400, 3000};
  auto decoded = decode_png_rgba(resources::logo_sony());
  ASSERT_TRUE(decoded.has_value());
  // The untinted logo resized to the same 300 × 53 gives the alpha the tinted one must keep, byte
  // for byte.
  const RgbaRaster plain = resize_lanczos3(*decoded, 300, 53);

  for (std::uint8_t grey : {light_grey, dark_grey}) {
    const Layer layer = build(region, LogoBrand::sony, 10, grey);
    const RgbaRaster& r = *layer.raster;
    ASSERT_EQ(r.data.size(), plain.data.size());
    // Both flags must be set so that the alpha check covers fully drawn and fully empty pixels,
    // not only one kind.
    bool opaque = false, clear = false;
    for (std::size_t i = 0; i < r.data.size(); i += 4) {
      // Every pixel's colour is replaced by the palette grey, even where alpha is 0.
      ASSERT_EQ(r.data[i], grey);
      ASSERT_EQ(r.data[i + 1], grey);
      ASSERT_EQ(r.data[i + 2], grey);
      ASSERT_EQ(r.data[i + 3], plain.data[i + 3]);
      opaque |= r.data[i + 3] == 255;
      clear |= r.data[i + 3] == 0;
    }
    EXPECT_TRUE(opaque && clear);
  }
}

TEST(LogoLayer, XiaomiKeepsItsColoursAndTransparentCorners) {
  const Layer layer = build({0, 3000, 4000, 400, 3000}, LogoBrand::xiaomi, 10, dark_grey);
  EXPECT_EQ(layer.key, "logo/Xiaomi/300/300/0");
  const RgbaRaster& r = *layer.raster;
  EXPECT_EQ(r.at(0, 0)[3], 0);
  EXPECT_EQ(r.at(299, 299)[3], 0);
  // A pixel near the top centre lies in the coloured part of the mark, so the grey must not have
  // touched it.
  const std::uint8_t* orange = r.at(150, 20);
  EXPECT_EQ((std::vector<std::uint8_t>(orange, orange + 4)), (std::vector<std::uint8_t>{255, 105, 0, 255}));
}

TEST(LogoLayer, SameKeyReusesTheLayerAndItsAssetId) {
  const Layer first = build({0, 3000, 4000, 400, 3000}, LogoBrand::sony, 10, light_grey);
  // The decoy carries the same key and raster but another field and id. It is listed first, so
  // reuse must also match the field and not stop at the first equal key.
  Layer decoy = first;  // same key, but a text layer
  decoy.field = model::LayerField::title;
  decoy.id = 0;

  // A frame around the photo moves the content rectangle; the logo is kept.
  const TextRegion moved{240, 3240, 4000, 400, 3000};
  const Layer again = build(moved, LogoBrand::sony, 10, light_grey, {decoy, first});
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.raster, first.raster);
  EXPECT_EQ(again.png, first.png);
  // Reuse keeps the raster and id but places the logo again for the moved region: (400 − 53) / 2 =
  // 173.5 gives 174.
  EXPECT_EQ(again.default_position, (Point{240 + 75, 3240 + 174}));
  EXPECT_EQ(again.position, again.default_position);

  // The other palette makes a new key, a new raster and a new id.
  const Layer dark = build(moved, LogoBrand::sony, 10, dark_grey, {first});
  EXPECT_EQ(dark.key, "logo/Sony/300/53/245");
  EXPECT_NE(dark.id, first.id);
  // The grey is part of a Sony key, so 245 cannot reuse the layer keyed with 32.
  EXPECT_NE(dark.raster, first.raster);

  // The grey plays no part in the Xiaomi logo.
  const Layer xiaomi = build(moved, LogoBrand::xiaomi, 10, light_grey);
  // Xiaomi keys end in 0 whatever the grey, so a dark-palette build finds the light one and keeps
  // its id.
  EXPECT_EQ(build(moved, LogoBrand::xiaomi, 10, dark_grey, {xiaomi}).id, xiaomi.id);
}

// The chunk types of a PNG file in order, and its IHDR fields.
struct PngLayout {
  std::vector<std::string> chunks;
  std::uint32_t width = 0, height = 0;
  std::uint8_t depth = 0, colour = 0, compression = 0, filter = 0, interlace = 0;
};

std::uint32_t be32(const std::uint8_t* p) {
  // PNG stores lengths and IHDR sizes as big-endian 32-bit values.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

PngLayout png_layout(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  PngLayout out;
  // Data without the PNG signature gives an empty layout, which fails the chunk comparison.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), signature, 8) != 0) return out;
  std::size_t at = 8;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence 12 + length;
  // the CRC is not checked.
  while (at + 12 <= bytes.size()) {
    const std::uint32_t length = be32(&bytes[at]);
    // A chunk running past the end stops the walk, and the check below then reports the leftover.
    if (at + 12 + length > bytes.size()) break;
    std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    // IHDR is read only at its fixed 13-byte size; any other length still lists it as a chunk.
    if (type == "IHDR" && length == 13) {
      const std::uint8_t* h = &bytes[at + 8];
      out.width = be32(h);
      out.height = be32(h + 4);
      out.depth = h[8];
      out.colour = h[9];
      out.compression = h[10];
      out.filter = h[11];
      out.interlace = h[12];
    }
    out.chunks.push_back(std::move(type));
    at += 12 + length;
  }
  // Bytes after the last whole chunk, or a cut-off chunk, show up as an extra entry, so the exact
  // list comparison fails.
  if (at != bytes.size()) out.chunks.push_back("<trailing bytes>");
  return out;
}

TEST(EmbeddedLogos, AreNonInterlacedRgbaWithOnlyTheThreeCriticalChunks) {
  struct Case {
    std::span<const std::uint8_t> bytes;
    std::uint32_t width, height;
  };
  for (const Case& c : {Case{resources::logo_xiaomi(), 4096, 4096}, Case{resources::logo_sony(), 4096, 722}}) {
    const PngLayout png = png_layout(c.bytes);
    EXPECT_EQ(png.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, c.height);
    EXPECT_EQ(png.depth, 8);
    // Colour type 6 is truecolour with alpha, which with depth 8 is the RGBA layout the decoder
    // returns.
    EXPECT_EQ(png.colour, 6);
    EXPECT_EQ(png.compression, 0);
    EXPECT_EQ(png.filter, 0);
    EXPECT_EQ(png.interlace, 0);
    auto decoded = decode_png_rgba(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
  }
}

}  // namespace
}  // namespace veltrano::engine
