/*
 * Tests the layer functions: per-channel alpha blending, compositing a layer onto an RGB canvas at
 * its position, layer creation, PNG encoding, and shifting layers' default positions. Encoded PNGs
 * are decoded back with libpng's simplified API and compared byte for byte with the source pixels.
 * A layer's png member is a shared slot that encode_layer_png fills on first use. Copies of the
 * layer share that slot, and concurrent first calls leave one encoding stored. Standalone RGB
 * encodes instead draw a fresh id from the global counter on each success.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "veltrano/engine/layer.hpp"

namespace veltrano::engine {
namespace {

// The same seed always gives the same pixels, because mt19937 is deterministic. Only the low byte
// of each draw is kept.
RgbaRaster random_rgba(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  RgbaRaster raster(width, height);
  std::mt19937 rng(seed);
  for (auto& v : raster.data) v = static_cast<std::uint8_t>(rng() & 0xFF);
  return raster;
}

// Decodes PNG bytes with libpng into the given channel layout.
std::optional<std::vector<std::uint8_t>> decode(const Bytes& png, std::uint32_t channels, std::uint32_t& width,
                                                std::uint32_t& height) {
  // Zero-initialising the image and setting its version are required before begin_read. The format
  // is set afterwards so that libpng converts to the requested channel layout.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // PNG_IMAGE_SIZE is computed for the chosen format. A stride of 0 asks for tightly packed rows,
  // which matches the raster's own layout.
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  // The sizes are written only on success; after a failure the caller's values are left untouched.
  width = image.width;
  height = image.height;
  return pixels;
}

TEST(BlendRule, IntegerRule) {
  struct Case {
    std::uint8_t s, a, d, expected;
  };
  // Every case fits floor((s·a + d·(255 − a) + 127) / 255). For example, 0 over 255 at alpha 128
  // gives (32385 + 127) / 255 = 127.5, floored to 127. Alpha 0 keeps d and alpha 255 gives s.
  const Case cases[] = {
      {255, 128, 0, 128},  // floor((255·128 + 127) / 255)
      {200, 0, 77, 77},    {200, 255, 77, 200}, {0, 128, 255, 127},
      {10, 1, 20, 20},     {10, 254, 20, 10},
  };
  for (const Case& c : cases) EXPECT_EQ(blend_channel(c.s, c.a, c.d), c.expected) << int(c.s) << " " << int(c.a);
}

TEST(BlendLayerOnto, BlendsEveryPixelAtItsPosition) {
  // The 5×4 canvas is filled with 100. The 2×2 layer is copied row-major from rgba, so row j,
  // column i is rgba[j*2 + i].
  RgbRaster canvas(5, 4, 100);
  RgbaRaster pixels(2, 2);
  const std::uint8_t rgba[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 0}, {0, 0, 255, 128}, {50, 60, 70, 64}};
  for (int i = 0; i < 4; ++i) std::copy(rgba[i], rgba[i] + 4, pixels.data.begin() + i * 4);
  Layer layer = new_layer(model::LayerField::camera, 0, 0, pixels, "k");
  // Blending uses the current position, not the default, so the layer covers columns 2–3 and rows
  // 1–2.
  layer.position = {2, 1};
  blend_layer_onto(canvas, layer);

  // Pixels outside the layer must stay at 100; the whole buffer is compared, not just the covered
  // pixels.
  RgbRaster expected(5, 4, 100);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i)
      for (int c = 0; c < 3; ++c) {
        const std::uint8_t* p = rgba[j * 2 + i];
        expected.at(2 + i, 1 + j)[c] = blend_channel(p[c], p[3], 100);
      }
  EXPECT_EQ(canvas.data, expected.data);
  EXPECT_EQ(canvas.at(2, 1)[0], 255);
  EXPECT_EQ(canvas.at(3, 1)[1], 100);  // alpha 0 leaves the canvas
}

TEST(NewLayer, PlacedAtItsDefaultWithAFreshId) {
  // Position and default both start at the given point, with no origin offset. rect() combines the
  // position with the raster's size. The png slot exists but stays empty until a layer is encoded.
  const Layer a = new_layer(model::LayerField::title, 3, 4, random_rgba(2, 3, 1), "title|x");
  const Layer b = new_layer(model::LayerField::logo, 5, 6, random_rgba(1, 1, 2), "logo");
  EXPECT_EQ(a.position, (Point{3, 4}));
  EXPECT_EQ(a.default_position, (Point{3, 4}));
  EXPECT_EQ(a.origin_offset, (Offset{0, 0}));
  EXPECT_EQ(a.key, "title|x");
  EXPECT_EQ(a.field, model::LayerField::title);
  EXPECT_EQ(a.rect(), (model::LayoutRect{3, 4, 2, 3}));
  ASSERT_TRUE(a.png);
  EXPECT_EQ(a.png->get(), nullptr);
  // Consecutive calls on one thread get consecutive ids.
  EXPECT_EQ(b.id, a.id + 1);
}

TEST(EncodeLayerPng, EncodesOnceAndSharesTheBytes) {
  const RgbaRaster pixels = random_rgba(13, 7, 3);
  const Layer layer = new_layer(model::LayerField::lens, 0, 0, pixels, "lens");
  auto first = encode_layer_png(layer);
  ASSERT_TRUE(first);
  std::uint32_t w = 0, h = 0;
  auto decoded = decode(**first, 4, w, h);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(w, 13u);
  EXPECT_EQ(h, 7u);
  EXPECT_EQ(*decoded, pixels.data);

  // A copy shares the slot, so neither encodes again.
  const Layer copy = layer;
  EXPECT_EQ(layer.png->get(), *first);
  EXPECT_EQ(*encode_layer_png(layer), *first);
  EXPECT_EQ(*encode_layer_png(copy), *first);
}

TEST(EncodeLayerPng, ConcurrentFirstCallsAgree) {
  for (int round = 0; round < 8; ++round) {
    const Layer layer = new_layer(model::LayerField::date, 0, 0, random_rgba(64, 48, 10 + round), "date");
    // The latch releases both threads together so that their first calls race.
    std::latch start(2);
    Result<SharedBytes> results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      threads[t] = std::thread([&, t] {
        start.arrive_and_wait();
        results[t] = encode_layer_png(layer);
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(**results[0], **results[1]);
    const SharedBytes stored = layer.png->get();
    ASSERT_NE(stored, nullptr);
    // Either thread's bytes may end up stored; the test requires only that the stored pointer is
    // one of the two results and that both encodings are equal.
    EXPECT_TRUE(stored == *results[0] || stored == *results[1]);
  }
}

TEST(EncodeLayerPng, FailureLeavesTheSlotEmpty) {
  // A 0×0 raster cannot be encoded; the error carries a detail, and the slot remains null.
  const Layer empty = new_layer(model::LayerField::custom1, 0, 0, RgbaRaster(0, 0), "empty");
  auto encoded = encode_layer_png(empty);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().kind, ErrorKind::Image);
  EXPECT_FALSE(encoded.error().detail.empty());
  EXPECT_EQ(empty.png->get(), nullptr);
}

TEST(EncodeRgbPng, TakesAnIdOnlyWhenEncodingSucceeds) {
  // The failed encode below takes no id, so the first successful encode gets before + 1. This
  // assumes no other code draws ids in between.
  const std::uint64_t before = next_asset_id();
  auto failed = encode_rgb_png(RgbRaster(0, 3));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Image);

  RgbRaster raster(9, 5);
  std::mt19937 rng(4);
  for (auto& v : raster.data) v = static_cast<std::uint8_t>(rng());
  auto encoded = encode_rgb_png(raster);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->id, before + 1);
  std::uint32_t w = 0, h = 0;
  auto decoded = decode(*encoded->png, 3, w, h);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, raster.data);
  // Ids are not reused for identical content; each successful encode takes the next one.
  EXPECT_EQ(encode_rgb_png(raster)->id, before + 2);  // identical pixels, new id
}

// collect_shifted_layers takes the target point before the source. Each default position moves by
// to − from: for the first case that is (90, 60) − (100, 50) = (−10, +10), so (120, 70) becomes
// (110, 80). Everything else, including the dragged position, the origin offset, the id, the
// raster and the png slot, is copied unchanged.
TEST(CollectShiftedLayers, KeepEverythingButMoveTheDefaults) {
  Layer a = new_layer(model::LayerField::title, 120, 70, random_rgba(4, 4, 5), "a");
  a.position = {130, 75};
  a.origin_offset = {-2, 3};
  const Layer b = new_layer(model::LayerField::logo, 300, 90, random_rgba(2, 2, 6), "b");
  // Encoding first makes a's png slot non-empty, so the shifted copy is shown to share the filled
  // slot.
  ASSERT_TRUE(encode_layer_png(a));

  struct Case {
    Point from, to;
    Point a_default, b_default;
  };
  const Case cases[] = {
      {{100, 50}, {90, 60}, {110, 80}, {290, 100}},   // left and down
      {{100, 50}, {130, 20}, {150, 40}, {330, 60}},   // right and up
      {{100, 50}, {100, 50}, {120, 70}, {300, 90}},   // unchanged
  };
  for (const Case& c : cases) {
    const std::vector<Layer> shifted = collect_shifted_layers({a, b}, c.to, c.from);
    ASSERT_EQ(shifted.size(), 2u);
    EXPECT_EQ(shifted[0].default_position, c.a_default);
    EXPECT_EQ(shifted[1].default_position, c.b_default);
    EXPECT_EQ(shifted[0].position, a.position);
    EXPECT_EQ(shifted[0].origin_offset, a.origin_offset);
    EXPECT_EQ(shifted[0].id, a.id);
    EXPECT_EQ(shifted[1].id, b.id);
    EXPECT_EQ(shifted[0].raster, a.raster);
    EXPECT_EQ(shifted[0].png, a.png);
    EXPECT_EQ(shifted[0].key, "a");
    EXPECT_EQ(shifted[1].field, model::LayerField::logo);
  }
}

}  // namespace
}  // namespace veltrano::engine
