// The image codecs shared by several engine units: the PNG encoder and the
// decoder of the embedded logos. Errors are the codec's own text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>

#include "veltrano/engine/raster.hpp"

namespace veltrano::engine {

// Receives encoded bytes; returns 0 on success or an errno value.
using ByteSink = std::function<int(const std::uint8_t* data, std::size_t size)>;

// PNG of 8-bit RGB (channels 3) or RGBA (channels 4), fast compression and
// adaptive row filtering, with an iCCP chunk only when `icc_profile` is not empty.
std::expected<void, std::string> encode_png(const std::uint8_t* pixels, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t channels,
                                            std::span<const std::uint8_t> icc_profile, const ByteSink& sink);

// The same into memory.
std::expected<Bytes, std::string> encode_png_memory(const std::uint8_t* pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t channels);

struct DecodeLimits {
  std::uint32_t max_width = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t max_height = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
};

// A PNG held in memory as 8-bit RGBA (the embedded logos).
std::expected<RgbaRaster, std::string> decode_png_rgba(std::span<const std::uint8_t> bytes,
                                                       const DecodeLimits& limits = {});

}  // namespace veltrano::engine
