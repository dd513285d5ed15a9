// The blur style's border source: a thumbnail of the photo made once per
// photo, a Gaussian kernel from the blur strength, and a separable blur
// computed only for the thumbnail pixels that the bands sample.
#pragma once

#include <cstdint>
#include <vector>

#include "veltrano/engine/background.hpp"
#include "veltrano/engine/error.hpp"
#include "veltrano/engine/photo.hpp"
#include "veltrano/engine/raster.hpp"
#include "veltrano/engine/work.hpp"
#include "veltrano/model/records.hpp"

namespace veltrano::engine {

struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ThumbnailSize&) const = default;
};

// The long side at most 640; smaller photos keep their size.
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// The photo's stored thumbnail, made and stored first when the slot is empty
// (asking the token before the work).
Result<SharedRgb> obtain_blur_thumbnail(const LoadedPhoto& photo, const CancelToken& token);

struct BlurKernel {
  std::uint32_t radius = 0;
  std::vector<float> weights;  // 2·radius + 1, normalised
};

// For blur strength 1..100.
BlurKernel blur_kernel(std::uint8_t strength);

// One byte per thumbnail pixel, 1 where it is needed.
using ByteMap = std::vector<std::uint8_t>;

// The thumbnail pixels that any band pixel samples through `tables`.
ByteMap blur_mask(std::uint32_t width, std::uint32_t height, const std::vector<model::LayoutRect>& bands,
                  const CoverTables& tables);

// 1 where the mask holds a 1 in the same column within `radius` rows.
ByteMap dilate_blur_mask(const ByteMap& mask, std::uint32_t width, std::uint32_t height,
                         std::uint32_t radius);

// One row of the horizontal pass: 3 floats per pixel into `out`, written only
// where `dilated` is 1.
void blur_row_horizontal(const RgbRaster& thumbnail, const ByteMap& dilated, const BlurKernel& kernel,
                         std::uint32_t y, float* out);

// One row of the vertical pass over the horizontal result, written only where
// `mask` is 1.
void blur_row_vertical(const std::vector<float>& horizontal, std::uint32_t width, std::uint32_t height,
                       const ByteMap& mask, const BlurKernel& kernel, std::uint32_t y, std::uint8_t* out);

// Both passes on the pool; pixels outside `mask` stay 0.
Result<SharedRgb> blur_masked(const RgbRaster& thumbnail, const BlurKernel& kernel, const ByteMap& mask,
                              const CancelToken& token);

}  // namespace veltrano::engine
