// Whether a set of render settings may be rendered, and the geometry of the
// finished image. The first failing rule wins; nothing is clamped.
#pragma once

#include <cstdint>
#include <string_view>

#include "veltrano/engine/error.hpp"
#include "veltrano/model/records.hpp"

namespace veltrano::engine {

// At most 512 scalar values and no control character: the rule for every
// footer, copyright and custom text.
bool within_limits(std::string_view text);

Result<void> validate_text_options(const model::TextOptions& options);
Result<void> validate_positions(const model::Positions& positions);
Result<void> validate_frame_options(const model::FrameOptions& options);

struct CanvasGeometry {
  std::uint32_t bar_height = 0;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  bool operator==(const CanvasGeometry&) const = default;
};

Result<CanvasGeometry> canvas_geometry(std::uint32_t width, std::uint32_t height, std::uint8_t barPercent,
                                       std::uint8_t jpegQuality, model::FrameStyle frameStyle,
                                       const model::FrameOptions& frameOptions);

Result<model::CanvasLayout> compute_canvas_layout(std::uint32_t width, std::uint32_t height,
                                                  std::uint8_t barPercent, std::uint8_t jpegQuality,
                                                  model::FrameStyle frameStyle,
                                                  const model::FrameOptions& frameOptions);

// ceil(side × percent / 100), exactly, in integers.
constexpr std::uint32_t ceil_percent(std::uint32_t side, std::uint32_t percent) {
  std::uint64_t product = std::uint64_t{side} * percent;
  return static_cast<std::uint32_t>(product / 100 + (product % 100 != 0 ? 1 : 0));
}

// Float to unsigned 32-bit, the fraction dropped, saturating to 0..4294967295; NaN gives 0.
constexpr std::uint32_t saturate_u32(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(value);
}

}  // namespace veltrano::engine
