// The finished image's geometry: bar height, margins and canvas size from the
// photo size and the settings, with the size limits, the shadow's room and the
// corner radius. Percentages are exact integer ceilings of the photo's shorter
// side; only the corner radius is a (32-bit float) fraction.
#include <algorithm>
#include <cstdint>

#include "veltrano/engine/geometry.hpp"

namespace veltrano::engine {
namespace {

constexpr std::uint32_t max_side = 20000;
constexpr std::uint64_t max_input_pixels = 80'000'000;
constexpr std::uint64_t max_canvas_pixels = 100'000'000;

bool canvas_too_large(std::uint64_t width, std::uint64_t height) {
  return width > max_side || height > max_side || width * height > max_canvas_pixels;
}

}  // namespace

// Checks run in a fixed order: bar percent (1..50) and JPEG quality (1..100) first, then the
// photo's own size, then photo plus bar, then the full canvas. For a 6000 × 4000 photo at
// barPercent 10, shorter is 4000 and the bar is the ceiling of 10 % of it, 400, so the bar-only
// check sees 6000 × 4400.
Result<CanvasGeometry> canvas_geometry(std::uint32_t width, std::uint32_t height, std::uint8_t barPercent,
                                       std::uint8_t jpegQuality, model::FrameStyle frameStyle,
                                       const model::FrameOptions& frame) {
  // Quality is only range-checked here and is not used by the geometry itself.
  if (barPercent < 1 || barPercent > 50 || jpegQuality < 1 || jpegQuality > 100) {
    return fail(ErrorKind::BadBarOrQuality);
  }
  if (width < 1 || width > max_side || height < 1 || height > max_side) return fail(ErrorKind::TooLarge);
  // Widened to 64 bits so 20000 × 20000 cannot wrap before it is compared with 80 million.
  if (std::uint64_t{width} * height > max_input_pixels) return fail(ErrorKind::TooLarge);

  const std::uint32_t shorter = std::min(width, height);
  const std::uint32_t bar = ceil_percent(shorter, barPercent);
  // Fails early on the bar alone, before any margin is worked out.
  if (canvas_too_large(width, std::uint64_t{height} + bar)) return fail(ErrorKind::TooLarge);

  std::uint32_t left = 0, right = 0, top = 0;
  // There is no bottom margin: the bar is the bottom edge, and the bar style leaves all three
  // margins at 0.
  switch (frameStyle) {
    case model::FrameStyle::bar:
      break;
    case model::FrameStyle::frame:
      left = ceil_percent(shorter, frame.leftPercent);
      right = ceil_percent(shorter, frame.rightPercent);
      top = ceil_percent(shorter, frame.topPercent);
      break;
    case model::FrameStyle::blur:
      // The blur style uses one percentage for the left, right and top margins alike.
      left = right = top = ceil_percent(shorter, frame.blurMarginPercent);
      break;
  }
  // The sums are 64-bit so that margins cannot wrap, and canvas_too_large bounds each side to
  // 20000, which makes the 32-bit casts below lossless.
  const std::uint64_t canvas_width = std::uint64_t{width} + left + right;
  const std::uint64_t canvas_height = std::uint64_t{height} + bar + top;
  if (canvas_too_large(canvas_width, canvas_height)) return fail(ErrorKind::TooLarge);

  return CanvasGeometry{bar, static_cast<std::uint32_t>(canvas_width), static_cast<std::uint32_t>(canvas_height),
                        left, top};
}

Result<model::CanvasLayout> compute_canvas_layout(std::uint32_t width, std::uint32_t height,
                                                  std::uint8_t barPercent, std::uint8_t jpegQuality,
                                                  model::FrameStyle frameStyle,
                                                  const model::FrameOptions& frame) {
  // Frame options are validated even for the bar style, before any geometry is computed.
  if (auto valid = validate_frame_options(frame); !valid) return std::unexpected(valid.error());
  auto geometry = canvas_geometry(width, height, barPercent, jpegQuality, frameStyle, frame);
  if (!geometry) return std::unexpected(geometry.error());
  const auto& g = *geometry;

  const std::uint32_t shorter = std::min(width, height);
  const bool framed = frameStyle != model::FrameStyle::bar;
  // A shadow needs a framed style, the shadow flag and a non-zero opacity; otherwise its extent is
  // 0.
  const std::uint32_t shadow =
      framed && frame.shadow && frame.shadowOpacity > 0 ? ceil_percent(shorter, frame.shadowSizePercent) : 0;
  if (shadow > 0) {
    // CanvasGeometry has no right margin, so it is recovered as canvas width minus photo width
    // minus left.
    const std::uint32_t right = g.canvas_width - width - g.left;
    // The shadow must fit on all four sides, and the bar stands in for the bottom margin.
    if (g.left < shadow || g.top < shadow || right < shadow || g.bar_height < shadow) {
      return fail(ErrorKind::InvalidFrame, "边距不足以容纳阴影，请增加边距或减小阴影大小");
    }
  }

  model::CanvasLayout layout;
  layout.width = g.canvas_width;
  layout.height = g.canvas_height;
  layout.photo = {g.left, g.top, width, height};
  // The footer spans the whole canvas width below the photo, while the content rectangle covers
  // only the photo's columns of that bar.
  layout.footer = {0, g.top + height, g.canvas_width, g.bar_height};
  layout.content = {g.left, g.top + height, width, g.bar_height};
  layout.cornerRadius =
      framed ? static_cast<float>(frame.cornerPercent) * static_cast<float>(shorter) / 100.0f : 0.0f;
  layout.shadowExtent = shadow;
  // Opacity is forced to 0 whenever there is no shadow extent, so the two fields always agree.
  layout.shadowOpacity = shadow > 0 ? frame.shadowOpacity : 0;
  return layout;
}

}  // namespace veltrano::engine
