// Internal steps of the background and preview rasters.
#pragma once

#include <cstdint>

#include "veltrano/engine/background.hpp"
#include "effects.hpp"

namespace veltrano::engine {

// (16, 16, 16) for the dark flag, else white.
model::Rgb plain_colour(const BackgroundInputs& inputs);

// One band: a plain piece when there is no source, no corner and no shadow,
// else a raster computed row by row.
Result<CanvasPiece> render_canvas_piece(const model::LayoutRect& band, const CanvasRowInputs& inputs,
                                        const CancelToken& token);

// The canvas rectangle that preview pixel (x, y) averages.
model::LayoutRect preview_box(std::uint32_t canvas_width, std::uint32_t canvas_height, PreviewSize preview,
                              std::uint32_t x, std::uint32_t y);

}  // namespace veltrano::engine
