// The reading rules of every record, shared by the text and the value reader.
//
// A record is an object (keys in any order, each once, unknown keys refused at
// once) or an array of its fields in declared order; missing fields take their
// defaults, a missing required field fails. null stands for "no value" only
// where the field is optional. Enumerations are a name or a one-key object
// whose value is null. Maps keyed by LayerField take a repeated key's later
// entry and come out in LayerField order.
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <span>

#include "json_events.hpp"

namespace veltrano::model {
namespace json_detail {

// Builds the "what was found" phrase of a type error, for example `integer 7` or `string "a"`.
// Error and end events both fall through to "end of input".
std::string describe(const EventSource& in, const Event& ev) {
  switch (ev.kind) {
    case EventKind::null:
      return "null";
    case EventKind::boolean:
      return ev.boolean ? "boolean true" : "boolean false";
    case EventKind::integer:
      return fmt::format("integer {}", ev.integer);
    case EventKind::unsigned_integer:
      return fmt::format("integer {}", ev.unsigned_integer);
    case EventKind::floating:
      // Text input shows the number as it appeared in the source, while a parsed value shows the
      // stored double.
      return in.from_text() ? fmt::format("number {}", ev.text) : fmt::format("number {}", ev.floating);
    case EventKind::string: {
      std::string out = "string ";
      serialize_string(out, ev.text);
      return out;
    }
    case EventKind::key:
      return fmt::format("key `{}`", ev.text);
    case EventKind::begin_object:
      return "object";
    case EventKind::end_object:
      return "end of object";
    case EventKind::begin_array:
      return "array";
    case EventKind::end_array:
      return "end of array";
    case EventKind::other:
      return "binary data";
    case EventKind::error:
    case EventKind::end:
      break;
  }
  return "end of input";
}

namespace {

using Fail = std::unexpected<std::string>;
using Done = JsonResult<void>;

// An error event already carries its message; anything else is the wrong type.
Fail invalid_type(const EventSource& in, const Event& ev, std::string_view expected) {
  // The text of an error event is passed on unchanged, with no location added.
  if (ev.kind == EventKind::error) return Fail(ev.text);
  return Fail(in.locate(fmt::format("invalid type: {}, expected {}", describe(in, ev), expected), ev));
}

// Lists names for error messages, for example {"x", "y"} becomes "`x`, `y`"; an empty span gives
// an empty string.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The enumerator is the index of the name in the table, so each name table must list names in
// enumerator order starting at 0. With names {"a", "b"}, "b" gives E(1).
template <class E, std::size_t N>
JsonResult<E> match_variant(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return Fail(fmt::format("unknown variant `{}`, expected one of {}", name, one_of(names)));
}

// ---- Primitives ----------------------------------------------------------

JsonResult<std::uint64_t> read_unsigned(EventSource& in, std::uint64_t max, std::string_view expected) {
  // Accepts an unsigned or non-negative integer event. A negative integer is reported as an
  // invalid value, and any other kind, including a float such as 1.0, as an invalid type.
  Event ev = in.next();
  std::uint64_t value = 0;
  if (ev.kind == EventKind::unsigned_integer) {
    value = ev.unsigned_integer;
  } else if (ev.kind == EventKind::integer && ev.integer >= 0) {
    value = static_cast<std::uint64_t>(ev.integer);
  } else if (ev.kind == EventKind::integer) {
    return Fail(in.locate(fmt::format("invalid value: integer {}, expected {}", ev.integer, expected), ev));
  } else {
    return invalid_type(in, ev, expected);
  }
  // The range check comes after the kind check. For example, read_u8 given 300 fails with "invalid
  // value: integer 300, expected an integer from 0 to 255".
  if (value > max) {
    return Fail(in.locate(fmt::format("invalid value: integer {}, expected {}", value, expected), ev));
  }
  return value;
}

constexpr std::string_view u8_expected = "an integer from 0 to 255";
constexpr std::string_view u32_expected = "an integer from 0 to 4294967295";
constexpr std::string_view u64_expected = "an integer from 0 to 18446744073709551615";

// Integer events are converted directly to float, so integers beyond 2^24 may round.
JsonResult<float> read_f32(EventSource& in) {
  Event ev = in.next();
  switch (ev.kind) {
    case EventKind::unsigned_integer:
      return static_cast<float>(ev.unsigned_integer);
    case EventKind::integer:
      return static_cast<float>(ev.integer);
    case EventKind::floating:
      // From the source text straight to float: going through double would
      // round twice. The text is in the form the parser wrote it for strtof.
      if (in.from_text()) return std::strtof(ev.text.c_str(), nullptr);
      return static_cast<float>(ev.floating);
    default:
      return invalid_type(in, ev, "a number");
  }
}

// ---- Records -------------------------------------------------------------

struct Shape {
  // `expecting` names the record in error messages. A field's position in `keys` is the index
  // passed to `read_field`, and it is also the field's place in the array form.
  std::string_view expecting;
  std::span<const std::string_view> keys;
  // The mask, and the `seen` mask in read_record, are 32 bits wide, so a Shape can have at most 32
  // keys. The default of 0 leaves every field optional.
  std::uint32_t required = 0;  // bit i: field i has no default
};

// Returns the field index; the error carries no location, which callers add.
JsonResult<std::size_t> match_field(const Shape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    if (shape.keys[i] == key) return i;
  }
  return Fail(fmt::format("unknown field `{}`, expected one of {}", key, one_of(shape.keys)));
}

bool is_required(const Shape& shape, std::size_t field) { return ((shape.required >> field) & 1U) != 0; }

// A source that is not text reports the array's known size. Text reports where the extra element
// begins.
Fail too_many_elements(const EventSource& in, const Event& at, std::size_t size, std::string_view expected) {
  if (at.kind == EventKind::error) return Fail(at.text);
  if (!in.from_text()) return Fail(fmt::format("invalid length {}, expected fewer elements in array", size));
  return Fail(in.locate(fmt::format("too many elements in array, expected {}", expected), at));
}

// `value` holds the defaults; `read_field(in, index, value)` reads one field.
template <class T, class ReadField>
JsonResult<T> read_record(EventSource& in, const Shape& shape, T value, ReadField read_field) {
  // In the object form, each key is matched, refused if repeated, and its field read; when the
  // object ends, every required field must have been seen. In the array form, elements fill fields
  // in declared order and may stop early only if every remaining field has a default. For example,
  // Position `[1.5]` fails with "invalid length 1, expected struct Position with 2 elements".
  const std::size_t count = shape.keys.size();
  Event first = in.next();
  if (first.kind == EventKind::begin_object) {
    // Bit i is set once field i has been read; this is what catches duplicate keys.
    std::uint32_t seen = 0;
    for (;;) {
      Event ev = in.next();
      if (ev.kind == EventKind::end_object) {
        for (std::size_t i = 0; i < count; ++i) {
          if (is_required(shape, i) && ((seen >> i) & 1U) == 0) {
            return Fail(in.locate(fmt::format("missing field `{}`", shape.keys[i]), ev));
          }
        }
        return value;
      }
      if (ev.kind != EventKind::key) return invalid_type(in, ev, "a key");
      auto index = match_field(shape, ev.text);
      if (!index) return Fail(in.locate(std::move(index.error()), ev));
      if (((seen >> *index) & 1U) != 0) return Fail(in.locate(fmt::format("duplicate field `{}`", ev.text), ev));
      seen |= 1U << *index;
      if (Done read = read_field(in, *index, value); !read) return Fail(std::move(read.error()));
    }
  }
  if (first.kind == EventKind::begin_array) {
    const std::string with_length = fmt::format("{} with {} elements", shape.expecting, count);
    for (std::size_t i = 0; i < count; ++i) {
      // Peeking first lets a short array end here without consuming an element.
      if (in.peek().kind == EventKind::end_array) {
        Event close = in.next();
        for (std::size_t j = i; j < count; ++j) {
          if (is_required(shape, j)) {
            return Fail(in.locate(fmt::format("invalid length {}, expected {}", i, with_length), close));
          }
        }
        return value;
      }
      if (Done read = read_field(in, i, value); !read) return Fail(std::move(read.error()));
    }
    Event close = in.next();
    // After all `count` fields are read, the next event must close the array; anything else is a
    // surplus element or an error.
    if (close.kind != EventKind::end_array) return too_many_elements(in, close, first.size, with_length);
    return value;
  }
  // Neither an object nor an array was found, so this is a type error naming the record.
  return invalid_type(in, first, shape.expecting);
}

// Reads with `read` into `field`.
template <class T, class Read>
Done into(T& field, Read read) {
  auto value = read();
  if (!value) return Fail(std::move(value.error()));
  field = std::move(*value);
  return {};
}

// ---- Enumerations --------------------------------------------------------

constexpr std::string_view variant_identifier = "variant identifier";
// Text used in length errors for the object form of an enumeration.
constexpr std::string_view single_key = "map with a single key";

template <class E, std::size_t N>
JsonResult<E> read_enum(EventSource& in, const std::array<std::string_view, N>& names) {
  Event ev = in.next();
  if (ev.kind == EventKind::string) {
    auto value = match_variant<E>(ev.text, names);
    if (!value) return Fail(in.locate(std::move(value.error()), ev));
    return value;
  }
  if (ev.kind != EventKind::begin_object) {
    return invalid_type(in, ev, in.from_text() ? variant_identifier : "string or map");
  }
  // A source that knows the object's size refuses a wrong size at once. For text the size is
  // `unknown`, so the following events do the counting instead.
  if (ev.size != unknown && ev.size != 1) {
    return Fail(fmt::format("invalid length {}, expected {}", ev.size, single_key));
  }
  Event key = in.next();
  if (key.kind == EventKind::end_object) {
    return Fail(in.locate(fmt::format("invalid length 0, expected {}", single_key), key));
  }
  if (key.kind != EventKind::key) return invalid_type(in, key, "a key");
  auto value = match_variant<E>(key.text, names);
  if (!value) return Fail(in.locate(std::move(value.error()), key));
  Event unit = in.next();
  // The single key's value must be null; any other value is a type error.
  if (unit.kind != EventKind::null) return invalid_type(in, unit, "null");
  Event close = in.next();
  if (close.kind == EventKind::error) return Fail(close.text);
  // A second key, where the object should have closed, fails with "more than one key".
  if (close.kind != EventKind::end_object) {
    return Fail(in.locate(fmt::format("more than one key, expected {}", single_key), close));
  }
  return value;
}

// ---- Maps keyed by LayerField --------------------------------------------

template <class V, class ReadValue>
JsonResult<std::map<LayerField, V>> read_layer_map(EventSource& in, std::string_view expected, ReadValue read_value) {
  // Keys are converted by layer_field_from_key, and the std::map keeps its entries in LayerField
  // order whatever the input order.
  Event open = in.next();
  if (open.kind != EventKind::begin_object) return invalid_type(in, open, expected);
  std::map<LayerField, V> map;
  for (;;) {
    Event key = in.next();
    if (key.kind == EventKind::end_object) return map;
    if (key.kind != EventKind::key) return invalid_type(in, key, "a key");
    auto field = layer_field_from_key(key.text);
    if (!field) return Fail(in.locate(std::move(field.error()), key));
    auto value = read_value(in);
    if (!value) return Fail(std::move(value.error()));
    // A repeated key of JSON text: the later entry wins.
    map.insert_or_assign(*field, std::move(*value));
  }
}

// ---- Shapes --------------------------------------------------------------

constexpr std::array<std::string_view, 5> text_options_keys = {"copyright", "logo", "fontSize", "color", "custom"};
constexpr std::array<std::string_view, 2> copyright_options_keys = {"enabled", "text"};
constexpr std::array<std::string_view, 2> logo_options_keys = {"brand", "widthPercent"};
constexpr std::array<std::string_view, 10> frame_options_keys = {
    "topPercent",    "leftPercent", "rightPercent",      "blurMarginPercent", "blurStrength",
    "cornerPercent", "shadow",      "shadowSizePercent", "shadowOpacity",     "backgroundStrength"};
constexpr std::array<std::string_view, 2> position_keys = {"x", "y"};
constexpr std::array<std::string_view, 6> footer_text_keys = {"title",    "camera", "lens",
                                                              "exposure", "date",   "signature"};
constexpr std::array<std::string_view, 9> settings_keys = {"textOptions", "positions",    "frameStyle",
                                                           "palette",     "frameOptions", "barPercent",
                                                           "jpegQuality", "format",       "signature"};
constexpr std::array<std::string_view, 2> style_keys = {"name", "settings"};
constexpr std::array<std::string_view, 2> library_keys = {"version", "styles"};

// These shapes pass no mask, so every one of their fields may be left out and keeps its default.
const Shape text_options_shape{"struct TextOptions", text_options_keys};
const Shape copyright_options_shape{"struct CopyrightOptions", copyright_options_keys};
const Shape logo_options_shape{"struct LogoOptions", logo_options_keys};
const Shape frame_options_shape{"struct FrameOptions", frame_options_keys};
// 0b11 makes both `x` and `y` required.
const Shape position_shape{"struct Position", position_keys, 0b11};
const Shape footer_text_shape{"struct FooterText", footer_text_keys};
// barPercent, jpegQuality, format and signature have no default.
const Shape settings_shape{"struct Settings", settings_keys, 0b1'1110'0000};
const Shape style_shape{"struct Style", style_keys, 0b11};
const Shape library_shape{"struct Library", library_keys, 0b11};

constexpr std::string_view color_expected = "an array of length 3";

// Peeking lets a null be consumed here as "no size"; any other value is left for read_u32 to read
// and check.
JsonResult<std::optional<std::uint32_t>> read_font_size(EventSource& in) {
  if (in.peek().kind == EventKind::null) {
    in.next();
    return std::nullopt;
  }
  auto size = read_u32(in);
  if (!size) return Fail(std::move(size.error()));
  return *size;
}

// Null means no color. Otherwise exactly three 0–255 channels are required; for example `[1,2]`
// fails with "invalid length 2, expected an array of length 3".
JsonResult<std::optional<Rgb>> read_color(EventSource& in) {
  Event open = in.next();
  if (open.kind == EventKind::null) return std::nullopt;
  if (open.kind != EventKind::begin_array) return invalid_type(in, open, color_expected);
  Rgb color{};
  for (std::size_t i = 0; i < color.size(); ++i) {
    if (in.peek().kind == EventKind::end_array) {
      Event close = in.next();
      return Fail(in.locate(fmt::format("invalid length {}, expected {}", i, color_expected), close));
    }
    auto channel = read_u8(in);
    if (!channel) return Fail(std::move(channel.error()));
    color[i] = *channel;
  }
  Event close = in.next();
  if (close.kind != EventKind::end_array) return too_many_elements(in, close, open.size, color_expected);
  return color;
}

JsonResult<std::map<LayerField, std::string>> read_custom_texts(EventSource& in) {
  return read_layer_map<std::string>(in, "a map from layer names to texts", read_string);
}

// Reads styles until a closing bracket is peeked, so `[]` gives an empty list. Any other event
// goes to read_style, which reports it.
JsonResult<std::vector<Style>> read_style_list(EventSource& in) {
  Event open = in.next();
  if (open.kind != EventKind::begin_array) return invalid_type(in, open, "an array of styles");
  std::vector<Style> styles;
  while (in.peek().kind != EventKind::end_array) {
    auto style = read_style(in);
    if (!style) return Fail(std::move(style.error()));
    styles.push_back(std::move(*style));
  }
  in.next();
  return styles;
}

}  // namespace

// The range check in read_unsigned makes this narrowing lossless; the same holds for read_u32.
JsonResult<std::uint8_t> read_u8(EventSource& in) {
  auto value = read_unsigned(in, 0xFF, u8_expected);
  if (!value) return Fail(std::move(value.error()));
  return static_cast<std::uint8_t>(*value);
}

JsonResult<std::uint32_t> read_u32(EventSource& in) {
  auto value = read_unsigned(in, 0xFFFF'FFFF, u32_expected);
  if (!value) return Fail(std::move(value.error()));
  return static_cast<std::uint32_t>(*value);
}

JsonResult<std::uint64_t> read_u64(EventSource& in) {
  return read_unsigned(in, std::numeric_limits<std::uint64_t>::max(), u64_expected);
}

JsonResult<std::string> read_string(EventSource& in) {
  Event ev = in.next();
  if (ev.kind != EventKind::string) return invalid_type(in, ev, "a string");
  return std::move(ev.text);
}

JsonResult<bool> read_bool(EventSource& in) {
  Event ev = in.next();
  if (ev.kind != EventKind::boolean) return invalid_type(in, ev, "a boolean");
  return ev.boolean;
}

// Each enumeration reader passes its own name table, whose order fixes the enumerator values.
JsonResult<LayerField> read_layer_field(EventSource& in) { return read_enum<LayerField>(in, layer_field_names); }
JsonResult<FrameStyle> read_frame_style(EventSource& in) { return read_enum<FrameStyle>(in, frame_style_names); }
JsonResult<Palette> read_palette(EventSource& in) { return read_enum<Palette>(in, palette_names); }
JsonResult<LogoBrand> read_logo_brand(EventSource& in) { return read_enum<LogoBrand>(in, logo_brand_names); }
JsonResult<ExportFormat> read_export_format(EventSource& in) {
  return read_enum<ExportFormat>(in, export_format_names);
}

// Positions are a LayerField map of Position records, each read with the record rules.
JsonResult<Positions> read_positions(EventSource& in) {
  return read_layer_map<Position>(in, "a map from layer names to positions", read_position);
}

// Defaults come from default_copyright_options() rather than value-initialisation.
JsonResult<CopyrightOptions> read_copyright_options(EventSource& in) {
  return read_record(in, copyright_options_shape, default_copyright_options(),
                     [](EventSource& in, std::size_t field, CopyrightOptions& v) -> Done {
                       // read_record passes only indices below the key count, so any index other
                       // than 0 here is `text`.
                       if (field == 0) return into(v.enabled, [&] { return read_bool(in); });
                       return into(v.text, [&] { return read_string(in); });
                     });
}

JsonResult<LogoOptions> read_logo_options(EventSource& in) {
  return read_record(in, logo_options_shape, LogoOptions{},
                     [](EventSource& in, std::size_t field, LogoOptions& v) -> Done {
                       if (field == 0) return into(v.brand, [&] { return read_logo_brand(in); });
                       return into(v.widthPercent, [&] { return read_u8(in); });
                     });
}

JsonResult<TextOptions> read_text_options(EventSource& in) {
  return read_record(in, text_options_shape, TextOptions{},
                     [](EventSource& in, std::size_t field, TextOptions& v) -> Done {
                       switch (field) {
                         case 0:
                           return into(v.copyright, [&] { return read_copyright_options(in); });
                         case 1:
                           return into(v.logo, [&] { return read_logo_options(in); });
                         case 2:
                           return into(v.fontSize, [&] { return read_font_size(in); });
                         case 3:
                           return into(v.color, [&] { return read_color(in); });
                         default:
                           return into(v.custom, [&] { return read_custom_texts(in); });
                       }
                     });
}

JsonResult<FrameOptions> read_frame_options(EventSource& in) {
  return read_record(
      in, frame_options_shape, FrameOptions{}, [](EventSource& in, std::size_t field, FrameOptions& v) -> Done {
        // The table is indexed by field number in frame_options_keys order. Slot 6 is null because
        // `shadow` is a boolean, and it is handled before the table is used.
        std::uint8_t* const numbers[] = {&v.topPercent,    &v.leftPercent,       &v.rightPercent, &v.blurMarginPercent,
                                         &v.blurStrength,  &v.cornerPercent,     nullptr,         &v.shadowSizePercent,
                                         &v.shadowOpacity, &v.backgroundStrength};
        if (field == 6) return into(v.shadow, [&] { return read_bool(in); });
        return into(*numbers[field], [&] { return read_u8(in); });
      });
}

JsonResult<Position> read_position(EventSource& in) {
  return read_record(in, position_shape, Position{}, [](EventSource& in, std::size_t field, Position& v) -> Done {
    // The conditional yields a reference to either `x` or `y`, so a single `into` call serves both
    // fields.
    return into(field == 0 ? v.x : v.y, [&] { return read_f32(in); });
  });
}

JsonResult<FooterText> read_footer_text(EventSource& in) {
  return read_record(in, footer_text_shape, FooterText{},
                     [](EventSource& in, std::size_t field, FooterText& v) -> Done {
                       // The pointers follow footer_text_keys order, so the field index selects
                       // the matching string.
                       std::string* const texts[] = {&v.title, &v.camera, &v.lens, &v.exposure, &v.date, &v.signature};
                       return into(*texts[field], [&] { return read_string(in); });
                     });
}

// The cases follow settings_keys order; `default` is index 8, `signature`.
JsonResult<Settings> read_settings(EventSource& in) {
  return read_record(in, settings_shape, Settings{}, [](EventSource& in, std::size_t field, Settings& v) -> Done {
    switch (field) {
      case 0:
        return into(v.textOptions, [&] { return read_text_options(in); });
      case 1:
        return into(v.positions, [&] { return read_positions(in); });
      case 2:
        return into(v.frameStyle, [&] { return read_frame_style(in); });
      case 3:
        return into(v.palette, [&] { return read_palette(in); });
      case 4:
        return into(v.frameOptions, [&] { return read_frame_options(in); });
      case 5:
        return into(v.barPercent, [&] { return read_u8(in); });
      case 6:
        return into(v.jpegQuality, [&] { return read_u8(in); });
      case 7:
        return into(v.format, [&] { return read_export_format(in); });
      default:
        return into(v.signature, [&] { return read_string(in); });
    }
  });
}

JsonResult<Style> read_style(EventSource& in) {
  return read_record(in, style_shape, Style{}, [](EventSource& in, std::size_t field, Style& v) -> Done {
    if (field == 0) return into(v.name, [&] { return read_string(in); });
    return into(v.settings, [&] { return read_settings(in); });
  });
}

// `version` is a u32 and `styles` a list of Style records; the shape makes both required.
JsonResult<Library> read_library(EventSource& in) {
  return read_record(in, library_shape, Library{}, [](EventSource& in, std::size_t field, Library& v) -> Done {
    if (field == 0) return into(v.version, [&] { return read_u32(in); });
    return into(v.styles, [&] { return read_style_list(in); });
  });
}

}  // namespace json_detail

using json_detail::footer_text_shape;
using json_detail::frame_options_shape;
using json_detail::match_field;
using json_detail::match_variant;
using json_detail::settings_shape;
using json_detail::text_options_shape;

// These strings repeat the `expecting` text of the Shapes above and must be kept the same as them.
std::string_view text_options_expecting() { return "struct TextOptions"; }
std::string_view copyright_options_expecting() { return "struct CopyrightOptions"; }
std::string_view logo_options_expecting() { return "struct LogoOptions"; }
std::string_view frame_options_expecting() { return "struct FrameOptions"; }
std::string_view position_expecting() { return "struct Position"; }
std::string_view footer_text_expecting() { return "struct FooterText"; }
// Every enumeration reports the text reader's wording, "variant identifier".
std::string_view layer_field_expecting() { return json_detail::variant_identifier; }
std::string_view frame_style_palette_expecting() { return json_detail::variant_identifier; }
std::string_view logo_brand_expecting() { return json_detail::variant_identifier; }
std::string_view export_format_expecting() { return json_detail::variant_identifier; }
std::string_view settings_expecting() { return "struct Settings"; }
std::string_view style_expecting() { return "struct Style"; }
std::string_view library_expecting() { return "struct Library"; }

// These expose field-index lookups by key, with the same "unknown field" error as read_record.
JsonResult<std::size_t> text_options_field(std::string_view key) { return match_field(text_options_shape, key); }
JsonResult<std::size_t> footer_text_field(std::string_view key) { return match_field(footer_text_shape, key); }
JsonResult<std::size_t> frame_options_field(std::string_view key) { return match_field(frame_options_shape, key); }
JsonResult<std::size_t> settings_field(std::string_view key) { return match_field(settings_shape, key); }

// A name accepted by layer_field_from_name is used first. Otherwise the name is matched against
// layer_field_names, which gives either the enumerator or an "unknown variant" error.
JsonResult<LayerField> layer_field_from_str(std::string_view name) {
  if (auto field = layer_field_from_name(name)) return *field;
  return match_variant<LayerField>(name, layer_field_names);
}
// The key form of each lookup is the same as its string form.
JsonResult<LayerField> layer_field_from_key(std::string_view name) { return layer_field_from_str(name); }
JsonResult<FrameStyle> frame_style_from_str(std::string_view name) {
  return match_variant<FrameStyle>(name, frame_style_names);
}
JsonResult<FrameStyle> frame_style_from_key(std::string_view name) { return frame_style_from_str(name); }
JsonResult<Palette> palette_from_str(std::string_view name) { return match_variant<Palette>(name, palette_names); }
JsonResult<Palette> palette_from_key(std::string_view name) { return palette_from_str(name); }
JsonResult<LogoBrand> logo_brand_from_str(std::string_view name) {
  return match_variant<LogoBrand>(name, logo_brand_names);
}
JsonResult<LogoBrand> logo_brand_from_key(std::string_view name) { return logo_brand_from_str(name); }

}  // namespace veltrano::model
