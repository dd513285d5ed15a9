/*
 * Tests compose_canvas_row, which fills a run of pixels on one canvas row. A Scene places a
 * solid-coloured photo on a white canvas with a chosen corner radius, shadow extent and shadow
 * opacity. It reads a single pixel by composing a run of width one. The cases check shadow falloff
 * against Gaussian values, photo coverage at rounded corners, bilinear sampling through cover
 * tables, and that a whole row matches its pixels composed one at a time.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "effects.hpp"

namespace veltrano::engine {
namespace {

// A 200 × 200 canvas with a 100 × 100 photo at (50, 50) of colour (200, 100, 0)
// on a white plain background.
struct Scene {
  RgbRaster photo{100, 100};
  CanvasRowInputs inputs;

  Scene(float radius, std::uint32_t shadow, std::uint8_t opacity) {
    // The raster holds three bytes per pixel, so the loop steps in threes and colours each pixel's
    // red, green and blue.
    for (std::size_t i = 0; i < photo.data.size(); i += 3) {
      photo.data[i] = 200;
      photo.data[i + 1] = 100;
      photo.data[i + 2] = 0;
    }
    inputs.layout.width = 200;
    inputs.layout.height = 200;
    inputs.layout.photo = {50, 50, 100, 100};
    inputs.layout.cornerRadius = radius;
    inputs.layout.shadowExtent = shadow;
    inputs.layout.shadowOpacity = opacity;
    inputs.plain = {255, 255, 255};
    inputs.photo = &photo;
  }

  model::Rgb pixel(std::uint32_t x, std::uint32_t y) const {
    model::Rgb out{};
    // A run of one pixel starting at x writes exactly three bytes, which is all that out holds.
    compose_canvas_row(inputs, y, x, 1, out.data());
    return out;
  }
};

// Scales white by the factor and rounds halves away from zero; a factor of 0.6 gives 153.
std::uint8_t darkened_white(double factor) { return static_cast<std::uint8_t>(std::lround(255 * factor)); }

TEST(ComposeCanvasRow, ShadowCoverageAndPhoto) {
  // Radii for which a pixel centre lies exactly on the outline (d = 0 at the
  // photo's first pixel) or exactly 10 outside it (pixel (47, 40)), as the
  // 32-bit arithmetic evaluates them.
  const float on_outline = std::bit_cast<float>(0x3fda8255u);
  const float ten_outside = std::bit_cast<float>(0x3f3d1522u);
  // With shadow 30 these values take σ = 10, so d = 10, 10.5 and 29.5 give t = 1, 1.05 and 2.95 in
  // 1 − 0.4·exp(−t²/2). At t = 1 this is 0.757·255 = 193.13, which rounds to 193.
  const std::uint8_t gauss_at_sigma = darkened_white(1 - 0.4 * std::exp(-0.5));
  const std::uint8_t gauss_at_10_5 = darkened_white(1 - 0.4 * std::exp(-0.5 * 1.05 * 1.05));
  const std::uint8_t gauss_at_29_5 = darkened_white(1 - 0.4 * std::exp(-0.5 * 2.95 * 2.95));
  struct Case {
    std::string name;
    float radius;
    std::uint32_t shadow;
    std::uint8_t opacity;
    std::uint32_t x, y;
    model::Rgb expected;
  };
  const Case cases[] = {
      {"no effect far from the photo", 0, 0, 0, 10, 10, {255, 255, 255}},
      {"photo pixel with square corners", 0, 30, 40, 50, 50, {200, 100, 0}},
      {"just beyond the shadow's reach", 0, 30, 40, 19, 100, {255, 255, 255}},
      {"last column the shadow reaches", 0, 30, 40, 20, 100, {gauss_at_29_5, gauss_at_29_5, gauss_at_29_5}},
      {"straight edge, d = 10.5", 0, 30, 40, 39, 100, {gauss_at_10_5, gauss_at_10_5, gauss_at_10_5}},
      {"corner, d = s / 3", ten_outside, 30, 40, 47, 40, {gauss_at_sigma, gauss_at_sigma, gauss_at_sigma}},
      {"diagonal beyond the shadow", 0, 30, 40, 21, 21, {255, 255, 255}},
      {"right of the photo", 0, 30, 40, 160, 100, {gauss_at_10_5, gauss_at_10_5, gauss_at_10_5}},
      {"below the photo", 0, 30, 40, 100, 160, {gauss_at_10_5, gauss_at_10_5, gauss_at_10_5}},
      // c = 0.5: (200·0.5 + 255·0.5) = 227.5 rounds away from zero.
      {"centre on the rounded outline", on_outline, 0, 0, 50, 50, {228, 178, 128}},
      // Inside the outline the shadow is darkest (0.6) before the photo is blended over it.
      {"partly covered corner under a shadow", on_outline, 30, 40, 50, 50, {177, 127, 77}},
      {"outside the rounded corner", 12.3f, 0, 0, 50, 50, {255, 255, 255}},
  };
  // Each case builds a fresh Scene, so one case's radius, shadow and opacity cannot carry into the
  // next.
  for (const Case& c : cases) {
    Scene scene(c.radius, c.shadow, c.opacity);
    EXPECT_EQ(scene.pixel(c.x, c.y), c.expected) << c.name;
  }
}

TEST(ComposeCanvasRow, BilinearSourceSampling) {
  Scene scene(0, 0, 0);
  RgbRaster source(2, 2);
  const std::uint8_t values[4] = {0, 100, 200, 40};  // (0,0), (1,0), (0,1), (1,1)
  // Every channel of a source pixel gets the same grey value, so one traced channel predicts all
  // three.
  for (int i = 0; i < 4; ++i) std::fill_n(source.data.begin() + i * 3, 3, values[i]);
  CoverTables tables;
  // Every canvas column blends source columns 0 and 1 at weight 0.25, and every canvas row blends
  // rows 0 and 1 at 0.5, so the sampled pixel does not depend on position.
  tables.columns.assign(200, SampleEntry{0, 1, 0.25f});
  tables.rows.assign(200, SampleEntry{0, 1, 0.5f});
  scene.inputs.source = &source;
  scene.inputs.tables = &tables;
  // a = 0·0.5 + 200·0.5, b = 100·0.5 + 40·0.5, v = 70·0.25 + 100·0.75 = 92.5
  EXPECT_EQ(scene.pixel(5, 5), (model::Rgb{93, 93, 93}));
}

TEST(ComposeCanvasRow, RowEqualsItsPixels) {
  Scene scene(12.3f, 20, 55);
  std::vector<std::uint8_t> row(200 * 3);
  // Row 30 lies in the shadow above the photo. Rows 50 and 149 are the photo's first and last
  // rows, where the rounded corners cut in, and row 55 crosses the photo below the top edge.
  for (std::uint32_t y : {30u, 50u, 55u, 149u}) {
    compose_canvas_row(scene.inputs, y, 0, 200, row.data());
    for (std::uint32_t x = 0; x < 200; ++x) {
      const model::Rgb single = scene.pixel(x, y);
      // ASSERT stops at the first mismatch, so a broken row reports one pixel instead of hundreds.
      ASSERT_EQ((model::Rgb{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]}), single) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace veltrano::engine
