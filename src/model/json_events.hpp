// The event stream both JSON readers work on. The text reader turns the JSON
// text into events with the byte offsets where their tokens end; the value
// reader walks a parsed value and yields the same events without offsets. The
// record readers (json_record_reader.cpp) see only events, so one set of
// reading rules serves both, with the few differences asked of `from_text()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "veltrano/model/json.hpp"

namespace veltrano::model::json_detail {

enum class EventKind : std::uint8_t {
  null,
  boolean,
  integer,           // signed: the text reader's negative numbers (and -0)
  unsigned_integer,  // non-negative whole numbers
  floating,          // numbers with fraction or exponent, or beyond 64 bits
  string,
  key,
  begin_object,
  end_object,
  begin_array,
  end_array,
  other,  // a parsed value that JSON text cannot hold (binary)
  error,  // the text is not JSON from here on; `text` holds the whole message
  end,    // nothing follows
};

inline constexpr std::size_t unknown = std::numeric_limits<std::size_t>::max();

struct Event {
  EventKind kind = EventKind::end;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  // A string or key, a number's source text (text reader), or an error message.
  std::string text;
  // Members or elements of a parsed object or array; unknown in JSON text.
  std::size_t size = unknown;
  // Text reader: bytes consumed up to the token's last byte.
  std::size_t offset = unknown;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual const Event& peek() = 0;
  virtual Event next() = 0;
  virtual bool from_text() const = 0;
  // `message` with the place of `at` appended when there is one.
  virtual std::string locate(std::string message, const Event& at) const = 0;
};

// The shared reading rules, one reader per record or value.
JsonResult<TextOptions> read_text_options(EventSource& in);
JsonResult<CopyrightOptions> read_copyright_options(EventSource& in);
JsonResult<LogoOptions> read_logo_options(EventSource& in);
JsonResult<FrameOptions> read_frame_options(EventSource& in);
JsonResult<Position> read_position(EventSource& in);
JsonResult<FooterText> read_footer_text(EventSource& in);
JsonResult<LayerField> read_layer_field(EventSource& in);
JsonResult<FrameStyle> read_frame_style(EventSource& in);
JsonResult<Palette> read_palette(EventSource& in);
JsonResult<LogoBrand> read_logo_brand(EventSource& in);
JsonResult<ExportFormat> read_export_format(EventSource& in);
JsonResult<Positions> read_positions(EventSource& in);
JsonResult<Settings> read_settings(EventSource& in);
JsonResult<Style> read_style(EventSource& in);
JsonResult<Library> read_library(EventSource& in);

JsonResult<std::uint8_t> read_u8(EventSource& in);
JsonResult<std::uint32_t> read_u32(EventSource& in);
JsonResult<std::uint64_t> read_u64(EventSource& in);
JsonResult<std::string> read_string(EventSource& in);
JsonResult<bool> read_bool(EventSource& in);

}  // namespace veltrano::model::json_detail
