// The event stream JSON is read through. `TextEvents` turns a JSON text into
// events with the byte offsets where their tokens end, so a reader can name
// line and column, see repeated keys and keep a number's source text; the
// model's value reader yields the same events from a parsed value, without
// offsets. A reader takes the events in order and applies its own rules.
//
// The text is parsed strictly and whole: a syntax error becomes the last event,
// with the whole message and its place; a UTF-8 byte-order mark and a NUL byte
// anywhere are refused the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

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

// The events of a whole JSON text, which must outlive it. The last event is
// `end` or `error`, and every read past it gives it again.
class TextEvents final : public EventSource {
 public:
  explicit TextEvents(std::string_view text);

  const Event& peek() override;
  Event next() override;
  bool from_text() const override { return true; }
  // `message` followed by " at line L column C" for the event's last byte.
  std::string locate(std::string message, const Event& at) const override;
  // A number event's token exactly as the text writes it ("1100", "050", "1.10").
  std::string_view number_text(const Event& number) const;

 private:
  std::string_view text_;
  std::vector<Event> events_;
  std::size_t next_ = 0;
};

// The unexpected value as the readers' errors name it: "null", "boolean true",
// "integer 5", "number 1e2" (its source text, from JSON text), "string \"a\""
// (quoted as the model's writer does), "object", "array", ...
std::string describe(const EventSource& in, const Event& ev);

}  // namespace veltrano::model::json_detail
