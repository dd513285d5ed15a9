// The reader of JSON text (the styles file and the deserialize_* family).
//
// nlohmann's SAX parser tokenises the text; every token becomes an event with
// the byte offset where it ends, so errors can name line and column, repeated
// keys stay visible and numbers keep their source text. The parse stops at the
// first syntax error, which becomes the last event: the record readers meet it
// in stream order, so a fault earlier in the text is reported first. Only white
// space may surround the root; a UTF-8 byte-order mark is refused, and so is a
// NUL byte, which the parser would take for the end of the text.
#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "json_events.hpp"

namespace veltrano::model {
namespace json_detail {
namespace {

// How far the parser has read its input. The parser reads one byte past a
// number to see where it ends; `at_end` tells whether that read hit the end.
struct ReadProgress {
  const char* begin = nullptr;
  const char* pos = nullptr;
  bool at_end = false;
};

// A byte iterator that reports the parser's reading to a ReadProgress.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, ReadProgress* progress) : p_(p), progress_(progress) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    progress_->pos = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // The parser compares with the end before each read; equality means it
  // wanted a byte past the last one.
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    const bool equal = a.p_ == b.p_;
    if (equal) a.progress_->at_end = true;
    return equal;
  }

 private:
  const char* p_;
  ReadProgress* progress_;
};

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
// A NUL byte, named as the parser names a control character.
constexpr std::string_view unexpected_nul = "unexpected '<U+0000>'";

std::string place(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  // The last consumed byte is at offset - 1; its own line counts.
  for (std::size_t i = 0; i + 1 < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

// nlohmann's message without its own prefix and position.
std::string parse_error_detail(const nlohmann::json::exception& ex) {
  std::string_view what = ex.what();
  if (auto bracket = what.find("] "); what.starts_with("[json.exception.") && bracket != what.npos) {
    what.remove_prefix(bracket + 2);
  }
  if (what.starts_with("parse error")) {
    if (auto colon = what.find(": "); colon != what.npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

Event event(EventKind kind, std::string text = {}) {
  Event ev;
  ev.kind = kind;
  ev.text = std::move(text);
  return ev;
}

// Collects the parser's events; never stops the parse itself.
class Collector {
 public:
  using json = nlohmann::json;

  Collector(std::string_view text, ReadProgress& progress, std::vector<Event>& events)
      : text_(text), progress_(progress), events_(events) {}

  bool null() { return add(event(EventKind::null)); }
  bool boolean(bool value) {
    Event ev = event(EventKind::boolean);
    ev.boolean = value;
    return add(std::move(ev));
  }
  bool number_integer(json::number_integer_t value) {
    Event ev = event(EventKind::integer);
    ev.integer = value;
    return add_number(std::move(ev));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Event ev = event(EventKind::unsigned_integer);
    ev.unsigned_integer = value;
    return add_number(std::move(ev));
  }
  bool number_float(json::number_float_t value, const json::string_t& source) {
    Event ev = event(EventKind::floating);
    ev.floating = value;
    ev.text = source;
    return add_number(std::move(ev));
  }
  bool string(json::string_t& value) { return add(event(EventKind::string, std::move(value))); }
  bool binary(json::binary_t&) { return add(event(EventKind::other)); }
  bool start_object(std::size_t) { return add(event(EventKind::begin_object)); }
  bool key(json::string_t& value) { return add(event(EventKind::key, std::move(value))); }
  bool end_object() { return add(event(EventKind::end_object)); }
  bool start_array(std::size_t) { return add(event(EventKind::begin_array)); }
  bool end_array() { return add(event(EventKind::end_array)); }
  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    // `position` counts the bytes read, the failing one included.
    std::string detail = parse_error_detail(ex);
    // Short of the end, the end of input the parser met is a NUL byte.
    constexpr std::string_view unexpected_end = "unexpected end of input";
    if (auto at = detail.find(unexpected_end); at != detail.npos && !progress_.at_end) {
      detail.replace(at, unexpected_end.size(), unexpected_nul);
    }
    Event ev = event(EventKind::error, std::move(detail) + place(text_, position));
    ev.offset = position > text_.size() ? text_.size() : position;
    events_.push_back(std::move(ev));
    return false;
  }

 private:
  std::size_t consumed() const { return static_cast<std::size_t>(progress_.pos - progress_.begin); }

  bool add(Event ev) {
    ev.offset = consumed();
    events_.push_back(std::move(ev));
    return true;
  }
  // A number's token ends one byte before the byte read to end it.
  bool add_number(Event ev) {
    ev.offset = consumed() - (progress_.at_end ? 0 : 1);
    events_.push_back(std::move(ev));
    return true;
  }

  std::string_view text_;
  ReadProgress& progress_;
  std::vector<Event>& events_;
};

}  // namespace

TextEvents::TextEvents(std::string_view text) : text_(text) {
  if (text.starts_with(byte_order_mark)) {
    // The parser would skip it silently; the text must start with JSON.
    Event ev = event(EventKind::error, "byte-order mark before the JSON value" + place(text, 1));
    ev.offset = 1;
    events_.push_back(std::move(ev));
    return;
  }
  ReadProgress progress{text.data(), text.data(), false};
  Collector collector(text, progress, events_);
  const bool parsed = nlohmann::json::sax_parse(TrackingIterator(text.data(), &progress),
                                                TrackingIterator(text.data() + text.size(), &progress), &collector,
                                                nlohmann::json::input_format_t::json,
                                                /*strict=*/true);
  if (parsed && !progress.at_end) {
    // The parse ended at a NUL byte, with more text after it or not.
    const std::size_t offset = static_cast<std::size_t>(progress.pos - progress.begin);
    Event ev = event(EventKind::error, fmt::format("syntax error while parsing value - {}; expected end of input{}",
                                                   unexpected_nul, place(text, offset)));
    ev.offset = offset;
    events_.push_back(std::move(ev));
  } else if (parsed) {
    Event ev = event(EventKind::end);
    ev.offset = text.size();
    events_.push_back(std::move(ev));
  }
}

const Event& TextEvents::peek() { return events_[next_]; }

Event TextEvents::next() {
  // The last event (end or error) stays in place for every later read.
  if (next_ + 1 < events_.size()) return std::move(events_[next_++]);
  return events_[next_];
}

std::string TextEvents::locate(std::string message, const Event& at) const {
  return message + place(text_, at.offset);
}

std::string_view TextEvents::number_text(const Event& number) const {
  // The byte before a number's token is never one of its own characters.
  constexpr std::string_view number_characters = "0123456789+-.eE";
  std::size_t start = number.offset;
  while (start > 0 && number_characters.find(text_[start - 1]) != std::string_view::npos) --start;
  return text_.substr(start, number.offset - start);
}

namespace {

// Reads the root with `read`; only white space may follow it.
template <class Read>
auto read_text(std::string_view text, Read read) -> decltype(read(std::declval<EventSource&>())) {
  TextEvents in(text);
  auto value = read(in);
  if (!value) return value;
  const Event& after = in.peek();
  if (after.kind == EventKind::end) return value;
  return std::unexpected(in.locate("trailing characters", after));
}

}  // namespace
}  // namespace json_detail

JsonResult<TextOptions> deserialize_text_options(std::string_view json) {
  return json_detail::read_text(json, json_detail::read_text_options);
}
JsonResult<CopyrightOptions> deserialize_copyright_options(std::string_view json) {
  return json_detail::read_text(json, json_detail::read_copyright_options);
}
JsonResult<LogoOptions> deserialize_logo_options(std::string_view json) {
  return json_detail::read_text(json, json_detail::read_logo_options);
}
JsonResult<FrameOptions> deserialize_frame_options(std::string_view json) {
  return json_detail::read_text(json, json_detail::read_frame_options);
}
JsonResult<Position> deserialize_position(std::string_view json) {
  return json_detail::read_text(json, json_detail::read_position);
}
JsonResult<LayerField> deserialize_layer_field(std::string_view json) {
  return json_detail::read_text(json, json_detail::read_layer_field);
}
JsonResult<Settings> deserialize_settings(std::string_view json) {
  return json_detail::read_text(json, json_detail::read_settings);
}
JsonResult<Style> deserialize_style(std::string_view json) {
  return json_detail::read_text(json, json_detail::read_style);
}
JsonResult<Library> deserialize_library(std::string_view json) {
  return json_detail::read_text(json, json_detail::read_library);
}

}  // namespace veltrano::model
