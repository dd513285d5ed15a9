// The one UTF-8 decoder of the program. A sequence is either a well-formed
// scalar value or, when ill-formed, its maximal subpart: the longest run of
// bytes that starts a well-formed sequence, or else a single byte. Each
// maximal subpart stands for one U+FFFD ("\xE2\x82A" is U+FFFD, "A";
// "\xF0\x80" is U+FFFD twice, since no sequence starts with those two bytes).
#pragma once

#include <cstddef>
#include <string_view>

namespace veltrano::model::utf8 {

inline constexpr char32_t replacement = 0xFFFD;
inline constexpr std::string_view replacement_text = "\xEF\xBF\xBD";

struct Sequence {
  char32_t scalar;     // U+FFFD when not valid
  std::size_t length;  // at least 1
  bool valid;
};

// The sequence that starts at `text[pos]`; `pos` must lie inside `text`.
Sequence sequence_at(std::string_view text, std::size_t pos);

}  // namespace veltrano::model::utf8
