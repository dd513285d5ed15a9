// Area-averaging reduction: every output pixel is the exact average of the
// source pixels under its area, edge pixels weighted by the part of them it
// covers. All weights are whole numbers (positions scaled by both sizes), so
// the result is exact up to one final rounding, halves up. An unchanged size
// gives an identical copy.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "veltrano/engine/resize.hpp"
#include "veltrano/engine/work.hpp"

namespace veltrano::engine {
namespace {

// Output pixel k covers [k·n, (k+1)·n) and source pixel i covers [i·m, (i+1)·m)
// on an axis of n source and m output pixels; the weights of one output pixel
// add up to n.
struct AxisSpan {
  std::uint32_t first = 0;
  std::vector<std::uint32_t> weights;
};

std::vector<AxisSpan> axis_spans(std::uint32_t n, std::uint32_t m) {
  std::vector<AxisSpan> spans(m);
  for (std::uint32_t k = 0; k < m; ++k) {
    const std::uint64_t lo = std::uint64_t{k} * n;
    const std::uint64_t hi = lo + n;
    const auto first = static_cast<std::uint32_t>(lo / m);
    const auto last = static_cast<std::uint32_t>((hi + m - 1) / m);  // exclusive
    spans[k].first = first;
    for (std::uint32_t i = first; i < last; ++i) {
      const std::uint64_t from = std::max<std::uint64_t>(std::uint64_t{i} * m, lo);
      const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{i + 1} * m, hi);
      spans[k].weights.push_back(static_cast<std::uint32_t>(to - from));
    }
  }
  return spans;
}

}  // namespace

RgbRaster reduce_area_average(const RgbRaster& source, std::uint32_t width, std::uint32_t height) {
  if (width == source.width && height == source.height) return source;
  RgbRaster out(width, height);
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0) return out;

  const std::vector<AxisSpan> columns = axis_spans(source.width, width);
  const std::vector<AxisSpan> rows = axis_spans(source.height, height);
  const std::uint64_t total = std::uint64_t{source.width} * source.height;

  // Runs on the render pool; the reduction itself cannot be superseded.
  (void)parallel_rows(height, CancelToken{}, [&](std::uint32_t y) -> Result<void> {
    std::vector<std::uint64_t> sums(std::size_t{width} * 3, 0);
    const AxisSpan& row_span = rows[y];
    for (std::size_t j = 0; j < row_span.weights.size(); ++j) {
      const std::uint64_t wy = row_span.weights[j];
      const std::uint8_t* src = source.row(row_span.first + static_cast<std::uint32_t>(j));
      for (std::uint32_t x = 0; x < width; ++x) {
        const AxisSpan& col_span = columns[x];
        std::uint64_t r = 0, g = 0, b = 0;
        const std::uint8_t* p = src + std::size_t{col_span.first} * 3;
        for (std::uint32_t wx : col_span.weights) {
          r += std::uint64_t{wx} * p[0];
          g += std::uint64_t{wx} * p[1];
          b += std::uint64_t{wx} * p[2];
          p += 3;
        }
        sums[x * 3 + 0] += wy * r;
        sums[x * 3 + 1] += wy * g;
        sums[x * 3 + 2] += wy * b;
      }
    }
    std::uint8_t* dst = out.row(y);
    for (std::size_t i = 0; i < sums.size(); ++i) {
      dst[i] = static_cast<std::uint8_t>((sums[i] + total / 2) / total);
    }
    return {};
  });
  return out;
}

}  // namespace veltrano::engine
