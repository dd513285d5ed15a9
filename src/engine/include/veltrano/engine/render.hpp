// The render entry: one render of a photo with a set of settings, run on the
// worker pool, reusing what did not change since the previous render.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "veltrano/engine/background.hpp"
#include "veltrano/engine/error.hpp"
#include "veltrano/engine/layer.hpp"
#include "veltrano/engine/photo.hpp"
#include "veltrano/engine/work.hpp"
#include "veltrano/model/records.hpp"

namespace veltrano::engine {

struct TextInputs {
  model::FooterText footer;
  model::TextOptions options;
  std::uint32_t photo_width = 0;
  std::uint32_t photo_height = 0;
  std::uint32_t bar_height = 0;
  std::uint8_t grey = 32;
  bool operator==(const TextInputs&) const = default;
};

struct RenderedPreview {
  std::vector<Layer> layers;
  TextInputs text_inputs;
  Bytes icc_profile;
  SharedBackground background;
  model::Positions positions;
  SharedOverlay overlay;  // null: no overlay
  model::CanvasLayout layout;
  bool assumed_srgb = false;
};

using SharedPreview = std::shared_ptr<const RenderedPreview>;

struct RenderRequest {
  SharedPhoto source;
  std::uint8_t barPercent = 0;
  std::uint8_t jpegQuality = 0;
  model::FooterText footer;
  model::Positions positions;
  model::FrameStyle frameStyle = model::FrameStyle::bar;
  model::Palette palette = model::Palette::light;
  model::FrameOptions frameOptions;
  model::TextOptions textOptions;
  SharedPreview previous;
  CancelToken cancel;
};

// Default text grey of a palette.
constexpr std::uint8_t default_text_grey(model::Palette palette) {
  return palette == model::Palette::dark ? 245 : 32;
}

Result<SharedPreview> render_watermark(const RenderRequest& request);
Result<SharedPreview> render_core(const RenderRequest& request);

}  // namespace veltrano::engine
