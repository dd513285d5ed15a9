// Loading a photo into the engine's working form: an upright 8-bit sRGB RGB
// raster with transparency composited onto white.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "veltrano/engine/error.hpp"
#include "veltrano/engine/raster.hpp"
#include "veltrano/engine/slot.hpp"

namespace veltrano::engine {

struct LoadedPhoto {
  Bytes icc_profile;  // the sRGB profile every export embeds
  SharedRgb raster;
  OnceSlot<RgbRaster> blur_thumbnail;  // the reduced copy the blur style blurs
  bool assumed_srgb = false;
};

using SharedPhoto = std::shared_ptr<const LoadedPhoto>;

Result<SharedPhoto> load_photo(const std::filesystem::path& path);

struct SrgbConversion {
  Bytes icc_profile;
  bool assumed_srgb = false;
};
Result<SrgbConversion> to_srgb(RgbRaster& raster, const std::optional<std::span<const std::uint8_t>>& icc);

using WhiteBlendTable = std::array<std::uint8_t, 256 * 256>;
const WhiteBlendTable& white_blend_table();

void flatten_on_white(RgbRaster& raster, std::span<const std::uint8_t> alpha);

}  // namespace veltrano::engine
