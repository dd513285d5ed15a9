// Text and logo layers: an RGBA raster with its place on the canvas and the
// asset id by which the page caches it; the blend rule; PNG encoding of layers
// and preview rasters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltrano/engine/error.hpp"
#include "veltrano/engine/raster.hpp"
#include "veltrano/engine/slot.hpp"
#include "veltrano/model/records.hpp"

namespace veltrano::engine {

struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Offset {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Offset&) const = default;
};

using PngSlot = OnceSlot<Bytes>;

// Where a render's text and logo layers go: the canvas layout's content
// rectangle (under the photo, the bar's height) and the photo's height.
struct TextRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t photo_height = 0;

  // The photo's shorter side.
  std::uint32_t shorter_side() const { return width < photo_height ? width : photo_height; }
};

// The margin around and between the text columns and left of the logo:
// ceil(0.025 × the photo's shorter side).
std::uint32_t text_margin(const TextRegion& region);

// Copying a Layer shares its raster and its PNG slot and keeps its id.
struct Layer {
  std::string key;
  SharedRgba raster;
  std::shared_ptr<PngSlot> png;
  std::uint64_t id = 0;
  Offset origin_offset;
  Point position;
  Point default_position;
  model::LayerField field = model::LayerField::title;

  model::LayoutRect rect() const { return {position.x, position.y, raster->width, raster->height}; }
};

// Takes the next asset id (the first of the process is 1).
std::uint64_t next_asset_id();

Layer new_layer(model::LayerField field, std::uint32_t x, std::uint32_t y, RgbaRaster raster,
                std::string key);

Result<SharedBytes> encode_layer_png(const Layer& layer);

struct EncodedRaster {
  SharedBytes png;
  std::uint64_t id = 0;
};
Result<EncodedRaster> encode_rgb_png(const RgbRaster& raster);

// floor((s·a + d·(255 − a) + 127) / 255)
constexpr std::uint8_t blend_channel(std::uint8_t s, std::uint8_t a, std::uint8_t d) {
  return static_cast<std::uint8_t>((unsigned{s} * a + unsigned{d} * (255u - a) + 127u) / 255u);
}

void blend_layer_onto(RgbRaster& canvas, const Layer& layer);

// The same for canvas row `y` alone, given as its pixels (nothing when the
// layer misses that row), so that rows can be drawn apart and in parallel.
void blend_layer_row_onto(std::uint8_t* canvas_row, const Layer& layer, std::uint32_t y);

// The first previous layer of that field whose key equals `key` byte for byte.
const Layer* find_cached_text_item(const std::vector<Layer>& previous, model::LayerField field,
                                   std::string_view key);

std::vector<Layer> collect_shifted_layers(const std::vector<Layer>& previous, Point new_content_origin,
                                          Point previous_content_origin);

}  // namespace veltrano::engine
