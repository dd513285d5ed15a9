// The footer's text layers, laid out with the embedded font.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrano/engine/error.hpp"
#include "veltrano/engine/layer.hpp"
#include "veltrano/model/records.hpp"

namespace veltrano::engine {

// The text layers in item order, then the logo layer, each at its default place.
Result<std::vector<Layer>> build_footer_layers(const TextRegion& region, const model::FooterText& footer,
                                               std::uint8_t grey, const model::TextOptions& options,
                                               const std::vector<Layer>& previous);

EngineError text_overflow_error();

// One text to show: the six footer strings (always, at indices 0 to 5), the
// custom texts in field order, then the copyright line when it is enabled.
struct FooterItem {
  model::LayerField field = model::LayerField::title;
  std::string text;
};

std::vector<FooterItem> collect_footer_items(const model::FooterText& footer,
                                             const model::TextOptions& options);

// Fits, places and rasterises the items in two columns right of `reserved`
// pixels, with the calling thread's font system; the logo layer, if any, comes last.
Result<std::vector<Layer>> layout_footer_text(const std::vector<FooterItem>& items, model::Rgb color,
                                              const TextRegion& region, std::uint32_t reserved,
                                              const model::TextOptions& options,
                                              const std::vector<Layer>& previous,
                                              std::optional<Layer> logo);

// size/colW/height/[r, g, b]/text, the floats in their shortest form with a fractional part.
std::string text_reuse_key(float size, std::uint32_t colW, float height, model::Rgb color,
                           std::string_view text);

// The smallest rectangle holding every covered pixel, max exclusive.
struct InkBox {
  std::int32_t minX = INT32_MAX;
  std::int32_t minY = INT32_MAX;
  std::int32_t maxX = INT32_MIN;
  std::int32_t maxY = INT32_MIN;
  bool empty() const { return minX > maxX; }
};

// Paints one reported rectangle of coverage `a` into the item's raster, whose
// top-left is `ink_origin` in text coordinates: alpha accumulates as
// a + floor((A·(255 − a) + 127) / 255), the colour is always the text colour.
void blend_glyph_pixel(RgbaRaster& raster, Offset ink_origin, model::Rgb color, std::int32_t x,
                       std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t a);

}  // namespace veltrano::engine
