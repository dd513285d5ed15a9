// Fuzz target: the arguments of `render_preview` and `save_style` as the
// dispatcher reads them, from any JSON the page could send (parsed as the
// shell parses a request body). What reads is validated as a render or a
// save would validate it, and must survive the compact writer: written,
// parsed and read again, it gives the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "veltrano/backend/styles.hpp"
#include "veltrano/engine/geometry.hpp"
#include "veltrano/model/json.hpp"

using namespace veltrano;

namespace {

template <class T, class Write, class Read>
void check_round_trip(const T& value, Write write, Read read) {
  std::string text;
  write(text, value);
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) std::abort();
  auto again = read(parsed);
  if (!again || !(*again == value)) std::abort();
}

bool finite(const model::Positions& positions) {
  for (const auto& [field, position] : positions) {
    if (!std::isfinite(position.x) || !std::isfinite(position.y)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json args = nlohmann::json::parse(data, data + size, nullptr, false);
  if (args.is_discarded()) return -1;

  (void)model::required_argument<std::uint64_t>(args, "render_preview", "generation");
  (void)model::required_argument<std::uint64_t>(args, "render_preview", "requestId");
  (void)model::required_argument<std::uint8_t>(args, "render_preview", "barPercent");
  (void)model::required_argument<std::uint8_t>(args, "render_preview", "jpegQuality");
  (void)model::required_argument<bool>(args, "save_style", "replace");
  (void)model::frame_style_argument(args);
  (void)model::palette_argument(args);
  if (auto footer = model::footer_argument(args)) {
    check_round_trip(*footer, model::serialize_footer_text, model::footer_text_from_value);
  }

  if (auto positions = model::positions_argument(args)) {
    (void)engine::validate_positions(*positions);
    if (finite(*positions)) {
      check_round_trip(*positions, model::serialize_positions_compact, model::positions_from_value);
    }
  }
  if (auto frame = model::frame_options_argument(args)) {
    (void)engine::validate_frame_options(*frame);
    // backgroundStrength is never written, so it reads back as its default.
    model::FrameOptions written = *frame;
    written.backgroundStrength = model::FrameOptions{}.backgroundStrength;
    check_round_trip(written, model::serialize_frame_options_compact, model::frame_options_from_value);
  }
  if (auto text = model::text_options_argument(args); text && *text) {
    (void)engine::validate_text_options(**text);
    check_round_trip(**text, model::serialize_text_options_compact, model::text_options_from_value);
  }
  if (auto style = model::style_argument(args)) {
    model::Library library{backend::styles_file_version, {*style}};
    (void)backend::validate_style_library(library);
    if (finite(style->settings.positions)) {
      model::Style written = *style;
      written.settings.frameOptions.backgroundStrength = model::FrameOptions{}.backgroundStrength;
      check_round_trip(written, model::serialize_style_compact, model::style_from_value);
    }
  }
  return 0;
}
