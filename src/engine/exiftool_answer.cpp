// Reading ExifTool's JSON answer: standard output as one array of records,
// read from the events of its text. Unknown keys are skipped, known keys come
// once and of their own type, except where ExifTool's own writing differs: a
// number or a boolean given for a text is that text as written, a string
// given for a number is none unless it lists numbers, and a number given as a
// list (an array, or a text of numbers) is its first value. The answer must
// hold exactly one record, and a record that carries ExifTool's `Error` fails.
#include "exiftool_answer.hpp"

#include <charconv>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "veltrano/engine/metadata.hpp"
#include "veltrano/model/json_events.hpp"

namespace veltrano::engine {
namespace {

constexpr std::string_view not_one_record = "未能识别该照片的拍摄信息";
constexpr std::string_view record_name = "struct PhotoMetadata";

using model::json_detail::Event;
using model::json_detail::EventKind;
using model::json_detail::TextEvents;

using Fail = std::unexpected<std::string>;
template <class T>
using Read = std::expected<T, std::string>;

// Every control character as \u00xx, unlike the model's writer.
std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

enum class FieldType : std::uint8_t { text, real, count };

// A key of the record and the member its value goes to: the one of its type.
struct Field {
  std::string_view key;
  FieldType type;
  std::optional<std::string> PhotoMetadata::*text = nullptr;
  std::optional<double> PhotoMetadata::*real = nullptr;
  std::optional<std::uint32_t> PhotoMetadata::*count = nullptr;
};

// The record's keys in field order; an array record gives its values in this order.
constexpr Field fields[] = {
    {"Make", FieldType::text, &PhotoMetadata::Make},
    {"Model", FieldType::text, &PhotoMetadata::Model},
    {"LensModel", FieldType::text, &PhotoMetadata::LensModel},
    {"FocalLength", FieldType::real, nullptr, &PhotoMetadata::FocalLength},
    {"FNumber", FieldType::real, nullptr, &PhotoMetadata::FNumber},
    {"ExposureTime", FieldType::real, nullptr, &PhotoMetadata::ExposureTime},
    {"ISO", FieldType::count, nullptr, nullptr, &PhotoMetadata::ISO},
    {"DateTimeOriginal", FieldType::text, &PhotoMetadata::DateTimeOriginal},
    {"Error", FieldType::text, &PhotoMetadata::Error},
    {"Warning", FieldType::text, &PhotoMetadata::Warning},
};
constexpr std::size_t field_count = std::size(fields);

// The field of `key`, or field_count for a key the record does not have.
std::size_t field_index(std::string_view key) {
  std::size_t index = 0;
  while (index < field_count && fields[index].key != key) ++index;
  return index;
}

bool is_number(EventKind kind) {
  return kind == EventKind::unsigned_integer || kind == EventKind::integer || kind == EventKind::floating;
}

std::string_view expectation(FieldType type) {
  switch (type) {
    case FieldType::text: return "a string or a number";
    case FieldType::real: return "a number";
    case FieldType::count: return "an integer from 0 to 4294967295";
  }
  return "";
}

// A number as JSON writes it: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// The first item of a list of numbers, as ExifTool writes several values of
// one numeric tag: two or more numbers in JSON's form, each after one space.
// Any other text has none.
std::optional<std::string_view> first_listed_number(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  for (std::string_view rest = text;;) {
    const std::size_t end = rest.find(' ');
    if (!is_json_number(rest.substr(0, end))) return std::nullopt;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return text.substr(0, space);
}

// A list's first number as a T (double, or ISO's whole number), when it is
// one that fits.
template <class T>
std::optional<T> first_listed(std::string_view text) {
  const auto first = first_listed_number(text);
  if (!first) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(first->data(), first->data() + first->size(), value);
  if (ec != std::errc{} || end != first->data() + first->size()) return std::nullopt;
  return value;
}

// Reads the whole answer, one array of records, from the events of its text;
// the first fault ends the reading.
class AnswerReader {
 public:
  explicit AnswerReader(std::string_view text) : in_(text) {}

  Read<std::vector<PhotoMetadata>> read() {
    auto first = next();
    if (!first) return Fail(first.error());
    if (first->kind != EventKind::begin_array) {
      return fault(fmt::format("invalid type: {}, expected an array", describe(*first)), *first);
    }
    std::vector<PhotoMetadata> records;
    for (;;) {
      auto ev = next();
      if (!ev) return Fail(ev.error());
      if (ev->kind == EventKind::end_array) break;
      Read<void> record;
      if (ev->kind == EventKind::begin_object) {
        record = read_object_record(records.emplace_back());
      } else if (ev->kind == EventKind::begin_array) {
        record = read_array_record(records.emplace_back());
      } else {
        return fault(fmt::format("invalid type: {}, expected {}", describe(*ev), record_name), *ev);
      }
      if (!record) return Fail(record.error());
    }
    // The parse is strict: anything but white space after the answer is an error event.
    auto after = next();
    if (!after) return Fail(after.error());
    if (after->kind != EventKind::end) return fault("trailing characters", *after);
    return records;
  }

 private:
  // The next event; a syntax error ends the reading with its own message.
  Read<Event> next() {
    Event ev = in_.next();
    if (ev.kind == EventKind::error) return Fail(std::move(ev.text));
    if (ev.kind == EventKind::other) return fault("binary data in the answer", ev);
    return ev;
  }

  Fail fault(std::string message, const Event& at) const { return Fail(in_.locate(std::move(message), at)); }

  std::string describe(const Event& ev) const {
    if (ev.kind == EventKind::string) return "string " + json_quoted(ev.text);
    return model::json_detail::describe(in_, ev);
  }

  // Keys in any order, each known one once; an unknown key's value is skipped.
  Read<void> read_object_record(PhotoMetadata& record) {
    std::uint32_t seen = 0;
    for (;;) {
      auto key = next();
      if (!key) return Fail(key.error());
      if (key->kind == EventKind::end_object) return {};
      const std::size_t index = field_index(key->text);
      if (index == field_count) {
        if (auto skipped = skip_value(); !skipped) return skipped;
        continue;
      }
      if ((seen >> index) & 1U) return fault(fmt::format("duplicate field `{}`", key->text), *key);
      seen |= 1U << index;
      auto value = next();
      if (!value) return Fail(value.error());
      if (auto assigned = assign(record, index, std::move(*value)); !assigned) return assigned;
    }
  }

  // Values in field order; the fields after the last value stay none.
  Read<void> read_array_record(PhotoMetadata& record) {
    for (std::size_t index = 0;; ++index) {
      auto value = next();
      if (!value) return Fail(value.error());
      if (value->kind == EventKind::end_array) return {};
      if (index == field_count) {
        return fault(fmt::format("too many elements in array, expected {} with at most {} elements", record_name,
                                 field_count),
                     *value);
      }
      if (auto assigned = assign(record, index, std::move(*value)); !assigned) return assigned;
    }
  }

  // One value, whatever it holds, nested objects and arrays included; with
  // `open` containers already begun, everything up to the end of them.
  Read<void> skip_value(std::size_t open = 0) {
    std::size_t depth = open;
    do {
      auto ev = next();
      if (!ev) return Fail(ev.error());
      if (ev->kind == EventKind::begin_object || ev->kind == EventKind::begin_array) {
        ++depth;
      } else if (ev->kind == EventKind::end_object || ev->kind == EventKind::end_array) {
        --depth;
      }
    } while (depth > 0);
    return {};
  }

  // With numeric output ExifTool writes an all-digit text as a number, a text
  // of true or false (in any case) as a boolean in lower case, and a rational
  // it cannot divide (0/0, 1/0) as the string "undef" or "inf". Several values
  // of one tag come as a list: an XMP list as an array, EXIF values as one
  // text of numbers; for a number field the first value counts.
  Read<void> assign(PhotoMetadata& record, std::size_t index, Event v) {
    if (fields[index].type == FieldType::text || v.kind != EventKind::begin_array) {
      return assign_value(record, index, std::move(v));
    }
    auto first = next();
    if (!first) return Fail(first.error());
    if (first->kind == EventKind::end_array) return {};  // none
    if (auto assigned = assign_value(record, index, std::move(*first)); !assigned) return assigned;
    return skip_value(1);
  }

  Read<void> assign_value(PhotoMetadata& record, std::size_t index, Event v) const {
    if (v.kind == EventKind::null) return {};  // null means none
    const Field& field = fields[index];
    const FieldType type = field.type;
    switch (type) {
      case FieldType::text:
        if (v.kind == EventKind::string) {
          record.*field.text = std::move(v.text);
        } else if (is_number(v.kind)) {
          record.*field.text = std::string(in_.number_text(v));
        } else if (v.kind == EventKind::boolean) {
          record.*field.text = v.boolean ? "true" : "false";
        } else {
          break;
        }
        return {};
      case FieldType::real:
        if (v.kind == EventKind::unsigned_integer) {
          record.*field.real = static_cast<double>(v.unsigned_integer);
        } else if (v.kind == EventKind::integer) {
          record.*field.real = static_cast<double>(v.integer);
        } else if (v.kind == EventKind::floating) {
          record.*field.real = v.floating;
        } else if (v.kind == EventKind::string) {
          record.*field.real = first_listed<double>(v.text);
        } else if (v.kind != EventKind::boolean) {  // a boolean is a text: none
          break;
        }
        return {};
      case FieldType::count:
        if (v.kind == EventKind::unsigned_integer && v.unsigned_integer <= std::numeric_limits<std::uint32_t>::max()) {
          record.*field.count = static_cast<std::uint32_t>(v.unsigned_integer);
          return {};
        }
        if (v.kind == EventKind::unsigned_integer || v.kind == EventKind::integer) {
          return fault(fmt::format("invalid value: {}, expected {}", describe(v), expectation(type)), v);
        }
        if (v.kind == EventKind::string) {
          record.*field.count = first_listed<std::uint32_t>(v.text);
          return {};
        }
        if (v.kind == EventKind::boolean) return {};
        break;
    }
    return fault(fmt::format("invalid type: {}, expected {}", describe(v), expectation(type)), v);
  }

  TextEvents in_;
};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<std::string> answer_error(std::span<const std::uint8_t> bytes) {
  auto records = AnswerReader(as_text(bytes)).read();
  if (!records || records->size() != 1) return std::nullopt;
  return std::move(records->front().Error);
}

Result<PhotoMetadata> parse_exiftool_json(std::span<const std::uint8_t> bytes) {
  auto records = AnswerReader(as_text(bytes)).read();
  if (!records) return fail(ErrorKind::Metadata, std::move(records.error()));
  if (records->size() != 1) return fail(ErrorKind::Metadata, std::string(not_one_record));
  PhotoMetadata& record = records->front();
  if (record.Error) return fail(ErrorKind::Metadata, std::move(*record.Error));
  return std::move(record);
}

}  // namespace veltrano::engine
