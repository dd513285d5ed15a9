#include "veltrano/engine/unicode.hpp"

#include <optional>

namespace veltrano::engine::unicode {
namespace {

constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

// One sequence at a position: a scalar value and its length, or an ill-formed
// sequence and the length of its maximal subpart (at least one byte).
struct Sequence {
  char32_t scalar;
  std::size_t length;
  bool valid;
};

// The well-formed sequences of the Unicode table: the number of continuation
// bytes a lead byte takes and the range of the first of them, which is where
// overlong forms, surrogates and values beyond U+10FFFF are cut off.
struct Lead {
  std::size_t continuations;
  unsigned char low, high;
};

// None for a byte that starts no sequence (a continuation byte, C0, C1, F5 to FF).
constexpr std::optional<Lead> lead_of(unsigned char byte) {
  if (byte < 0x80) return Lead{0, 0, 0};
  if (byte >= 0xC2 && byte <= 0xDF) return Lead{1, 0x80, 0xBF};
  if (byte == 0xE0) return Lead{2, 0xA0, 0xBF};
  if (byte == 0xED) return Lead{2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return Lead{2, 0x80, 0xBF};
  if (byte == 0xF0) return Lead{3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return Lead{3, 0x80, 0xBF};
  if (byte == 0xF4) return Lead{3, 0x80, 0x8F};
  return std::nullopt;
}

Sequence sequence_at(std::string_view text, std::size_t pos) {
  const auto lead_byte = static_cast<unsigned char>(text[pos]);
  const std::optional<Lead> lead = lead_of(lead_byte);
  if (!lead) return {replacement, 1, false};
  if (lead->continuations == 0) return {lead_byte, 1, true};
  char32_t value = lead_byte & (0x3F >> lead->continuations);
  for (std::size_t i = 1; i <= lead->continuations; ++i) {
    const unsigned char low = i == 1 ? lead->low : 0x80, high = i == 1 ? lead->high : 0xBF;
    if (pos + i >= text.size()) return {replacement, i, false};
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (byte < low || byte > high) return {replacement, i, false};
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, lead->continuations + 1, true};
}

}  // namespace

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const Sequence sequence = sequence_at(text, pos);
  pos += sequence.length;
  return sequence.scalar;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_scalar(text, pos);
  return count;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Sequence sequence = sequence_at(text, pos);
    if (!sequence.valid) return false;
    pos += sequence.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, pos);
    if (sequence.valid) {
      out.append(bytes.substr(pos, sequence.length));
    } else {
      out += replacement_utf8;
    }
    pos += sequence.length;
  }
  return out;
}

bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(next_scalar(text, pos))) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_scalar(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    char32_t c = next_scalar(text, pos);
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace veltrano::engine::unicode
