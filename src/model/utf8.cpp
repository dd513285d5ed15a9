#include "veltrano/model/utf8.hpp"

#include <optional>

namespace veltrano::model::utf8 {
namespace {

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

}  // namespace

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

}  // namespace veltrano::model::utf8
