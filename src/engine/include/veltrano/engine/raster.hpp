// Pixel rasters: 8 bits per channel, rows top to bottom, channels interleaved,
// rows packed without gaps. Shared rasters are immutable.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace veltrano::engine {

struct RGB8 {
  static constexpr std::size_t channels = 3;
};
struct RGBA8 {
  static constexpr std::size_t channels = 4;
};

template <class Pixel>
struct Raster {
  static constexpr std::size_t channels = Pixel::channels;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;

  Raster() = default;
  Raster(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0)
      : width(w), height(h), data(std::size_t{w} * h * channels, fill) {}

  std::size_t stride() const { return std::size_t{width} * channels; }
  std::uint8_t* row(std::uint32_t y) { return data.data() + y * stride(); }
  const std::uint8_t* row(std::uint32_t y) const { return data.data() + y * stride(); }
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return row(y) + std::size_t{x} * channels; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return row(y) + std::size_t{x} * channels;
  }
};

using RgbRaster = Raster<RGB8>;
using RgbaRaster = Raster<RGBA8>;
template <class Pixel>
using SharedRaster = std::shared_ptr<const Raster<Pixel>>;
using SharedRgb = SharedRaster<RGB8>;
using SharedRgba = SharedRaster<RGBA8>;

// A channel value computed in floats: rounded half away from zero, clamped to 0..255.
inline std::uint8_t round_to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

}  // namespace veltrano::engine
