// The blurred border source of the blur style. The thumbnail (long side at
// most 640) is made once per photo and kept in the photo's slot, so every
// later render of that photo starts from it. The separable Gaussian blur is
// computed only where it is sampled: the vertical pass for the mask of
// sampled pixels, the horizontal pass for that mask grown by the kernel
// radius; inside the mask the result equals the full blur with clamp-to-edge
// borders. Every row asks the cancel token.
#include "blur.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "pixel_buffer.hpp"
#include "veltrano/engine/resize.hpp"

namespace veltrano::engine {
namespace {

constexpr std::uint32_t thumbnail_long_side = 640;

std::uint32_t clamp_index(std::int64_t i, std::uint32_t size) {
  if (i < 0) return 0;
  if (i >= static_cast<std::int64_t>(size)) return size - 1;
  return static_cast<std::uint32_t>(i);
}

}  // namespace

ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t d = std::max({width, height, thumbnail_long_side});
  return {std::max(1u, width * thumbnail_long_side / d), std::max(1u, height * thumbnail_long_side / d)};
}

Result<SharedRgb> obtain_blur_thumbnail(const LoadedPhoto& photo, const CancelToken& token) {
  if (SharedRgb stored = photo.blur_thumbnail.get()) return stored;
  if (auto r = is_superseded(token); !r) return std::unexpected(r.error());
  const ThumbnailSize size = thumbnail_size(photo.raster->width, photo.raster->height);
  auto made = std::make_shared<const RgbRaster>(reduce_area_average(*photo.raster, size.width, size.height));
  // A concurrent render may have stored its thumbnail first; that one stays.
  return photo.blur_thumbnail.fill(std::move(made));
}

BlurKernel blur_kernel(std::uint8_t strength) {
  const float sigma = static_cast<float>(strength) * 0.32f;
  float k = ((sigma - 0.8f) / 0.3f + 1.0f) * 2.0f + 1.0f;
  if (k < 3.0f) k = 3.0f;
  const auto n = static_cast<std::uint32_t>(k);
  BlurKernel kernel;
  kernel.radius = n / 2;
  const std::uint32_t size = 2 * kernel.radius + 1;
  kernel.weights.resize(size);
  float sum = 0.0f;
  for (std::uint32_t i = 0; i < size; ++i) {
    const float x = static_cast<float>(static_cast<std::int32_t>(i) - static_cast<std::int32_t>(kernel.radius)) / sigma;
    kernel.weights[i] = std::exp(-0.5f * (x * x));
    sum += kernel.weights[i];
  }
  for (float& w : kernel.weights) w /= sum;
  return kernel;
}

ByteMap blur_mask(std::uint32_t width, std::uint32_t height, const std::vector<model::LayoutRect>& bands,
                  const CoverTables& tables) {
  ByteMap mask(std::size_t{width} * height, 0);
  for (const model::LayoutRect& band : bands) {
    // Sampling indexes never decrease along an axis, so the first and last
    // entries of the band bound all it samples.
    const std::uint32_t x0 = tables.columns[band.x].i0;
    const std::uint32_t x1 = tables.columns[band.right() - 1].i1;
    const std::uint32_t y0 = tables.rows[band.y].i0;
    const std::uint32_t y1 = tables.rows[band.bottom() - 1].i1;
    for (std::uint32_t y = y0; y <= y1; ++y) {
      std::fill(mask.begin() + std::size_t{y} * width + x0, mask.begin() + std::size_t{y} * width + x1 + 1, 1);
    }
  }
  return mask;
}

ByteMap dilate_blur_mask(const ByteMap& mask, std::uint32_t width, std::uint32_t height,
                         std::uint32_t radius) {
  // Running counts per column: prefix[y·width + x] counts the 1s above row y.
  std::vector<std::uint32_t> prefix((std::size_t{height} + 1) * width, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      prefix[i + width] = prefix[i] + mask[i];
    }
  }
  ByteMap dilated(mask.size(), 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t lo = y >= radius ? y - radius : 0;
    const std::uint32_t hi = std::min(y + radius, height - 1);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t count = prefix[(std::size_t{hi} + 1) * width + x] - prefix[std::size_t{lo} * width + x];
      dilated[std::size_t{y} * width + x] = count > 0 ? 1 : 0;
    }
  }
  return dilated;
}

void blur_row_horizontal(const RgbRaster& thumbnail, const ByteMap& dilated, const BlurKernel& kernel,
                         std::uint32_t y, float* out) {
  const std::uint32_t width = thumbnail.width;
  const std::uint8_t* row = thumbnail.row(y);
  const auto r = static_cast<std::int64_t>(kernel.radius);
  for (std::uint32_t x = 0; x < width; ++x) {
    if (!dilated[std::size_t{y} * width + x]) continue;
    float acc[3] = {0.0f, 0.0f, 0.0f};
    for (std::size_t k = 0; k < kernel.weights.size(); ++k) {
      const std::uint8_t* p = row + std::size_t{clamp_index(std::int64_t{x} + static_cast<std::int64_t>(k) - r, width)} * 3;
      for (int c = 0; c < 3; ++c) acc[c] += static_cast<float>(p[c]) * kernel.weights[k];
    }
    for (int c = 0; c < 3; ++c) out[std::size_t{x} * 3 + c] = acc[c];
  }
}

void blur_row_vertical(const std::vector<float>& horizontal, std::uint32_t width, std::uint32_t height,
                       const ByteMap& mask, const BlurKernel& kernel, std::uint32_t y, std::uint8_t* out) {
  const auto r = static_cast<std::int64_t>(kernel.radius);
  for (std::uint32_t x = 0; x < width; ++x) {
    if (!mask[std::size_t{y} * width + x]) continue;
    float acc[3] = {0.0f, 0.0f, 0.0f};
    for (std::size_t k = 0; k < kernel.weights.size(); ++k) {
      const std::uint32_t sy = clamp_index(std::int64_t{y} + static_cast<std::int64_t>(k) - r, height);
      const float* p = horizontal.data() + (std::size_t{sy} * width + x) * 3;
      for (int c = 0; c < 3; ++c) acc[c] += p[c] * kernel.weights[k];
    }
    for (int c = 0; c < 3; ++c) out[std::size_t{x} * 3 + c] = round_to_byte(acc[c]);
  }
}

Result<SharedRgb> blur_masked(const RgbRaster& thumbnail, const BlurKernel& kernel, const ByteMap& mask,
                              const CancelToken& token) {
  const std::uint32_t width = thumbnail.width;
  const std::uint32_t height = thumbnail.height;
  const ByteMap dilated = dilate_blur_mask(mask, width, height, kernel.radius);

  if (auto r = is_superseded(token); !r) return std::unexpected(r.error());
  std::vector<float> horizontal;
  resize_fresh(horizontal, std::size_t{width} * height * 3);
  auto passed = parallel_rows(height, token, [&](std::uint32_t y) -> Result<void> {
    blur_row_horizontal(thumbnail, dilated, kernel, y, horizontal.data() + std::size_t{y} * width * 3);
    return {};
  });
  if (!passed) return std::unexpected(passed.error());

  if (auto r = is_superseded(token); !r) return std::unexpected(r.error());
  auto blurred = std::make_shared<RgbRaster>(fresh_raster<RGB8>(width, height));
  passed = parallel_rows(height, token, [&](std::uint32_t y) -> Result<void> {
    blur_row_vertical(horizontal, width, height, mask, kernel, y, blurred->row(y));
    return {};
  });
  if (!passed) return std::unexpected(passed.error());
  return SharedRgb(std::move(blurred));
}

}  // namespace veltrano::engine
