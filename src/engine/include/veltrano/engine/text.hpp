// The footer's text layers, laid out with the embedded font.
#pragma once

#include <cstdint>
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

}  // namespace veltrano::engine
