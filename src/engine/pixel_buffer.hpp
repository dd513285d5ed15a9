// Large buffers for pixels and per-pixel sums. The first touch of every page
// of a fresh allocation costs one page fault, and on a virtual machine those
// faults can cost several times the work done on the pixels; buffers made
// here are asked for as huge pages and populated in one call before they are
// zeroed. The contents are exactly those of an ordinary zeroed vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "veltrano/engine/raster.hpp"

namespace veltrano::engine {

// Asks the system to back [data, data + size) with huge pages where it can
// and to populate it now; does nothing for small buffers or where refused.
void prepare_pages(void* data, std::size_t size);

// `buffer` (empty) resized to `count` value-initialised elements in pages prepared first.
template <class T>
void resize_fresh(std::vector<T>& buffer, std::size_t count) {
  buffer.reserve(count);
  prepare_pages(buffer.data(), count * sizeof(T));
  buffer.resize(count);
}

inline Bytes fresh_bytes(std::size_t size) {
  Bytes bytes;
  resize_fresh(bytes, size);
  return bytes;
}

// A zeroed raster in prepared pages.
template <class Pixel>
Raster<Pixel> fresh_raster(std::uint32_t width, std::uint32_t height) {
  Raster<Pixel> raster;
  raster.width = width;
  raster.height = height;
  resize_fresh(raster.data, std::size_t{width} * height * Pixel::channels);
  return raster;
}

}  // namespace veltrano::engine
