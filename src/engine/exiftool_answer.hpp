// What the run of ExifTool needs of the answer's reader besides
// parse_exiftool_json.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace veltrano::engine {

// The `Error` of an answer that reads as one record, when it has one: on a
// damaged file ExifTool ends with exit code 1 and gives its reason only there.
std::optional<std::string> answer_error(std::span<const std::uint8_t> bytes);

}  // namespace veltrano::engine
