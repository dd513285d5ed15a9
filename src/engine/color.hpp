// The conversion of a photo's pixels to sRGB, prepared once and then applied
// to any part of the pixels from any thread, so that loading can convert
// bands while it decodes the next ones. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "veltrano/engine/error.hpp"
#include "veltrano/engine/photo.hpp"
#include "veltrano/engine/raster.hpp"

namespace veltrano::engine {

class SrgbConverter {
 public:
  // Every check and failure of to_srgb, in its order, before any pixel is touched.
  static Result<SrgbConverter> prepare(const std::optional<std::span<const std::uint8_t>>& icc);

  // False when the photo has no profile and its pixels are taken as sRGB unchanged.
  bool converts() const { return transform_ != nullptr; }

  // Converts `pixels` interleaved RGB pixels in place. The transform keeps no
  // cache, so calls on disjoint pixels may run at the same time, and any
  // split of a buffer gives the bytes of one call over all of it.
  void convert(std::uint8_t* data, std::size_t pixels) const;

  // The whole raster, as many pixels as its buffer holds, in bands on the render pool.
  void convert_raster(RgbRaster& raster) const;

  const SrgbConversion& result() const { return result_; }
  SrgbConversion take_result() { return std::move(result_); }

 private:
  std::shared_ptr<void> transform_;
  SrgbConversion result_;
};

}  // namespace veltrano::engine
