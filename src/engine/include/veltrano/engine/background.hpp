// The background of the finished image: the pieces that cover everything that
// is not plain photo, their preview-scale raster and the bar overlay.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "veltrano/engine/error.hpp"
#include "veltrano/engine/layer.hpp"
#include "veltrano/engine/photo.hpp"
#include "veltrano/engine/raster.hpp"
#include "veltrano/engine/work.hpp"
#include "veltrano/model/records.hpp"

namespace veltrano::engine {

// The defaulted == compares all four fields, so two inputs match only when layout, blur strength,
// style and the dark flag all agree.
struct BackgroundInputs {
  model::CanvasLayout layout;
  std::uint8_t blur_strength = 0;  // 0 outside the blur style
  model::FrameStyle frameStyle = model::FrameStyle::bar;
  std::uint8_t dark = 0;  // 1: dark palette and not the blur style
  bool operator==(const BackgroundInputs&) const = default;
};

struct CanvasPiece {
  model::LayoutRect rect;
  // Each piece holds exactly one of the two: a single plain colour, or a shared RGB raster.
  std::variant<model::Rgb, SharedRgb> fill;
};

struct PhotoRegionSums {
  // Each entry is three 32-bit channel totals, stored row after row with x varying fastest.
  std::vector<std::array<std::uint32_t, 3>> sums;  // index x + pw·y
  model::LayoutRect photo_rect;
  std::uint32_t preview_width = 0;
  std::uint32_t preview_height = 0;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
};

// Everything held by shared pointer can be handed on to several owners without copying pixels or
// PNG bytes.
struct CanvasBackground {
  std::vector<CanvasPiece> pieces;
  SharedRgb preview_raster;
  BackgroundInputs inputs;
  SharedRgb photo_raster;
  std::shared_ptr<const PhotoRegionSums> sums;
  SharedBytes png;
  std::uint64_t id = 0;
};

using SharedBackground = std::shared_ptr<const CanvasBackground>;

// The rectangle is in preview pixels, not canvas pixels, so it must be scaled before use at full
// size.
struct Overlay {
  SharedRgb raster;
  model::LayoutRect rect;  // in preview pixels
  SharedBytes png;
  std::uint64_t id = 0;
};

using SharedOverlay = std::shared_ptr<const Overlay>;

// Preview size of a canvas: the long side at most 1600.
struct PreviewSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
PreviewSize preview_size(std::uint32_t canvas_width, std::uint32_t canvas_height);

// previous is taken by pointer, so null is a valid argument. Failures, cancellation included, come
// back through Result as an EngineError.
Result<CanvasBackground> build_background(const LoadedPhoto& photo, const BackgroundInputs& inputs,
                                          const CanvasBackground* previous, const CancelToken& token);

std::vector<model::LayoutRect> frame_bands(const model::CanvasLayout& layout);

struct SampleEntry {
  std::uint32_t i0 = 0;
  std::uint32_t i1 = 0;
  float frac = 0;
};
using SamplingTable = std::vector<SampleEntry>;

SamplingTable bilinear_table(std::uint32_t source, std::uint32_t scaled, std::uint32_t offset,
                             std::uint32_t count);

// One table per axis, columns then rows, each of the SamplingTable form bilinear_table produces.
struct CoverTables {
  SamplingTable columns;
  SamplingTable rows;
};
CoverTables cover_scale_tables(std::uint32_t source_width, std::uint32_t source_height,
                               std::uint32_t canvas_width, std::uint32_t canvas_height);

struct BackgroundPreview {
  SharedRgb raster;
  std::shared_ptr<const PhotoRegionSums> sums;
  SharedBytes png;
  std::uint64_t id = 0;
};
// Returns the same four preview items a CanvasBackground keeps, namely raster, sums, PNG bytes and
// id, taking previous by pointer as build_background does.
Result<BackgroundPreview> render_background_preview(const std::vector<CanvasPiece>& pieces,
                                                    const LoadedPhoto& photo,
                                                    const model::CanvasLayout& layout,
                                                    const CanvasBackground* previous,
                                                    const CancelToken& token);

// No overlay (a null pointer) when the render has no layers.
Result<SharedOverlay> render_bar_overlay(const std::vector<Layer>& layers, const CanvasBackground& background,
                                         const model::CanvasLayout& layout, const CancelToken& token);

}  // namespace veltrano::engine
