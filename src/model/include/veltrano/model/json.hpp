// The JSON forms of the records: strict readers of JSON text (the styles file)
// and of already parsed values (command arguments), the compact and pretty
// writers, and the readers of command arguments.
//
// Readers check shape and type only and give the record or one error text; no
// part of a failed record survives. Text readers read a whole text: only white
// space may surround the root value, and their errors end in "at line L column C".
// Writers append to `out`, put keys in declared order and cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "veltrano/model/records.hpp"

namespace veltrano::model {

template <class T>
using JsonResult = std::expected<T, std::string>;

// ---- Expectation texts, named in the readers' errors ----------------------

std::string_view text_options_expecting();         // "struct TextOptions"
std::string_view copyright_options_expecting();    // "struct CopyrightOptions"
std::string_view logo_options_expecting();         // "struct LogoOptions"
std::string_view frame_options_expecting();        // "struct FrameOptions"
std::string_view position_expecting();             // "struct Position"
std::string_view footer_text_expecting();          // "struct FooterText"
std::string_view layer_field_expecting();          // "variant identifier"
std::string_view frame_style_palette_expecting();  // "variant identifier"
std::string_view logo_brand_expecting();           // "variant identifier"
std::string_view export_format_expecting();        // "variant identifier"
std::string_view settings_expecting();             // "struct Settings"
std::string_view style_expecting();                // "struct Style"
std::string_view library_expecting();              // "struct Library"

// ---- Key matchers: a key to its field number (declared order, from 0) ------

JsonResult<std::size_t> text_options_field(std::string_view key);
JsonResult<std::size_t> footer_text_field(std::string_view key);
JsonResult<std::size_t> frame_options_field(std::string_view key);
JsonResult<std::size_t> settings_field(std::string_view key);

// ---- Enumeration names: the string form and the key of the one-key object --

JsonResult<LayerField> layer_field_from_str(std::string_view name);
JsonResult<LayerField> layer_field_from_key(std::string_view name);
JsonResult<FrameStyle> frame_style_from_str(std::string_view name);
JsonResult<FrameStyle> frame_style_from_key(std::string_view name);
JsonResult<Palette> palette_from_str(std::string_view name);
JsonResult<Palette> palette_from_key(std::string_view name);
JsonResult<LogoBrand> logo_brand_from_str(std::string_view name);
JsonResult<LogoBrand> logo_brand_from_key(std::string_view name);

// ---- Readers of JSON text ------------------------------------------------

JsonResult<TextOptions> deserialize_text_options(std::string_view json);
JsonResult<CopyrightOptions> deserialize_copyright_options(std::string_view json);
JsonResult<LogoOptions> deserialize_logo_options(std::string_view json);
JsonResult<FrameOptions> deserialize_frame_options(std::string_view json);
JsonResult<Position> deserialize_position(std::string_view json);
JsonResult<LayerField> deserialize_layer_field(std::string_view json);
JsonResult<Settings> deserialize_settings(std::string_view json);
JsonResult<Style> deserialize_style(std::string_view json);
// The whole styles file (UTF-8); a byte-order mark is refused.
JsonResult<Library> deserialize_library(std::string_view json);

// ---- Readers of parsed JSON values ---------------------------------------

JsonResult<TextOptions> text_options_from_value(const nlohmann::json& value);
JsonResult<CopyrightOptions> copyright_options_from_value(const nlohmann::json& value);
JsonResult<LogoOptions> logo_options_from_value(const nlohmann::json& value);
JsonResult<FrameOptions> frame_options_from_value(const nlohmann::json& value);
JsonResult<Position> position_from_value(const nlohmann::json& value);
JsonResult<FooterText> footer_text_from_value(const nlohmann::json& value);
// The key of one entry of a parsed object, as a layer name.
JsonResult<LayerField> layer_field_from_value_key(std::string_view key);
JsonResult<Positions> positions_from_value(const nlohmann::json& value);
JsonResult<FrameStyle> frame_style_from_value(const nlohmann::json& value);
JsonResult<Palette> palette_from_value(const nlohmann::json& value);
JsonResult<LogoBrand> logo_brand_from_value(const nlohmann::json& value);
JsonResult<ExportFormat> export_format_from_value(const nlohmann::json& value);
JsonResult<Settings> settings_from_value(const nlohmann::json& value);
JsonResult<Style> style_from_value(const nlohmann::json& value);

// Simple values: whole numbers without fraction or exponent within the type's
// range, strings, booleans.
JsonResult<std::uint8_t> u8_from_value(const nlohmann::json& value);
JsonResult<std::uint32_t> u32_from_value(const nlohmann::json& value);
JsonResult<std::uint64_t> u64_from_value(const nlohmann::json& value);
JsonResult<std::string> string_from_value(const nlohmann::json& value);
JsonResult<bool> bool_from_value(const nlohmann::json& value);

// ---- Command arguments ---------------------------------------------------

// The one text of a command argument that is missing or does not decode; it
// names the command and the key.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason);

// The value under `key` of a command's argument object; nullptr when absent
// (or when the arguments are no object).
const nlohmann::json* find_argument(const nlohmann::json& args, std::string_view key);

// A required argument read by `reader` (value -> JsonResult<T>).
template <class Reader>
auto required_argument_with(const nlohmann::json& args, std::string_view command, std::string_view key, Reader reader)
    -> decltype(reader(args)) {
  const nlohmann::json* value = find_argument(args, key);
  if (value == nullptr) return std::unexpected(invalid_argument_text(command, key, "missing required key"));
  auto read = reader(*value);
  if (!read) return std::unexpected(invalid_argument_text(command, key, read.error()));
  return read;
}

// An optional argument: an absent key or null gives no value.
template <class Reader>
auto optional_argument_with(const nlohmann::json& args, std::string_view command, std::string_view key, Reader reader)
    -> JsonResult<std::optional<typename decltype(reader(args))::value_type>> {
  const nlohmann::json* value = find_argument(args, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto read = reader(*value);
  if (!read) return std::unexpected(invalid_argument_text(command, key, read.error()));
  return std::move(*read);
}

template <class T>
JsonResult<T> simple_from_value(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return u8_from_value(value);
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return u32_from_value(value);
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return u64_from_value(value);
  else if constexpr (std::is_same_v<T, std::string>)
    return string_from_value(value);
  else if constexpr (std::is_same_v<T, bool>)
    return bool_from_value(value);
  else
    static_assert(!sizeof(T), "no simple reader for this type");
}

// One simple argument (u8, u32, u64, string, bool), e.g.
// required_argument<std::uint8_t>(args, "render_preview", "barPercent").
template <class T>
JsonResult<T> required_argument(const nlohmann::json& args, std::string_view command, std::string_view key) {
  return required_argument_with(args, command, key, &simple_from_value<T>);
}

template <class T>
JsonResult<std::optional<T>> optional_argument(const nlohmann::json& args, std::string_view command,
                                               std::string_view key) {
  return optional_argument_with(args, command, key, &simple_from_value<T>);
}

// Arguments of `render_preview`.
JsonResult<FooterText> footer_argument(const nlohmann::json& args);
JsonResult<FrameStyle> frame_style_argument(const nlohmann::json& args);
JsonResult<Palette> palette_argument(const nlohmann::json& args);
JsonResult<FrameOptions> frame_options_argument(const nlohmann::json& args);
// Absent or null: no value, the render then uses the default TextOptions.
JsonResult<std::optional<TextOptions>> text_options_argument(const nlohmann::json& args);
JsonResult<Positions> positions_argument(const nlohmann::json& args);

// The `style` argument of `save_style`.
JsonResult<Style> style_argument(const nlohmann::json& args);

// ---- Writers -------------------------------------------------------------

// A JSON string: \" \\ \b \f \n \r \t, other U+0000..U+001F as \u00xx, the
// rest as UTF-8 (each maximal ill-formed subpart becomes U+FFFD).
void serialize_string(std::string& out, std::string_view text);
// Shortest text that reads back as the same float; whole values as 1.0;
// infinities and NaN as null.
void serialize_f32(std::string& out, float value);

// Compact writers put no white space anywhere.
void serialize_text_options_compact(std::string& out, const TextOptions& value);
void serialize_copyright_options_compact(std::string& out, const CopyrightOptions& value);
void serialize_logo_options_compact(std::string& out, const LogoOptions& value);
void serialize_frame_options_compact(std::string& out, const FrameOptions& value);
void serialize_position_compact(std::string& out, const Position& value);
void serialize_footer_text(std::string& out, const FooterText& value);
void serialize_layer_field_compact(std::string& out, LayerField value);
void serialize_positions_compact(std::string& out, const Positions& value);
void serialize_settings_compact(std::string& out, const Settings& value);
void serialize_style_compact(std::string& out, const Style& value);

// Pretty writers: `level` is the nesting level of the value written at the
// end of `out`; members go one level deeper, two spaces per level.
void serialize_text_options_pretty(std::string& out, const TextOptions& value, int level);
void serialize_copyright_options_pretty(std::string& out, const CopyrightOptions& value, int level);
void serialize_logo_options_pretty(std::string& out, const LogoOptions& value, int level);
void serialize_frame_options_pretty(std::string& out, const FrameOptions& value, int level);
void serialize_position_pretty(std::string& out, const Position& value, int level);
void serialize_layer_field_pretty(std::string& out, LayerField value);
void serialize_positions_pretty(std::string& out, const Positions& value, int level);
void serialize_settings_pretty(std::string& out, const Settings& value, int level);
void serialize_style_pretty(std::string& out, const Style& value, int level);

// The bytes of the styles file: two-space indentation, no final line break.
std::string serialize_library_pretty(const Library& library);
// The style list answered to the page.
std::string serialize_style_list_compact(const std::vector<Style>& styles);

// ---- Page records (compact) ----------------------------------------------

std::string serialize_photo_record(const PhotoRecord& record);
std::string serialize_preview_record(const PreviewRecord& record);
void serialize_canvas_layout(std::string& out, const CanvasLayout& layout);
void serialize_layout_rect(std::string& out, const LayoutRect& rect);
void serialize_canvas_layout_corner_radius(std::string& out, float corner_radius);
void serialize_canvas_layout_shadow_opacity(std::string& out, std::uint8_t shadow_opacity);
void serialize_overlay_asset(std::string& out, const OverlayAsset& overlay);
void serialize_preview_layers(std::string& out, const std::vector<LayerAsset>& layers);
void serialize_layer_asset(std::string& out, const LayerAsset& layer);
void serialize_preview_color_notice(std::string& out, bool assumed_srgb);

}  // namespace veltrano::model
