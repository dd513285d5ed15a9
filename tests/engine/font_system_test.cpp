// The shaping and rasterising layer with the embedded font: only that font is
// known, lines break by word and then by glyph, and drawing reports covered pixels.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include <veltrano/resources/noto_sans_cjk_sc_regular.hpp>

#include "veltrano/engine/font_system.hpp"
#include "veltrano/engine/thread_font_system.hpp"

namespace veltrano::engine {
namespace {

// Sets only the family, to the embedded font's name; every other attribute keeps its default.
FontAttrs embedded() {
  FontAttrs attrs;
  attrs.family = std::string(embedded_font_family);
  return attrs;
}

// Font size 40 px and line height 54 px. The tests below derive their widths and tops from these
// two numbers, for example 80 px for two one-em ideographs.
constexpr TextMetrics metrics{40.0f, 54.0f};

// Shapes with no width limit and no wrapping, then returns the first line's width. at(0) throws on
// empty text, because empty text yields no lines.
float unwrapped_width(std::string_view text) {
  return thread_font_system().shape(text, metrics, std::nullopt, TextWrap::none, embedded()).lines.at(0).width;
}

// The text of each line: from its first glyph's characters to the next line's.
std::vector<std::string> wrapped_lines(std::string_view text, float width) {
  // Each line's first glyph cluster is used as a byte offset into the UTF-8 text, so a space that
  // hangs at a line's end stays in that line's string. Every line must hold at least one glyph, or
  // front() has nothing to read.
  TextBuffer buffer = thread_font_system().shape(text, metrics, width, TextWrap::word_or_glyph, embedded());
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < buffer.lines.size(); ++i) {
    std::size_t begin = buffer.lines[i].glyphs.front().cluster;
    std::size_t end = i + 1 < buffer.lines.size() ? buffer.lines[i + 1].glyphs.front().cluster : text.size();
    lines.emplace_back(text.substr(begin, end - begin));
  }
  return lines;
}

// Glyph id 0 is OpenType's .notdef, the glyph used when the font has no glyph for a character.
bool has_missing_glyph(const TextBuffer& buffer) {
  for (const LayoutLine& line : buffer.lines) {
    for (const LayoutGlyph& glyph : line.glyphs) {
      if (glyph.glyph_id == 0) return true;
    }
  }
  return false;
}

TEST(FontSystem, EmbedsTheReleasedFontFile) {
  auto font = resources::noto_sans_cjk_sc_regular();
  // The size must match before the first four bytes are read below; ASSERT stops the test if it
  // does not.
  ASSERT_EQ(font.size(), 16437364u);
  // An OpenType font with CFF outlines ("OTTO") of 65,535 glyphs.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(font.data()), 4), "OTTO");
}

TEST(FontSystem, KnowsOnlyTheEmbeddedFont) {
  const FontDatabase& database = thread_font_system().database();
  // The database holds exactly one face, and querying any other family returns nothing, so there
  // is no fallback to fonts installed on the system.
  ASSERT_EQ(database.faces().size(), 1u);
  EXPECT_EQ(database.faces()[0].family, "Noto Sans CJK SC");
  EXPECT_EQ(database.faces()[0].weight, 400);
  EXPECT_EQ(thread_font_system().locale(), "zh-CN");
  FontAttrs system_font;
  system_font.family = "DejaVu Sans";
  EXPECT_FALSE(database.query(system_font).has_value());
}

TEST(FontSystem, CharactersTheFontLacksStayMissing) {
  struct Case {
    std::string text;
    std::string family;
    bool missing;
  };
  // Each text is shaped at width 1000 with no wrapping, so it gives one line. The lowercase case
  // shows that family lookup ignores case.
  const Case cases[] = {
      {"索尼 α7R V · 24mm f/1.4", "Noto Sans CJK SC", false},
      {"noto sans cjk sc", "noto sans cjk sc", false},
      {"ნ", "Noto Sans CJK SC", true},         // Georgian: the system's DejaVu Sans has it
      {"相机 😀", "Noto Sans CJK SC", true},   // no emoji in the font
      {"相机", "DejaVu Sans", true},           // no other family is ever consulted
  };
  for (const Case& c : cases) {
    FontAttrs attrs;
    attrs.family = c.family;
    TextBuffer buffer = thread_font_system().shape(c.text, metrics, 1000.0f, TextWrap::none, attrs);
    // A buffer with no lines would make has_missing_glyph return false trivially, so a line is
    // required first.
    ASSERT_FALSE(buffer.lines.empty()) << c.text;
    EXPECT_EQ(has_missing_glyph(buffer), c.missing) << c.text << " in " << c.family;
  }
}

TEST(FontSystem, LinesAreStackedWithTheirHeight) {
  // 100 px fits two 40-px ideographs (80) but not three (120), so six ideographs give three lines.
  TextBuffer buffer = thread_font_system().shape("一二三四五六", metrics, 2.5f * 40.0f,
                                                 TextWrap::word_or_glyph, embedded());
  ASSERT_EQ(buffer.lines.size(), 3u);
  for (std::size_t i = 0; i < buffer.lines.size(); ++i) {
    const LayoutLine& line = buffer.lines[i];
    // Lines are stacked at 0, 54 and 108.
    EXPECT_FLOAT_EQ(line.top, 54.0f * i);
    EXPECT_FLOAT_EQ(line.height, 54.0f);
    EXPECT_FLOAT_EQ(line.width, 80.0f);  // two ideographs of one em each
    // The ideographic em box (0.88 em up, 0.12 em down) is centred in the line.
    EXPECT_NEAR(line.baseline - line.top, (54.0f - 40.0f) / 2 + 0.88f * 40.0f, 1e-3);
    EXPECT_FLOAT_EQ(line.glyphs.front().x, 0.0f);
  }
  // Empty text gives no lines at all, not one empty line.
  EXPECT_TRUE(thread_font_system().shape("", metrics, 100.0f, TextWrap::none, embedded()).lines.empty());
}

TEST(FontSystem, WrapsByWordThenByGlyph) {
  // Both widths are measured with the same metrics, so the case widths below compare exactly with
  // what wrapping sees.
  float word = unwrapped_width("Sony");
  float words = unwrapped_width("Sony Sony");
  struct Case {
    std::string text;
    float width;
    std::vector<std::string> lines;
  };
  // Words are broken only when no word boundary fits. Width 1.0 is narrower than any glyph, yet
  // each line still takes one glyph, so shaping always makes progress.
  const Case cases[] = {
      {"Sony Sony Sony", words + 0.5f, {"Sony Sony ", "Sony"}},
      // A space hanging past the end of a line does not count.
      {"Sony Sony", word, {"Sony ", "Sony"}},
      {"SonySonySony", word, {"Sony", "Sony", "Sony"}},
      {"a SonySony", word, {"a ", "Sony", "Sony"}},
      {"Sony", 1.0f, {"S", "o", "n", "y"}},
      {"镜头焦距", 2.5f * 40.0f, {"镜头", "焦距"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapped_lines(c.text, c.width), c.lines) << c.text;

  // TextWrap::none ignores the width it is given, so one line wider than that width comes out.
  TextBuffer wide = thread_font_system().shape("Sony Sony Sony", metrics, word, TextWrap::none, embedded());
  ASSERT_EQ(wide.lines.size(), 1u);
  EXPECT_GT(wide.lines[0].width, word);
  TextBuffer second = thread_font_system().shape("Sony Sony", metrics, word, TextWrap::word_or_glyph, embedded());
  ASSERT_EQ(second.lines.size(), 2u);
  // The first line's width excludes its trailing space, so it equals the bare word exactly.
  EXPECT_FLOAT_EQ(second.lines[0].width, word);
}

TEST(FontSystem, DrawReportsCoveredPixelsOfEachLine) {
  FontSystem& fonts = thread_font_system();
  // 60 px holds one 40-px ideograph but not two, so there are two lines of one glyph each.
  TextBuffer buffer = fonts.shape("口口", metrics, 60.0f, TextWrap::word_or_glyph, embedded());
  ASSERT_EQ(buffer.lines.size(), 2u);
  GlyphCache cache;
  std::set<std::pair<int, int>> seen;
  // Each range starts at its extreme, so the first pixel reported for a line sets both its minimum
  // and its maximum.
  int min_y[2] = {INT32_MAX, INT32_MAX};
  int max_y[2] = {INT32_MIN, INT32_MIN};
  // The callback is called once per covered pixel with a 1×1 rectangle. It keeps the given red and
  // blue and reports a non-zero alpha.
  draw_text_buffer(buffer, fonts, cache, GlyphColor{1, 2, 3, 255},
                   [&](std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, GlyphColor c) {
                     EXPECT_EQ(w, 1u);
                     EXPECT_EQ(h, 1u);
                     EXPECT_GT(c.a, 0);
                     EXPECT_EQ(c.r, 1);
                     EXPECT_EQ(c.b, 3);
                     // The line tops are 0 and 54, so any row at 54 or below belongs to the second
                     // line.
                     int line = y >= 54 ? 1 : 0;
                     min_y[line] = std::min(min_y[line], y);
                     max_y[line] = std::max(max_y[line], y);
                     // insert returns false for a pair already in the set, which catches a pixel
                     // that is reported twice.
                     EXPECT_TRUE(seen.insert({x, y}).second) << "reported twice: " << x << "," << y;
                     EXPECT_GE(x, 0);
                     // Each line holds one glyph at x 0 with a 40-px advance, so ink never leaves
                     // columns 0–39.
                     EXPECT_LT(x, 40);
                   });
  // The second line's ink is the first's, one line height lower.
  EXPECT_EQ(min_y[1] - min_y[0], 54);
  EXPECT_EQ(max_y[1] - max_y[0], 54);
  // Ink more than 20 rows tall shows the glyph was actually rasterised.
  EXPECT_GT(max_y[0] - min_y[0], 20);
}

TEST(FontSystem, EachThreadHasItsOwn) {
  FontSystem* here = &thread_font_system();
  FontSystem* there = nullptr;
  float width_there = 0;
  // The thread is joined before `there` and `width_there` are read, so the lambda's writes are
  // visible.
  std::thread([&] {
    there = &thread_font_system();
    width_there = unwrapped_width("Sony α7 IV");
  }).join();
  // thread_font_system hands each thread its own instance, yet shaping in either thread gives the
  // same width.
  EXPECT_NE(here, there);
  EXPECT_FLOAT_EQ(width_there, unwrapped_width("Sony α7 IV"));
}

}  // namespace
}  // namespace veltrano::engine
