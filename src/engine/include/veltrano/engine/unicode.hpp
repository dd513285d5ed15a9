// Small Unicode helpers over UTF-8 text: scalar values and well-formedness,
// the control characters that settings and style names refuse, and the
// White_Space property used for trimming. Ill-formed UTF-8 reads as U+FFFD,
// one for each maximal subpart (the decoder is the model's, veltrano/model/utf8.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "veltrano/model/utf8.hpp"

namespace veltrano::engine::unicode {

inline constexpr char32_t replacement = model::utf8::replacement;

// Decodes the scalar value at `pos` and advances past it; an ill-formed
// sequence yields U+FFFD and advances past its maximal subpart.
char32_t next_scalar(std::string_view text, std::size_t& pos);

std::size_t scalar_count(std::string_view text);

// Well-formed UTF-8: no overlong form, surrogate, value beyond U+10FFFF or
// truncated sequence.
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text: well-formed sequences unchanged, each maximal
// subpart of an ill-formed one replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Below U+0020, or U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without White_Space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace veltrano::engine::unicode
