// The compact and pretty writers of the settings, the styles and the styles
// file. Keys in declared order, every field written (absent optional values as
// null), maps keyed by LayerField in LayerField order, backgroundStrength never
// written. Compact output has no white space; pretty output indents by two
// spaces per level, one member per line, [] and {} for empty containers, and
// no line break after the last closing brace.
#include <fmt/format.h>

#include <cmath>

#include "veltrano/model/json.hpp"
#include "veltrano/model/utf8.hpp"

namespace veltrano::model {
namespace {

// Opens, separates and closes one object or array; `level` < 0 writes compact.
class Container {
 public:
  // The opening character is written on construction and the closing one in the destructor, so the
  // writer's scope bounds the container. Members must be written while it lives, and nested
  // writers get inner() as their level.
  Container(std::string& out, int level, char open, char close) : out_(out), level_(level), close_(close) {
    out_ += open;
  }
  // A copy would write a second closing character when it is destroyed.
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Starts the next member: separator, line break and indentation, key.
  std::string& key(std::string_view name) {
    // Returns the output, so the caller writes the member's value straight after the colon. Pretty
    // output adds a space after the colon.
    element();
    out_ += '"';
    out_ += name;
    out_ += pretty() ? "\": " : "\":";
    return out_;
  }
  // Starts the next array element.
  std::string& element() {
    // empty_ puts a comma before every member but the first. For example, pretty level 0 with
    // members a and b gives "{\n  \"a\": 1,\n  \"b\": 2\n}".
    if (!empty_) out_ += ',';
    empty_ = false;
    if (pretty()) new_line(level_ + 1);
    return out_;
  }
  // The level of a nested value's own members.
  int inner() const { return pretty() ? level_ + 1 : -1; }

  ~Container() {
    // The closing bracket goes on its own line only when there were members, so empty containers
    // stay {} or [] in both layouts.
    if (pretty() && !empty_) new_line(level_);
    out_ += close_;
  }

