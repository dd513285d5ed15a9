// Layers and asset ids: making a layer, its PNG encoding (at most once per
// slot in the ordinary case, first stored bytes win), the PNG of preview
// rasters with a fresh id taken only after encoding succeeded, the integer
// blend onto the canvas, the margin the text and logo layers keep, and
// finding or taking over the previous render's layers.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "veltrano/engine/codec.hpp"
#include "veltrano/engine/geometry.hpp"
#include "veltrano/engine/layer.hpp"

namespace veltrano::engine {
namespace {

// One id per made layer or encoded preview raster; never reset.
std::atomic<std::uint64_t> asset_id_counter{1};

// Moves every layer's default place by the change of the content origin, in
// wrapping unsigned arithmetic: the result lies inside the new content again.
void shift_reused_layers(std::vector<Layer>& layers, std::uint32_t dx, std::uint32_t dy) {
  for (Layer& layer : layers) {
    layer.default_position.x += dx;
    layer.default_position.y += dy;
  }
}

}  // namespace

std::uint32_t text_margin(const TextRegion& region) {
  return saturate_u32(std::ceil(0.025f * static_cast<float>(region.shorter_side())));
}

std::uint64_t next_asset_id() { return asset_id_counter.fetch_add(1, std::memory_order_relaxed); }

Layer new_layer(model::LayerField field, std::uint32_t x, std::uint32_t y, RgbaRaster raster,
                std::string key) {
  Layer layer;
  layer.key = std::move(key);
  layer.raster = std::make_shared<const RgbaRaster>(std::move(raster));
  layer.png = std::make_shared<PngSlot>();
  layer.id = next_asset_id();
  layer.position = {x, y};
  layer.default_position = {x, y};
  layer.field = field;
  return layer;
}

Result<SharedBytes> encode_layer_png(const Layer& layer) {
  if (layer.png) {
    if (SharedBytes stored = layer.png->get()) return stored;
  }
  const RgbaRaster& raster = *layer.raster;
  auto encoded = encode_png_memory(raster.data.data(), raster.width, raster.height, 4);
  if (!encoded) return fail(ErrorKind::Image, std::move(encoded.error()));
  auto bytes = std::make_shared<const Bytes>(std::move(*encoded));
  // A concurrent first call may have stored its bytes meanwhile; those stay.
  if (layer.png) layer.png->fill(bytes);
  return bytes;
}

Result<EncodedRaster> encode_rgb_png(const RgbRaster& raster) {
  auto encoded = encode_png_memory(raster.data.data(), raster.width, raster.height, 3);
  if (!encoded) return fail(ErrorKind::Image, std::move(encoded.error()));
  return EncodedRaster{std::make_shared<const Bytes>(std::move(*encoded)), next_asset_id()};
}

void blend_layer_row_onto(std::uint8_t* canvas_row, const Layer& layer, std::uint32_t y) {
  const RgbaRaster& raster = *layer.raster;
  if (y < layer.position.y || y - layer.position.y >= raster.height) return;
  const std::uint8_t* src = raster.row(y - layer.position.y);
  std::uint8_t* dst = canvas_row + std::size_t{layer.position.x} * 3;
  for (std::uint32_t i = 0; i < raster.width; ++i, src += 4, dst += 3) {
    dst[0] = blend_channel(src[0], src[3], dst[0]);
    dst[1] = blend_channel(src[1], src[3], dst[1]);
    dst[2] = blend_channel(src[2], src[3], dst[2]);
  }
}

void blend_layer_onto(RgbRaster& canvas, const Layer& layer) {
  for (std::uint32_t j = 0; j < layer.raster->height; ++j) {
    blend_layer_row_onto(canvas.row(layer.position.y + j), layer, layer.position.y + j);
  }
}

const Layer* find_cached_text_item(const std::vector<Layer>& previous, model::LayerField field,
                                   std::string_view key) {
  auto found = std::find_if(previous.begin(), previous.end(),
                            [&](const Layer& layer) { return layer.field == field && layer.key == key; });
  return found == previous.end() ? nullptr : &*found;
}

std::vector<Layer> collect_shifted_layers(const std::vector<Layer>& previous, Point new_content_origin,
                                          Point previous_content_origin) {
  std::vector<Layer> layers = previous;
  shift_reused_layers(layers, new_content_origin.x - previous_content_origin.x,
                      new_content_origin.y - previous_content_origin.y);
  return layers;
}

}  // namespace veltrano::engine
