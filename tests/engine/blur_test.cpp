/*
 * Tests the blurred-background path of the engine. Kernel sizes are checked against strength,
 * thumbnails against their dimensions, and area-average reduction against hand-computed pixels.
 * The thumbnail is made once and cached in the photo. The thumbnail mask marks what the frame
 * bands sample and is dilated vertically. A masked separable blur is compared pixel for pixel with
 * a brute-force blur. A token whose number lags its counter checks that cancelled work fails with
 * Superseded and leaves the cached thumbnail as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>

#include "blur.hpp"
#include "veltrano/engine/background.hpp"
#include "veltrano/engine/resize.hpp"

namespace veltrano::engine {
namespace {

// A fixed seed makes every run draw the same bytes; each pixel channel takes the low byte of one
// draw.
RgbRaster random_raster(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  RgbRaster raster(width, height);
  std::mt19937 rng(seed);
  for (auto& v : raster.data) v = static_cast<std::uint8_t>(rng() & 0xFF);
  return raster;
}

// The token's number 1 lags the shared counter's 2; every call given this token below is expected
// to fail with Superseded.
CancelToken superseded_token() {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(2);
  return CancelToken{counter, 1};
}

TEST(BlurKernel, SizesFromStrength) {
  struct Case {
    std::uint8_t strength;
    std::uint32_t size;
  };
  // Sizes are odd, with the radius as the size halved: strength 10 gives 19 weights and radius 9,
  // and strength 100 gives 211 and radius 105.
  const Case cases[] = {{1, 3}, {2, 3}, {3, 5}, {10, 19}, {25, 51}, {50, 105}, {100, 211}};
  for (const Case& c : cases) {
    const BlurKernel kernel = blur_kernel(c.strength);
    EXPECT_EQ(kernel.weights.size(), c.size) << int(c.strength);
    EXPECT_EQ(kernel.radius, c.size / 2) << int(c.strength);
    EXPECT_NEAR(std::accumulate(kernel.weights.begin(), kernel.weights.end(), 0.0), 1.0, 1e-5);
    for (std::size_t i = 0; i < kernel.weights.size(); ++i) {
      // Exact equality: the weights must be mirror-symmetric bit for bit, not just close.
      EXPECT_EQ(kernel.weights[i], kernel.weights[kernel.weights.size() - 1 - i]);
    }
    EXPECT_EQ(*std::max_element(kernel.weights.begin(), kernel.weights.end()), kernel.weights[kernel.radius]);
  }
  // A Gaussian of σ = 0.32·strength: the weight one σ from the centre is e^(−1/2) of the peak.
  const BlurKernel k25 = blur_kernel(25);
  // For strength 25 the radius is 25, so the centre is at index 25; σ = 0.32·25 = 8, so index 33
  // is one σ out.
  EXPECT_NEAR(k25.weights[25 + 8] / k25.weights[25], std::exp(-0.5), 1e-6);
}

TEST(BlurThumbnail, Sizes) {
  struct Case {
    std::uint32_t w, h;
    ThumbnailSize expected;
  };
  // The longer side is capped at 640 and the shorter is scaled and rounded down, never below 1.
  // For example, 4000·640/6000 = 426.67 gives 426, while 641×1 gives 640×1 although 640/641 is
  // below 1.
  const Case cases[] = {
      {6000, 4000, {640, 426}}, {500, 300, {500, 300}}, {640, 640, {640, 640}},
      {641, 1, {640, 1}},       {1, 20000, {1, 640}},   {4000, 6000, {426, 640}},
  };
  for (const Case& c : cases) EXPECT_EQ(thumbnail_size(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

TEST(AreaAverage, AveragesThePixelsUnderEachOutputPixel) {
  // Each output pixel of 3 → 2 covers one and a half source pixels.
  RgbRaster row(3, 1);
  const std::uint8_t values[3] = {0, 90, 180};
  for (int i = 0; i < 3; ++i) std::fill_n(row.data.begin() + i * 3, 3, values[i]);
  const RgbRaster reduced = reduce_area_average(row, 2, 1);
  // First output pixel: (0 + 90·0.5)/1.5 = 30. Second: (90·0.5 + 180)/1.5 = 150.
  EXPECT_EQ(reduced.data, (std::vector<std::uint8_t>{30, 30, 30, 150, 150, 150}));

  // 2 × 2 blocks; a quarter left over rounds up at one half.
  RgbRaster block(4, 2);
  const std::uint8_t grid[8] = {1, 2, 10, 10, 2, 2, 10, 11};
  for (int i = 0; i < 8; ++i) std::fill_n(block.data.begin() + i * 3, 3, grid[i]);
  const RgbRaster quarter = reduce_area_average(block, 2, 1);
  // Left block: (1+2+2+2)/4 = 1.75, which becomes 2. Right block: (10+10+10+11)/4 = 10.25, which
  // becomes 10. Both round to the nearest value.
  EXPECT_EQ(quarter.data, (std::vector<std::uint8_t>{2, 2, 2, 10, 10, 10}));

  const RgbRaster same = random_raster(7, 5, 3);
  // A reduction to the same size must copy the pixels exactly.
  EXPECT_EQ(reduce_area_average(same, 7, 5).data, same.data);

  // A large reduction keeps the mean of a random photo.
  const RgbRaster big = random_raster(1283, 857, 4);
  const RgbRaster small = reduce_area_average(big, 640, 427);
  const double mean_big = std::accumulate(big.data.begin(), big.data.end(), 0.0) / big.data.size();
  const double mean_small = std::accumulate(small.data.begin(), small.data.end(), 0.0) / small.data.size();
  // The mean of 0..255 channel values may drift by at most half a step.
  EXPECT_NEAR(mean_big, mean_small, 0.5);
}

TEST(BlurThumbnail, MadeOnceAndKeptInThePhoto) {
  LoadedPhoto photo;
  photo.raster = std::make_shared<const RgbRaster>(random_raster(1300, 700, 5));

  // A superseded first call must not store a half-made thumbnail.
  EXPECT_EQ(obtain_blur_thumbnail(photo, superseded_token()).error().kind, ErrorKind::Superseded);
  EXPECT_EQ(photo.blur_thumbnail.get(), nullptr);

  auto first = obtain_blur_thumbnail(photo, CancelToken{});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->width, 640u);
  // 700·640/1300 = 344.6, rounded down as in thumbnail_size.
  EXPECT_EQ((*first)->height, 344u);
  EXPECT_EQ(photo.blur_thumbnail.get(), *first);
  // Once stored, no more work is done, so a superseded render still gets it.
  auto again = obtain_blur_thumbnail(photo, superseded_token());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

TEST(BlurMask, MarksWhatTheBandsSample) {
  const std::uint32_t tw = 23, th = 17, W = 157, H = 131;
  const CoverTables tables = cover_scale_tables(tw, th, W, H);
  // Four bands frame the image: rows 0–8 and 120–130 across the full width, and columns 0–13 and
  // 140–156 between them. This leaves an unsampled hole at x 14–139, y 9–119.
  const std::vector<model::LayoutRect> bands = {{0, 0, W, 9}, {0, 120, W, 11}, {0, 9, 14, 111}, {140, 9, 17, 111}};
  // The expected mask marks, for each band pixel, the two thumbnail rows and two columns its
  // cover-scale entries name.
  ByteMap sampled(std::size_t{tw} * th, 0);
  for (const auto& band : bands) {
    for (std::uint32_t y = band.y; y < band.bottom(); ++y) {
      for (std::uint32_t x = band.x; x < band.right(); ++x) {
        const SampleEntry& c = tables.columns[x];
        const SampleEntry& r = tables.rows[y];
        for (std::uint32_t sy : {r.i0, r.i1})
          for (std::uint32_t sx : {c.i0, c.i1}) sampled[sy * tw + sx] = 1;
      }
    }
  }
  const ByteMap mask = blur_mask(tw, th, bands, tables);
  EXPECT_EQ(mask, sampled);
  // The hole must leave at least one thumbnail pixel unmarked, or the check above proves little.
  EXPECT_LT(std::count(mask.begin(), mask.end(), 1), static_cast<long>(mask.size()));

  const std::uint32_t radius = 3;
  const ByteMap dilated = dilate_blur_mask(mask, tw, th, radius);
  for (std::uint32_t y = 0; y < th; ++y) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      bool near = false;
      // Dilation is vertical only: a pixel is set when any mask pixel in its own column lies
      // within 3 rows. The start row is clamped so the unsigned subtraction cannot wrap.
      for (std::uint32_t sy = y >= radius ? y - radius : 0; sy <= std::min(y + radius, th - 1); ++sy) {
        near = near || mask[sy * tw + x];
      }
      ASSERT_EQ(dilated[y * tw + x], near ? 1 : 0) << x << "," << y;
    }
  }
}

// The full separable blur with clamp-to-edge borders, every pixel.
RgbRaster full_blur(const RgbRaster& image, const BlurKernel& kernel) {
  const auto w = static_cast<std::int64_t>(image.width), h = static_cast<std::int64_t>(image.height);
  const auto r = static_cast<std::int64_t>(kernel.radius);
  // The horizontal pass stays in unrounded float and only the vertical pass rounds. blur_masked
  // must match this rounding exactly.
  std::vector<float> horizontal(image.data.size());
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (std::int64_t k = 0; k <= 2 * r; ++k) {
          // Clamp to edge: taps outside 0..w−1 repeat the border pixel. 64-bit signed arithmetic
          // keeps x+k−r from wrapping when it is negative.
          const std::int64_t sx = std::clamp<std::int64_t>(x + k - r, 0, w - 1);
          acc += static_cast<float>(image.data[(y * w + sx) * 3 + c]) * kernel.weights[k];
        }
        horizontal[(y * w + x) * 3 + c] = acc;
      }
  RgbRaster out(image.width, image.height);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (std::int64_t k = 0; k <= 2 * r; ++k) {
          const std::int64_t sy = std::clamp<std::int64_t>(y + k - r, 0, h - 1);
          acc += horizontal[(sy * w + x) * 3 + c] * kernel.weights[k];
        }
        out.data[(y * w + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(std::round(acc), 0.0f, 255.0f));
      }
  return out;
}

TEST(BlurPasses, EqualTheFullBlurInsideTheMask) {
  const RgbRaster thumbnail = random_raster(37, 23, 6);
  ByteMap mask(37 * 23, 0);
  for (std::uint32_t y = 0; y < 23; ++y)
    for (std::uint32_t x = 0; x < 37; ++x) mask[y * 37 + x] = (y < 4 || y > 19 || x < 3 || x > 31) ? 1 : 0;
  // Radii below and above the thumbnail's size.
  for (std::uint8_t strength : {1, 6, 50}) {
    const BlurKernel kernel = blur_kernel(strength);
    auto blurred = blur_masked(thumbnail, kernel, mask, CancelToken{});
    ASSERT_TRUE(blurred);
    const RgbRaster reference = full_blur(thumbnail, kernel);
    for (std::size_t i = 0; i < mask.size(); ++i) {
      for (int c = 0; c < 3; ++c) {
        // Pixels outside the mask must be left at 0, not blurred.
        const std::uint8_t expected = mask[i] ? reference.data[i * 3 + c] : 0;
        ASSERT_EQ((*blurred)->data[i * 3 + c], expected) << "strength " << int(strength) << " pixel " << i;
      }
    }
  }
}

TEST(BlurPasses, SupersededRenderKeepsTheStoredThumbnail) {
  const RgbRaster thumbnail = random_raster(40, 30, 7);
  const ByteMap mask(40 * 30, 1);
  // With every pixel in the mask, the superseded token must still stop the blur.
  EXPECT_EQ(blur_masked(thumbnail, blur_kernel(20), mask, superseded_token()).error().kind, ErrorKind::Superseded);

  LoadedPhoto photo;
  photo.raster = std::make_shared<const RgbRaster>(random_raster(90, 60, 8));
  ASSERT_TRUE(obtain_blur_thumbnail(photo, CancelToken{}));
  // The stored pointer, to compare after the cancelled build.
  const SharedRgb stored = photo.blur_thumbnail.get();

  BackgroundInputs inputs;
  inputs.frameStyle = model::FrameStyle::blur;
  inputs.blur_strength = 30;
  inputs.layout = {110, 90, {10, 10, 90, 60}, {0, 70, 110, 20}, {10, 70, 90, 20}, 0, 0, 0};
  auto built = build_background(photo, inputs, nullptr, superseded_token());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, ErrorKind::Superseded);
  // A cancelled build must neither replace nor clear the photo's cached thumbnail.
  EXPECT_EQ(photo.blur_thumbnail.get(), stored);
}

}  // namespace
}  // namespace veltrano::engine
