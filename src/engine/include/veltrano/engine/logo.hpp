// The brand logo layer at the left end of the bar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veltrano/engine/error.hpp"
#include "veltrano/engine/layer.hpp"
#include "veltrano/model/records.hpp"

namespace veltrano::engine {

// No layer for the brand none.
Result<std::optional<Layer>> build_logo_layer(const TextRegion& region, const model::LogoOptions& logo,
                                              std::uint8_t grey, const std::vector<Layer>& previous);

std::string fmt_logo_brand(model::LogoBrand brand);

}  // namespace veltrano::engine
