// Fuzz target: ExifTool's standard output as the engine reads it, and the
// footer made from a record that reads.
#include <cstddef>
#include <cstdint>
#include <span>

#include "veltrano/engine/metadata.hpp"

using namespace veltrano;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > engine::exiftool_output_limit) return -1;
  auto metadata = engine::parse_exiftool_json(std::span<const std::uint8_t>(data, size));
  if (!metadata) return 0;
  (void)engine::footer_from_metadata(*metadata);
  return 0;
}
