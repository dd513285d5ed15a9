// Lanczos-3 resizing of RGBA rasters. Separable: each output row is first
// filtered down the columns into one float row, which is then filtered across.
// When shrinking, the kernel is stretched by the reduction factor so that it
// averages over every source pixel it passes; weights of every output pixel
// are normalised to a sum of 1, so flat areas stay flat. The four channels are
// filtered independently (alpha is straight, not premultiplied); results are
// rounded and clamped to 0..255. An unchanged size gives an identical copy.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "veltrano/engine/resize.hpp"
#include "veltrano/engine/work.hpp"

namespace veltrano::engine {
namespace {

constexpr double window = 3.0;

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= window) return 0.0;
  const double px = std::numbers::pi * x;
  return window * std::sin(px) * std::sin(px / window) / (px * px);
}

// The source pixels one output pixel reads on one axis, and their weights.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> axis_taps(std::uint32_t source, std::uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  const double stretch = std::max(ratio, 1.0);
  const double support = window * stretch;
  std::vector<Taps> taps(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    // Pixel centres: output i sits at (i + 0.5)·ratio in source coordinates.
    const double centre = (i + 0.5) * ratio;
    const auto first = static_cast<std::uint32_t>(std::clamp(std::floor(centre - support), 0.0, source - 1.0));
    const auto last = static_cast<std::uint32_t>(std::clamp(std::ceil(centre + support), first + 1.0, double(source)));
    std::vector<double> raw;
    double sum = 0;
    for (std::uint32_t j = first; j < last; ++j) {
      raw.push_back(lanczos3((j + 0.5 - centre) / stretch));
      sum += raw.back();
    }
    taps[i].first = first;
    for (double w : raw) taps[i].weights.push_back(static_cast<float>(sum != 0 ? w / sum : 0));
  }
  return taps;
}

}  // namespace

RgbaRaster resize_lanczos3(const RgbaRaster& source, std::uint32_t width, std::uint32_t height) {
  if (width == source.width && height == source.height) return source;
  RgbaRaster out(width, height);
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0) return out;

  const std::vector<Taps> columns = axis_taps(source.width, width);
  const std::vector<Taps> rows = axis_taps(source.height, height);
  const std::size_t stride = source.stride();

  // Runs on the render pool; the resize itself cannot be superseded.
  (void)parallel_rows(height, CancelToken{}, [&](std::uint32_t y) -> Result<void> {
    std::vector<float> line(stride, 0.0f);
    const Taps& down = rows[y];
    for (std::size_t k = 0; k < down.weights.size(); ++k) {
      const float w = down.weights[k];
      const std::uint8_t* src = source.row(down.first + static_cast<std::uint32_t>(k));
      for (std::size_t i = 0; i < stride; ++i) line[i] += w * src[i];
    }
    std::uint8_t* dst = out.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& across = columns[x];
      float acc[4] = {0, 0, 0, 0};
      const float* p = line.data() + std::size_t{across.first} * 4;
      for (float w : across.weights) {
        for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
        p += 4;
      }
      for (int c = 0; c < 4; ++c) dst[std::size_t{x} * 4 + c] = round_to_byte(acc[c]);
    }
    return {};
  });
  return out;
}

}  // namespace veltrano::engine
