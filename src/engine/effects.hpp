// Per-pixel effects of the background pieces: the sampled background, the
// drop shadow around the rounded photo rectangle and the photo blended in by
// that rectangle's coverage.
#pragma once

#include <cstdint>

#include "veltrano/engine/background.hpp"
#include "veltrano/engine/raster.hpp"
#include "veltrano/model/records.hpp"

namespace veltrano::engine {

// What every row of every piece of one background reads.
struct CanvasRowInputs {
  model::CanvasLayout layout;
  const RgbRaster* source = nullptr;    // null: the plain colour
  const CoverTables* tables = nullptr;  // the source's sampling tables
  model::Rgb plain{};
  const RgbRaster* photo = nullptr;
};

// Writes `width` RGB pixels of canvas row `y` from column `x` into `out`.
void compose_canvas_row(const CanvasRowInputs& inputs, std::uint32_t y, std::uint32_t x, std::uint32_t width,
                        std::uint8_t* out);

}  // namespace veltrano::engine
