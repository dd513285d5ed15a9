#include <gtest/gtest.h>

#include "veltrano/engine/unicode.hpp"

#include <string>
#include <string_view>

namespace veltrano::engine::unicode {
namespace {

TEST(Unicode, ScalarCountAndInvalidBytes) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("字字"), 2u);
  EXPECT_EQ(scalar_count("😀"), 1u);
  EXPECT_EQ(scalar_count("\xff\xfe"), 2u);     // each byte that starts nothing counts once
  EXPECT_EQ(scalar_count("\xe5\xad"), 1u);     // a cut sequence counts once
  EXPECT_EQ(scalar_count("\xc0\xaf"), 2u);     // overlong
  EXPECT_EQ(scalar_count("\xed\xa0\x80"), 3u);  // a surrogate is no scalar value
}

// Each maximal subpart of an ill-formed sequence is one U+FFFD: the longest
// run that starts a well-formed sequence, or else one byte.
TEST(Unicode, LossyConversionReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\u5b57\U0001F600\u00e9", "\u5b57\U0001F600\u00e9"},
      {"\xEF\xBF\xBD", "\uFFFD"},  // a real U+FFFD stays
      {"\xE2\x82" "A", "\uFFFD" "A"},  // cut by a byte that continues nothing
      {"\xE2\x82", "\uFFFD"},      // cut by the end
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xF0\x9F\x98" "A", "\uFFFD" "A"},
      {"\xF0\x80", "\uFFFD\uFFFD"},  // \x80 cannot follow \xF0
      {"\xC0\xAF", "\uFFFD\uFFFD"},  // overlong forms
      {"\xC1\xBF", "\uFFFD\uFFFD"},
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"\xE0\x9F\xBF", "\uFFFD\uFFFD\uFFFD"},
      {"\xE0\xA0\x80", "\u0800"},
      {"\xF0\x8F\xBF\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogates
      {"\xED\xBF\xBF", "\uFFFD\uFFFD\uFFFD"},
      {"\xED\x9F\xBF", "\uD7FF"},
      {"\xEE\x80\x80", "\uE000"},
      {"\xF4\x8F\xBF\xBF", "\U0010FFFF"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xFF\xFE", "\uFFFD\uFFFD"},
      {"\x80\xBF", "\uFFFD\uFFFD"},  // continuation bytes alone
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a\uFFFD\uFFFD\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD" "d"},
  };
  for (const Case& c : cases) {
    const std::string text = lossy_utf8(c.bytes);
    EXPECT_EQ(text, c.text) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(std::string(c.bytes));
    EXPECT_TRUE(is_valid_utf8(text));
    // Reading scalar by scalar gives the same replacements.
    EXPECT_EQ(scalar_count(c.bytes), scalar_count(text)) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Unicode, NextScalarDecodesAndSkipsAWholeSubpart) {
  const std::string_view text = "\xE2\x82" "A\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  EXPECT_EQ(next_scalar(text, pos), replacement);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(next_scalar(text, pos), U'A');
  EXPECT_EQ(next_scalar(text, pos), U'\U0001F600');
  EXPECT_EQ(pos, text.size());
}

TEST(Unicode, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space("  a b \t"), "a b");
  EXPECT_EQ(trim_white_space("\u3000字\u00a0"), "字");
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero width space is not White_Space
}

}  // namespace
}  // namespace veltrano::engine::unicode
