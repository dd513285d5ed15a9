// The shared PNG wrappers: RGBA decoding of every 8-bit colour type and of
// 16-bit files, libpng's failures as text, and the encoder's round trip and
// sink failures.
#include "veltrano/engine/codec.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "engine/fixtures.hpp"

namespace veltrano::engine {
namespace {

namespace fx = veltrano::fixtures;
using namespace fx::png_color;

TEST(DecodePngRgba, ExpandsEveryColourTypeToRgba) {
  fx::Bytes palette_entries = {255, 0, 0, 0, 0, 255};
  const struct {
    std::string label;
    fx::Bytes png;
    Bytes rgba;
  } cases[] = {
      {"grey", fx::png(2, 1, grey, {7, 200}), {7, 7, 7, 255, 200, 200, 200, 255}},
      {"grey and alpha", fx::png(1, 1, grey_alpha, {9, 50}), {9, 9, 9, 50}},
      {"rgb", fx::png(1, 1, rgb, {1, 2, 3}), {1, 2, 3, 255}},
      {"rgba", fx::png(1, 1, rgba, {1, 2, 3, 4}), {1, 2, 3, 4}},
      {"16-bit rgb, high bytes kept", fx::png(1, 1, rgb, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, {}, 16),
       {0x12, 0x56, 0x9a, 255}},
      {"palette with transparency",
       fx::png(2, 1, palette, {0x40}, {{"PLTE", palette_entries}, {"tRNS", {255, 0}}}, 1),
       {255, 0, 0, 255, 0, 0, 255, 0}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_png_rgba(c.png);
    ASSERT_TRUE(decoded.has_value()) << c.label << ": " << decoded.error();
    EXPECT_EQ(decoded->data, c.rgba) << c.label;
  }
}

TEST(DecodePngRgba, FailsWithLibpngsText) {
  fx::Bytes png = fx::png(4, 4, rgb);
  png.resize(png.size() - 20);
  auto truncated = decode_png_rgba(png);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_FALSE(truncated.error().empty());

  auto too_wide = decode_png_rgba(fx::png(30, 1, rgb), {20, 20});
  ASSERT_FALSE(too_wide.has_value());
  EXPECT_EQ(too_wide.error(), "Image width exceeds user limit in IHDR");
}

TEST(EncodePng, RoundTripsRgbAndRgba) {
  const Bytes rgba_pixels = {1, 2, 3, 4, 250, 251, 252, 253};
  auto rgba_png = encode_png_memory(rgba_pixels.data(), 2, 1, 4);
  ASSERT_TRUE(rgba_png.has_value());
  EXPECT_EQ(decode_png_rgba(*rgba_png)->data, rgba_pixels);

  const Bytes rgb_pixels = {9, 8, 7, 6, 5, 4};
  auto rgb_png = encode_png_memory(rgb_pixels.data(), 1, 2, 3);
  ASSERT_TRUE(rgb_png.has_value());
  EXPECT_EQ(decode_png_rgba(*rgb_png)->data, (Bytes{9, 8, 7, 255, 6, 5, 4, 255}));
  std::vector<std::string> types;
  for (const auto& chunk : fx::png_chunks(*rgb_png)) types.push_back(chunk.type);
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(EncodePng, SinkFailureIsTheSystemsText) {
  const Bytes pixels(3 * 4, 0);
  const ByteSink full = [](const std::uint8_t*, std::size_t) { return ENOSPC; };
  auto written = encode_png(pixels.data(), 2, 2, 3, {}, full);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "No space left on device");
  EXPECT_FALSE(encode_png(pixels.data(), 2, 2, 2, {}, full).has_value());
}

}  // namespace
}  // namespace veltrano::engine
