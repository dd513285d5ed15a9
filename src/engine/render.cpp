// The render entry and its steps: validate, lay out the canvas, build or take
// over the layers, place them, build or take over the background and the bar
// overlay. What did not change since the previous render is shared with it,
// asset ids included, so the page fetches only what is new.
#include "veltrano/engine/render.hpp"

#include <cmath>
#include <limits>

#include "veltrano/engine/geometry.hpp"
#include "veltrano/engine/text.hpp"

namespace veltrano::engine {
namespace {

// The one message used by every placement failure below: a layer too large for the bar, a corner
// that overflows 32 bits, or a layer that ends up outside the content area.
constexpr const char* placement_error = "内容无法完整放入底栏，请调整大小或底栏高度";

// Gathers every value that decides how the footer layers look. render_core compares it with the
// previous render's copy to choose between shifting the old layers and rebuilding them, so any new
// input to text building must also be recorded here.
TextInputs make_text_inputs(const RenderRequest& request, const model::CanvasLayout& layout, std::uint8_t grey) {
  TextInputs inputs;
  inputs.footer = request.footer;
  inputs.options = request.textOptions;
  inputs.photo_width = request.source->raster->width;
  inputs.photo_height = request.source->raster->height;
  inputs.bar_height = layout.content.height;
  inputs.grey = grey;
  return inputs;
}

BackgroundInputs make_background_inputs(const RenderRequest& request, const model::CanvasLayout& layout) {
  const bool blur = request.frameStyle == model::FrameStyle::blur;
  BackgroundInputs inputs;
  inputs.layout = layout;
  // Zeroing the strength outside the blur style keeps two BackgroundInputs equal when only that
  // unused setting changed, so the background can still be shared. For the same reason dark stays
  // 0 under blur.
  inputs.blur_strength = blur ? request.frameOptions.blurStrength : 0;
  inputs.frameStyle = request.frameStyle;
  inputs.dark = request.palette == model::Palette::dark && !blur ? 1 : 0;
  return inputs;
}

Result<void> place_layer(Layer& layer, const model::Positions& positions, const model::LayoutRect& content) {
  const std::uint32_t width = layer.raster->width;
  const std::uint32_t height = layer.raster->height;
  auto stored = positions.find(layer.field);
  // A field with no stored position keeps its default corner. That corner is still checked against
  // the content area further down.
  if (stored == positions.end()) {
    layer.position = layer.default_position;
  } else {
    // A stored position is a fraction of the free space. A layer larger than the content area
    // would make the unsigned subtraction below wrap, so it fails here instead.
    if (width > content.width || height > content.height) return fail(ErrorKind::TextLayout, placement_error);
    const float free_w = static_cast<float>(content.width - width);
    const float free_h = static_cast<float>(content.height - height);
    // The nearest whole number, halves away from zero, clamped to 0..2^32-1.
    const std::uint64_t x = std::uint64_t{content.x} + saturate_u32(std::round(free_w * stored->second.x));
    const std::uint64_t y = std::uint64_t{content.y} + saturate_u32(std::round(free_h * stored->second.y));
    // The content origin plus a saturated offset can pass 32 bits. Such a corner is rejected
    // rather than truncated.
    if (x > std::numeric_limits<std::uint32_t>::max() || y > std::numeric_limits<std::uint32_t>::max()) {
      return fail(ErrorKind::TextLayout, placement_error);
    }
    layer.position = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  }
  // The edges are computed in 64 bits so that position plus size cannot wrap before the
  // containment test. The test applies to default and stored positions alike.
  const std::uint64_t right = std::uint64_t{layer.position.x} + width;
  const std::uint64_t bottom = std::uint64_t{layer.position.y} + height;
  if (layer.position.x < content.x || layer.position.y < content.y || right > content.right() ||
      bottom > content.bottom()) {
    return fail(ErrorKind::TextLayout, placement_error);
  }
  return {};
}

// The previous render when its background can be shared with this one.
const RenderedPreview* same_background_inputs(const RenderedPreview* previous, const BackgroundInputs& inputs,
                                              const LoadedPhoto& source) {
  if (!previous || !previous->background) return nullptr;
  const auto& background = *previous->background;
  // Sharing needs an existing background built from equal inputs and from the same raster handle
  // as this photo. The handles are compared, not the pixels.
  if (!(background.inputs == inputs) || background.photo_raster != source.raster) return nullptr;
  return previous;
}

// The previous render when its overlay can be shared with this one.
const RenderedPreview* same_preview_inputs(const RenderedPreview* previous, const SharedBackground& background,
                                           const TextInputs& text_inputs, const model::Positions& positions) {
  // Only a background object that was itself shared above can match here. Together with equal text
  // inputs and positions, that means the previous overlay is still correct.
  if (!previous || previous->background != background) return nullptr;
  if (previous->text_inputs != text_inputs || previous->positions != positions) return nullptr;
  return previous;
}

}  // namespace

Result<SharedPreview> render_core(const RenderRequest& request) {
  // Cancellation is checked on entry, after placement and before returning. A superseded request
  // therefore skips the background and overlay work.
  if (auto r = is_superseded(request.cancel); !r) return std::unexpected(r.error());
  if (auto r = validate_positions(request.positions); !r) return std::unexpected(r.error());
  if (auto r = validate_text_options(request.textOptions); !r) return std::unexpected(r.error());

  const LoadedPhoto& source = *request.source;
  auto layout = compute_canvas_layout(source.raster->width, source.raster->height, request.barPercent,
                                      request.jpegQuality, request.frameStyle, request.frameOptions);
  if (!layout) return std::unexpected(layout.error());
  const model::LayoutRect& content = layout->content;

  const std::uint8_t grey = default_text_grey(request.palette);
  TextInputs text_inputs = make_text_inputs(request, *layout, grey);
  const RenderedPreview* previous = request.previous.get();

  std::vector<Layer> layers;
  // Equal text inputs mean the old layers are still valid. They are handed over with both the new
  // and the old content origins to be shifted, not redrawn.
  if (previous && previous->text_inputs == text_inputs) {
    const auto& before = previous->layout.content;
    layers = collect_shifted_layers(previous->layers, {content.x, content.y}, {before.x, before.y});
  } else {
    const TextRegion region{content.x, content.y, content.width, content.height, layout->photo.height};
    const std::vector<Layer> none;
    // The previous layers, or an empty list, are passed even when rebuilding.
    auto built = build_footer_layers(region, request.footer, grey, request.textOptions,
                                     previous ? previous->layers : none);
    if (!built) return std::unexpected(built.error());
    layers = std::move(*built);
  }
  // Every layer is placed again, reused or not, because the positions or the content rectangle may
  // differ from the previous render.
  for (Layer& layer : layers) {
    if (auto r = place_layer(layer, request.positions, content); !r) return std::unexpected(r.error());
  }

  if (auto r = is_superseded(request.cancel); !r) return std::unexpected(r.error());

  const BackgroundInputs background_inputs = make_background_inputs(request, *layout);
  SharedBackground background;
  if (const RenderedPreview* reusable = same_background_inputs(previous, background_inputs, source)) {
    background = reusable->background;
  } else {
    // The previous background is handed to build_background even when it cannot be shared as a
    // whole.
    auto built = build_background(source, background_inputs, previous ? previous->background.get() : nullptr,
                                  request.cancel);
    if (!built) return std::unexpected(built.error());
    background = std::make_shared<const CanvasBackground>(std::move(*built));
  }

  auto result = std::make_shared<RenderedPreview>();
  result->layers = std::move(layers);
  result->text_inputs = std::move(text_inputs);
  result->icc_profile = source.icc_profile;
  result->background = background;
  result->positions = request.positions;
  result->layout = *layout;
  result->assumed_srgb = source.assumed_srgb;

  // The overlay depends on the layers, the background and the layout. Here it is reused only when
  // the background object is the same one and the text inputs and positions are equal.
  if (const RenderedPreview* reusable =
          same_preview_inputs(previous, background, result->text_inputs, result->positions)) {
    result->overlay = reusable->overlay;
  } else {
    auto overlay = render_bar_overlay(result->layers, *background, *layout, request.cancel);
    if (!overlay) return std::unexpected(overlay.error());
    result->overlay = std::move(*overlay);
  }

  if (auto r = is_superseded(request.cancel); !r) return std::unexpected(r.error());
  return SharedPreview(std::move(result));
}

Result<SharedPreview> render_watermark(const RenderRequest& request) {
  // The lambda captures result by reference. Until it assigns render_core's outcome, result holds
  // a Superseded failure.
  Result<SharedPreview> result = fail(ErrorKind::Superseded);
  run_on_render_pool([&] { result = render_core(request); });
  return result;
}

}  // namespace veltrano::engine
