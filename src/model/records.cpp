// Defaults shared by every reader of the records.
#include "veltrano/model/records.hpp"

#include <fmt/format.h>

#include "veltrano/build_settings.hpp"

namespace veltrano::model {

std::optional<LayerField> layer_field_from_name(std::string_view name) {
  for (std::size_t i = 0; i < layer_field_names.size(); ++i) {
    if (layer_field_names[i] == name) return static_cast<LayerField>(i);
  }
  return std::nullopt;
}

CopyrightOptions default_copyright_options() {
  // Every default Settings and TextOptions asks for it; the text never changes.
  // Never destroyed: renders still running while the program exits read it.
  static const std::string& text =
      *new std::string(fmt::format("© 2026 {} · {}", build::copyright_owner, build::web_domain));
  return {false, text};
}

}  // namespace veltrano::model
