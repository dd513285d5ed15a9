/*
 * Walks UTF-8 text one sequence at a time through sequence_at, whose result gives each step's
 * length, scalar and validity, and advances a byte position by that length until the end.
 * Counting, validation, lossy repair and the search for control scalars all build on that walk.
 * Trimming of white space at both ends also builds on it and returns a view into the caller's
 * text.
 */
#include "veltrano/engine/unicode.hpp"

#include "veltrano/model/utf8.hpp"

namespace veltrano::engine::unicode {

using model::utf8::Sequence;
using model::utf8::sequence_at;

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const Sequence sequence = sequence_at(text, pos);
  pos += sequence.length;
  return sequence.scalar;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  // Each sequence counts once, whether valid or not.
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
      // Each invalid sequence becomes one replacement text, and the walk then skips its length.
      out += model::utf8::replacement_text;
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
    // end only moves past a non-white-space scalar, so trailing white space is dropped: "  ab "
    // gives begin 2 and end 4, so "ab"; text of only white space leaves begin at its size and an
    // empty view.
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace veltrano::engine::unicode
