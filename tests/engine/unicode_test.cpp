#include <gtest/gtest.h>

#include "veltrano/engine/unicode.hpp"

namespace veltrano::engine::unicode {
namespace {

TEST(Unicode, ScalarCountAndInvalidBytes) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("字字"), 2u);
  EXPECT_EQ(scalar_count("😀"), 1u);
  EXPECT_EQ(scalar_count("\xff\xfe"), 2u);     // each invalid byte counts once
  EXPECT_EQ(scalar_count("\xe5\xad"), 2u);     // a cut sequence
  EXPECT_EQ(scalar_count("\xc0\xaf"), 2u);     // overlong
  EXPECT_EQ(scalar_count("\xed\xa0\x80"), 3u);  // a surrogate is no scalar value
}

TEST(Unicode, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space("  a b \t"), "a b");
  EXPECT_EQ(trim_white_space("\u3000字\u00a0"), "字");
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero width space is not White_Space
}

}  // namespace
}  // namespace veltrano::engine::unicode