 private:
  bool pretty() const { return level_ >= 0; }
  // Only reached when pretty, so the level is never negative. Level 2 indents four spaces.
  void new_line(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  std::string& out_;
  int level_;
  char close_;
  bool empty_ = true;
};

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

template <class N>
void write_number(std::string& out, N value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// Widened so the byte is written as decimal digits, e.g. 255 becomes 255.
void write_u8(std::string& out, std::uint8_t value) { write_number(out, static_cast<unsigned>(value)); }

// Written without escaping, so any name passed here must need no escape.
void write_name(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += '"';
}

// ---- Records, one writer for both layouts (level < 0: compact) -----------

void write_copyright_options(std::string& out, const CopyrightOptions& v, int level) {
  Container object(out, level, '{', '}');
  write_bool(object.key("enabled"), v.enabled);
  serialize_string(object.key("text"), v.text);
}

void write_logo_options(std::string& out, const LogoOptions& v, int level) {
  Container object(out, level, '{', '}');
  write_name(object.key("brand"), name_of(v.brand));
  write_u8(object.key("widthPercent"), v.widthPercent);
}

void write_color(std::string& out, const Rgb& color, int level) {
  Container array(out, level, '[', ']');
  // Each channel is a number, e.g. red compact is [255,0,0].
  for (std::uint8_t channel : color) write_u8(array.element(), channel);
}

void write_custom_texts(std::string& out, const std::map<LayerField, std::string>& custom, int level) {
  Container object(out, level, '{', '}');
  // std::map keeps LayerField order.
  for (const auto& [field, text] : custom) serialize_string(object.key(name_of(field)), text);
}

void write_text_options(std::string& out, const TextOptions& v, int level) {
  Container object(out, level, '{', '}');
  write_copyright_options(object.key("copyright"), v.copyright, object.inner());
  write_logo_options(object.key("logo"), v.logo, object.inner());
  std::string& font_size = object.key("fontSize");
  // An absent size still writes the key with null, so every field appears.
  if (v.fontSize) {
    write_number(font_size, *v.fontSize);
  } else {
    font_size += "null";
  }
  std::string& color = object.key("color");
  if (v.color) {
    write_color(color, *v.color, object.inner());
  } else {
    color += "null";
  }
  write_custom_texts(object.key("custom"), v.custom, object.inner());
}

void write_frame_options(std::string& out, const FrameOptions& v, int level) {
  Container object(out, level, '{', '}');
  write_u8(object.key("topPercent"), v.topPercent);
  write_u8(object.key("leftPercent"), v.leftPercent);
  write_u8(object.key("rightPercent"), v.rightPercent);
  write_u8(object.key("blurMarginPercent"), v.blurMarginPercent);
  write_u8(object.key("blurStrength"), v.blurStrength);
  write_u8(object.key("cornerPercent"), v.cornerPercent);
  write_bool(object.key("shadow"), v.shadow);
  write_u8(object.key("shadowSizePercent"), v.shadowSizePercent);
  write_u8(object.key("shadowOpacity"), v.shadowOpacity);
  // backgroundStrength is kept in memory only.
}

void write_position(std::string& out, const Position& v, int level) {
  Container object(out, level, '{', '}');
  // serialize_f32 turns non-finite coordinates into null.
  serialize_f32(object.key("x"), v.x);
  serialize_f32(object.key("y"), v.y);
}

void write_positions(std::string& out, const Positions& positions, int level) {
  Container object(out, level, '{', '}');
  for (const auto& [field, position] : positions) {
    write_position(object.key(name_of(field)), position, object.inner());
  }
}

void write_settings(std::string& out, const Settings& v, int level) {
  Container object(out, level, '{', '}');
  // Nested records get object.inner(), so their indentation grows by one level, or stays compact
  // at -1.
  write_text_options(object.key("textOptions"), v.textOptions, object.inner());
  write_positions(object.key("positions"), v.positions, object.inner());
  write_name(object.key("frameStyle"), name_of(v.frameStyle));
  write_name(object.key("palette"), name_of(v.palette));
  write_frame_options(object.key("frameOptions"), v.frameOptions, object.inner());
  write_u8(object.key("barPercent"), v.barPercent);
  write_u8(object.key("jpegQuality"), v.jpegQuality);
  write_name(object.key("format"), name_of(v.format));
  serialize_string(object.key("signature"), v.signature);
}

void write_style(std::string& out, const Style& v, int level) {
  Container object(out, level, '{', '}');
  serialize_string(object.key("name"), v.name);
  write_settings(object.key("settings"), v.settings, object.inner());
}

void write_style_list(std::string& out, const std::vector<Style>& styles, int level) {
  Container array(out, level, '[', ']');
  for (const Style& style : styles) write_style(array.element(), style, array.inner());
}

// Any negative level means compact, and inner() keeps passing -1 down.
constexpr int compact = -1;

}  // namespace

void serialize_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up are checked as a whole UTF-8 sequence. A valid sequence is copied as is.
    // An invalid one is replaced by utf8::replacement_text, and its sequence.length bytes are
    // skipped.
    if (c >= 0x80) {
      const utf8::Sequence sequence = utf8::sequence_at(text, i);
      if (sequence.valid) {
        out.append(text.substr(i, sequence.length));
      } else {
        out += utf8::replacement_text;
      }
      i += sequence.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void serialize_f32(std::string& out, float value) {
  // JSON has no literal for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // fmt gives the shortest text that reads back as the same float.
  const std::size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  // Keeps the number a float in the output: 1.0f formats as "1" and becomes "1.0", while "1e+10"
  // already has an e and is left alone. The search starts at `start`, so dots written earlier do
  // not count.
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

void serialize_text_options_compact(std::string& out, const TextOptions& value) {
  write_text_options(out, value, compact);
}
void serialize_copyright_options_compact(std::string& out, const CopyrightOptions& value) {
  write_copyright_options(out, value, compact);
}
void serialize_logo_options_compact(std::string& out, const LogoOptions& value) {
  write_logo_options(out, value, compact);
}
void serialize_frame_options_compact(std::string& out, const FrameOptions& value) {
  write_frame_options(out, value, compact);
}
void serialize_position_compact(std::string& out, const Position& value) { write_position(out, value, compact); }
// A layer field is just its name, so compact and pretty output are the same.
void serialize_layer_field_compact(std::string& out, LayerField value) { write_name(out, name_of(value)); }
void serialize_positions_compact(std::string& out, const Positions& value) { write_positions(out, value, compact); }
void serialize_settings_compact(std::string& out, const Settings& value) { write_settings(out, value, compact); }
void serialize_style_compact(std::string& out, const Style& value) { write_style(out, value, compact); }

// Footer text is only ever written compact.
void serialize_footer_text(std::string& out, const FooterText& v) {
  Container object(out, compact, '{', '}');
  serialize_string(object.key("title"), v.title);
  serialize_string(object.key("camera"), v.camera);
  serialize_string(object.key("lens"), v.lens);
  serialize_string(object.key("exposure"), v.exposure);
  serialize_string(object.key("date"), v.date);
  serialize_string(object.key("signature"), v.signature);
}

// The level lets the caller embed the record at its own indentation, with 0 at top level.
void serialize_text_options_pretty(std::string& out, const TextOptions& value, int level) {
  write_text_options(out, value, level);
}
void serialize_copyright_options_pretty(std::string& out, const CopyrightOptions& value, int level) {
  write_copyright_options(out, value, level);
}
void serialize_logo_options_pretty(std::string& out, const LogoOptions& value, int level) {
  write_logo_options(out, value, level);
}
void serialize_frame_options_pretty(std::string& out, const FrameOptions& value, int level) {
  write_frame_options(out, value, level);
}
void serialize_position_pretty(std::string& out, const Position& value, int level) {
  write_position(out, value, level);
}
void serialize_layer_field_pretty(std::string& out, LayerField value) { write_name(out, name_of(value)); }
void serialize_positions_pretty(std::string& out, const Positions& value, int level) {
  write_positions(out, value, level);
}
void serialize_settings_pretty(std::string& out, const Settings& value, int level) {
  write_settings(out, value, level);
}
void serialize_style_pretty(std::string& out, const Style& value, int level) { write_style(out, value, level); }

std::string serialize_library_pretty(const Library& library) {
  std::string out;
  {
    Container object(out, 0, '{', '}');
    write_number(object.key("version"), library.version);
    write_style_list(object.key("styles"), library.styles, object.inner());
  }
  return out;
}

// Gives e.g. [] for no styles, or [{"name":…,"settings":{…}}] with no white space.
std::string serialize_style_list_compact(const std::vector<Style>& styles) {
  std::string out;
  write_style_list(out, styles, compact);
  return out;
}

}  // namespace veltrano::model
