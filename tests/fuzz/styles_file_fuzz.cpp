// Fuzz target: the styles file as the store reads it. Any bytes go through the
// text reader and the store's validation; a library that passes must be
// written and read back to itself, and its second writing must give the same
// bytes as the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "veltrano/backend/styles.hpp"
#include "veltrano/model/json.hpp"

using namespace veltrano;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > backend::max_styles_file_bytes) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto library = model::deserialize_library(text);
  if (!library) return 0;
  if (!backend::validate_style_library(*library)) return 0;

  const std::string written = model::serialize_library_pretty(*library);
  auto again = model::deserialize_library(written);
  if (!again) std::abort();
  if (!backend::validate_style_library(*again)) std::abort();
  if (model::serialize_library_pretty(*again) != written) std::abort();
  return 0;
}
