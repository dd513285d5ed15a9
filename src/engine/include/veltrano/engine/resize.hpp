// Image resizing: area averaging for reductions (the blur thumbnail) and a
// Lanczos filter of window 3 (the logos).
#pragma once

#include <cstdint>

#include "veltrano/engine/raster.hpp"

namespace veltrano::engine {

// Every output pixel is the average of the source pixels under its area.
RgbRaster reduce_area_average(const RgbRaster& source, std::uint32_t width, std::uint32_t height);

// Each of the four channels filtered independently (straight alpha), rounded
// and clamped to 0..255.
RgbaRaster resize_lanczos3(const RgbaRaster& source, std::uint32_t width, std::uint32_t height);

}  // namespace veltrano::engine
