// Lanczos-3 resizing against values worked out by hand from the kernel
// L(x) = 3·sin(πx)·sin(πx/3) / (πx)², weights normalised per output pixel.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "veltrano/engine/resize.hpp"

namespace veltrano::engine {
namespace {

// A one-row (or one-column) raster whose R channel carries `values`, G a
// constant 77, B the values mirrored and A 255.
RgbaRaster strip(const std::vector<std::uint8_t>& values, bool vertical) {
  const auto n = static_cast<std::uint32_t>(values.size());
  RgbaRaster r(vertical ? 1 : n, vertical ? n : 1);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t* p = r.data.data() + std::size_t{i} * 4;
    p[0] = values[i];
    p[1] = 77;
    p[2] = values[n - 1 - i];
    p[3] = 255;
  }
  return r;
}

std::vector<std::uint8_t> channel(const RgbaRaster& r, int c) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < r.data.size(); i += 4) out.push_back(r.data[i + c]);
  return out;
}

struct StepCase {
  std::vector<std::uint8_t> source;
  std::uint32_t target;
  std::vector<std::uint8_t> expected;  // overshoots of the kernel clamped to 0..255
};

TEST(ResizeLanczos3, StepsAlongEitherAxisMatchTheKernel) {
  const std::vector<StepCase> cases = {
      // Halving: the kernel stretched by 2 (support 6); raw 0.99, -3.83, 13.72, 241.28, 258.83, 254.01.
      {{0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255}, 6, {1, 0, 14, 241, 255, 254}},
      // Doubling: raw 9.72, -14.01, -24.80, 53.78, 201.22, 279.80, 269.01, 245.28.
      {{0, 0, 255, 255}, 8, {10, 0, 0, 54, 201, 255, 255, 245}},
      // A third: an impulse spread over the middle output pixel (41.66).
      {{0, 0, 0, 100, 0, 0, 0}, 3, {0, 42, 0}},
  };
  for (bool vertical : {false, true}) {
    for (const StepCase& c : cases) {
      const RgbaRaster source = strip(c.source, vertical);
      const RgbaRaster out = resize_lanczos3(source, vertical ? 1 : c.target, vertical ? c.target : 1);
      ASSERT_EQ(out.data.size(), std::size_t{c.target} * 4);
      EXPECT_EQ(channel(out, 0), c.expected) << "vertical " << vertical;
      std::vector<std::uint8_t> mirrored(c.expected.rbegin(), c.expected.rend());
      EXPECT_EQ(channel(out, 2), mirrored) << "vertical " << vertical;
      EXPECT_EQ(channel(out, 1), std::vector<std::uint8_t>(c.target, 77));
      EXPECT_EQ(channel(out, 3), std::vector<std::uint8_t>(c.target, 255));
    }
  }
}

TEST(ResizeLanczos3, SameSizeIsAnIdenticalCopy) {
  RgbaRaster source(7, 5);
  for (std::size_t i = 0; i < source.data.size(); ++i) source.data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  EXPECT_EQ(resize_lanczos3(source, 7, 5).data, source.data);
}

TEST(ResizeLanczos3, ConstantImageStaysConstant) {
  RgbaRaster source(97, 61);
  for (std::size_t i = 0; i < source.data.size(); i += 4) {
    source.data[i] = 200;
    source.data[i + 1] = 3;
    source.data[i + 2] = 128;
    source.data[i + 3] = 40;
  }
  for (auto [w, h] : {std::pair{13u, 9u}, std::pair{300u, 200u}, std::pair{97u, 1u}, std::pair{1u, 1u}}) {
    const RgbaRaster out = resize_lanczos3(source, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    for (std::size_t i = 0; i < out.data.size(); i += 4) {
      ASSERT_EQ(out.data[i], 200);
      ASSERT_EQ(out.data[i + 1], 3);
      ASSERT_EQ(out.data[i + 2], 128);
      ASSERT_EQ(out.data[i + 3], 40);
    }
  }
}

}  // namespace
}  // namespace veltrano::engine
