// Writing the finished image of a render to a file: the full-size canvas is
// drawn, encoded as JPEG or PNG with the sRGB profile into a temporary file
// beside the target, forced to disk, read back and checked, and only then
// moved to the target name or its first free numbered variant. No existing
// file is ever replaced, and a failed export leaves no file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "veltrano/engine/error.hpp"
#include "veltrano/engine/raster.hpp"
#include "veltrano/engine/render.hpp"

namespace veltrano::engine {

Result<std::filesystem::path> export_image(const RenderedPreview& preview, const std::filesystem::path& target,
                                           std::uint8_t jpegQuality);

// The photo, then the background's pieces, then the layers, on a black canvas
// of the layout's size.
RgbRaster flatten_for_export(const RenderedPreview& preview);

// Returns the path the file was finally stored under.
Result<std::filesystem::path> write_verified_image(const RgbRaster& canvas, std::span<const std::uint8_t> icc_profile,
                                                   const std::filesystem::path& target, std::uint8_t jpegQuality);

// Moves `temporary` to `target`, or to "stem (i).ext" for the first free i up
// to 9999, never replacing a file; deletes `temporary` on failure.
Result<std::filesystem::path> persist_without_overwrite(const std::filesystem::path& temporary,
                                                        const std::filesystem::path& target);

}  // namespace veltrano::engine
