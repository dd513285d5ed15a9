// The writers: key order, the float and string rules, the styles file's
// layout, and that what the writer produces reads back to the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "veltrano/model/json.hpp"

namespace veltrano::model {
namespace {

// Turns a writer that appends to a string into a call that returns a new string; T is deduced from
// both parameters, so the value must have exactly the writer's type.
template <class T>
std::string compact(void (*write)(std::string&, const T&), const T& value) {
  std::string out;
  write(out, value);
  return out;
}

TEST(FloatRule, ShortestRoundTripWholeValuesWithPointNonFiniteAsNull) {
  struct Case {
    float value;
    const char* text;
  };
  // Floats are written in the shortest text that reads back to the same float, e.g.
  // 0.3333333432674408f gives "0.33333334". Whole values keep ".0", negative zero keeps its sign,
  // and NaN and both infinities become null.
  for (const Case& c : {
           Case{0.1f, "0.1"},
           Case{1.0f, "1.0"},
           Case{0.0f, "0.0"},
           Case{-0.0f, "-0.0"},
           Case{0.5f, "0.5"},
           Case{1e-45f, "1e-45"},
           Case{16777216.0f, "16777216.0"},
           Case{0.3333333432674408f, "0.33333334"},
           Case{std::numeric_limits<float>::quiet_NaN(), "null"},
           Case{std::numeric_limits<float>::infinity(), "null"},
           Case{-std::numeric_limits<float>::infinity(), "null"},
       }) {
    std::string out;
    serialize_f32(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
  // Every written finite value reads back as the same float.
  for (float value : {0.1f, 1e-45f, 3.4028235e38f, 1e10f, 1.17549435e-38f, 0.7f, 123456.79f}) {
    std::string out;
    serialize_f32(out, value);
    // Wrapping the text as the first element of a two-element array checks it through the reader's
    // own float parsing, including the largest finite float and the smallest normal one.
    auto read = deserialize_position("[" + out + ", 0]");
    ASSERT_TRUE(read.has_value()) << out << ": " << read.error();
    EXPECT_EQ(read->x, value) << out;
  }
}

TEST(StringRule, OnlyQuoteBackslashAndControlsAreEscaped) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Slash, DEL, multi-byte UTF-8 and U+2028 pass through unchanged. Invalid bytes become U+FFFD,
  // one per maximal ill-formed subpart: ED A0 80 gives three, because ED cannot start a sequence
  // with A0, while E2 82 before "A" gives one, because it is a truncated valid prefix.
  for (const Case& c : {
           Case{"plain", R"("plain")"},
           Case{"q\"b\\s/", R"("q\"b\\s/")"},
           Case{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
           Case{std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
           Case{"\x1b", R"("\u001b")"},
           Case{"\x7f", "\"\x7f\""},
           Case{"\xC2\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"\xC2\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
           Case{"\u2028", "\"\u2028\""},
           // Bytes that are not UTF-8 cannot reach the page as they are.
           Case{"a\xFF"
                "b",
                "\"a\xEF\xBF\xBD"
                "b\""},
           Case{"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
           Case{"\xC3", "\"\xEF\xBF\xBD\""},
           // One U+FFFD for each maximal ill-formed subpart, not for each byte.
           Case{"\xE2\x82"
                "A",
                "\"\xEF\xBF\xBD"
                "A\""},
           Case{"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
       }) {
    std::string out;
    serialize_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(CompactWriter, DefaultFrameOptionsWithoutBackgroundStrength) {
  FrameOptions options;
  // Set to a non-default value to show that the compact writer leaves the field out entirely, not
  // just when it holds the default.
  options.backgroundStrength = 99;
  EXPECT_EQ(compact(serialize_frame_options_compact, options),
            R"({"topPercent":6,"leftPercent":6,"rightPercent":6,"blurMarginPercent":10,"blurStrength":50,)"
            R"("cornerPercent":0,"shadow":false,"shadowSizePercent":3,"shadowOpacity":30})");
  // Reading it back gives the in-memory default again.
  auto read = deserialize_frame_options(compact(serialize_frame_options_compact, options));
  ASSERT_TRUE(read.has_value()) << read.error();
  // The value comes back as the default 30, not 99, because the field is never written.
  EXPECT_EQ(read->backgroundStrength, 30);
}

std::string as_json_string(std::string_view text) {
  std::string out;
  serialize_string(out, text);
  return out;
}

// Every TextOptions field is written: unset fontSize and color appear as null, and an empty custom
// map as {}.
TEST(CompactWriter, TextOptionsWriteEveryFieldAbsentOnesAsNull) {
  const std::string line = as_json_string(default_copyright_options().text);
  EXPECT_EQ(compact(serialize_text_options_compact, TextOptions{}),
            R"({"copyright":{"enabled":false,"text":)" + line +
                R"(},"logo":{"brand":"none","widthPercent":10},"fontSize":null,"color":null,"custom":{}})");

  TextOptions options;
  options.logo = {LogoBrand::xiaomi, 12};
  options.fontSize = 48;
  options.color = Rgb{255, 0, 16};
  // Given custom8 first, the entries are still written custom1 then custom8, so custom keys are
  // written in LayerField order too.
  options.custom = {{LayerField::custom8, "8"}, {LayerField::custom1, "1"}};
  EXPECT_EQ(compact(serialize_text_options_compact, options),
            R"({"copyright":{"enabled":false,"text":)" + line +
                R"(},"logo":{"brand":"xiaomi","widthPercent":12},"fontSize":48,"color":[255,0,16],)"
                R"("custom":{"custom1":"1","custom8":"8"}})");
}

TEST(CompactWriter, LayerMapsInLayerOrderNotAlphabetical) {
  Positions positions = {{LayerField::logo, {1.0f, 0.0f}},
                         {LayerField::title, {0.5f, 0.25f}},
                         {LayerField::copyright, {0.0f, 1.0f}},
                         {LayerField::custom8, {0.1f, 0.2f}},
                         {LayerField::custom2, {0.0f, 0.0f}}};
  EXPECT_EQ(compact(serialize_positions_compact, positions),
            R"({"title":{"x":0.5,"y":0.25},"custom2":{"x":0.0,"y":0.0},"custom8":{"x":0.1,"y":0.2},)"
            R"("copyright":{"x":0.0,"y":1.0},"logo":{"x":1.0,"y":0.0}})");
  std::string field;
  serialize_layer_field_compact(field, LayerField::custom3);
  EXPECT_EQ(field, R"("custom3")");
  // A NaN coordinate is written as null, following the float rule.
  EXPECT_EQ(compact(serialize_position_compact, Position{std::nanf(""), 1.0f}), R"({"x":null,"y":1.0})");
}

TEST(CompactWriter, FooterTextAndStyleList) {
  EXPECT_EQ(compact(serialize_footer_text, FooterText{"t", "c", "l", "e", "d", "s"}),
            R"({"title":"t","camera":"c","lens":"l","exposure":"e","date":"d","signature":"s"})");
  EXPECT_EQ(serialize_style_list_compact({}), "[]");

  Style style;
  style.name = "n";
  style.settings.barPercent = 10;
  style.settings.jpegQuality = 90;
  style.settings.format = ExportFormat::png;
  style.settings.frameStyle = FrameStyle::blur;
  style.settings.palette = Palette::dark;
  style.settings.textOptions.copyright.text = "c";
  // The list is checked in fragments: textOptions leads each style, then positions, frameStyle,
  // palette and frameOptions, then barPercent, jpegQuality, format and signature.
  const std::string list = serialize_style_list_compact({style, style});
  EXPECT_TRUE(list.starts_with(R"([{"name":"n","settings":{"textOptions":{"copyright":)")) << list;
  EXPECT_NE(list.find(R"("positions":{},"frameStyle":"blur","palette":"dark","frameOptions":{"topPercent":6,)"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(R"("shadowOpacity":30},"barPercent":10,"jpegQuality":90,"format":"png","signature":""}},{)"),
            std::string::npos)
      << list;
  // None of the values contain whitespace, so any space, newline or tab would have to come from
  // the compact writer itself.
  EXPECT_EQ(list.find_first_of(" \n\t"), std::string::npos) << list;
}

TEST(PrettyWriter, EmptyLibraryIsFourLines) {
  Library library;
  library.version = 7;
  // An empty styles array stays `[]` on one line, and there is no trailing newline.
  EXPECT_EQ(serialize_library_pretty(library), "{\n  \"version\": 7,\n  \"styles\": []\n}");
}

Library full_library() {
  Style first;
  first.name = "Ünïcode \"quoted\"\tname";
  Settings& s = first.settings;
  s.textOptions.copyright = {true, "\xC2\xA9 me\n"};
  s.textOptions.logo = {LogoBrand::sony, 30};
  s.textOptions.fontSize = 512;
  s.textOptions.color = Rgb{1, 2, 3};
  s.textOptions.custom = {{LayerField::custom2, "two"}, {LayerField::custom1, "one"}};
  s.positions = {{LayerField::logo, {0.1f, 1.0f}}, {LayerField::title, {1e-45f, 0.33333334f}}};
  s.frameStyle = FrameStyle::frame;
  s.palette = Palette::dark;
  s.frameOptions = {1, 2, 3, 4, 5, 6, true, 7, 8, 30};
  s.barPercent = 255;
  s.jpegQuality = 0;
  s.format = ExportFormat::png;
  s.signature = "sig";
  Style second;
  second.name = "plain";
  second.settings.barPercent = 12;
  second.settings.jpegQuality = 90;
  Library library;
  library.version = 4294967295u;
  library.styles = {first, second};
  return library;
}

TEST(PrettyWriter, LayoutOfAStyle) {
  Library library;
  library.version = 7;
  Style style;
  style.name = "a";
  style.settings.textOptions.copyright.text = "c";
  style.settings.textOptions.color = Rgb{255, 0, 0};
  style.settings.positions = {{LayerField::date, {0.5f, 1.0f}}};
  style.settings.barPercent = 10;
  style.settings.jpegQuality = 90;
  library.styles = {style};
  // Two spaces of indent per level and ": " after keys. Even short arrays put one element per
  // line, while an empty map stays `{}`.
  EXPECT_EQ(serialize_library_pretty(library), R"({
  "version": 7,
  "styles": [
    {
      "name": "a",
      "settings": {
        "textOptions": {
          "copyright": {
            "enabled": false,
            "text": "c"
          },
          "logo": {
            "brand": "none",
            "widthPercent": 10
          },
          "fontSize": null,
          "color": [
            255,
            0,
            0
          ],
          "custom": {}
        },
        "positions": {
          "date": {
            "x": 0.5,
            "y": 1.0
          }
        },
        "frameStyle": "bar",
        "palette": "light",
        "frameOptions": {
          "topPercent": 6,
          "leftPercent": 6,
          "rightPercent": 6,
          "blurMarginPercent": 10,
          "blurStrength": 50,
          "cornerPercent": 0,
          "shadow": false,
          "shadowSizePercent": 3,
          "shadowOpacity": 30
        },
        "barPercent": 10,
        "jpegQuality": 90,
        "format": "jpg",
        "signature": ""
      }
    }
  ]
})");
}

TEST(PrettyWriter, FullLibraryRoundTripsThroughTheReader) {
  const Library library = full_library();
  const std::string written = serialize_library_pretty(library);
  auto read = deserialize_library(written);
  // On failure, the written text is printed after the error so its layout can be inspected.
  ASSERT_TRUE(read.has_value()) << read.error() << "\n" << written;
  EXPECT_EQ(*read, library);
  // Writing the read value again must give identical bytes, so the pretty output has a single
  // fixed form.
  EXPECT_EQ(serialize_library_pretty(*read), written);
  EXPECT_FALSE(written.ends_with("\n"));

  // The compact list reads back the same way.
  const std::string list = serialize_style_list_compact(library.styles);
  // The compact list is embedded in a library wrapper so that deserialize_library can read it.
  auto styles = deserialize_library(R"({"version": 1, "styles": )" + list + "}");
  ASSERT_TRUE(styles.has_value()) << styles.error();
  EXPECT_EQ(styles->styles, library.styles);
}

TEST(PrettyWriter, BackgroundStrengthIsNeverWritten) {
  Library library = full_library();
  library.styles[0].settings.frameOptions.backgroundStrength = 99;
  const std::string written = serialize_library_pretty(library);
  EXPECT_EQ(written.find("backgroundStrength"), std::string::npos);
  auto read = deserialize_library(written);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The library holds 99, yet the field reads back as the default 30, which is why full_library
  // keeps it at 30 for its round trip.
  EXPECT_EQ(read->styles[0].settings.frameOptions.backgroundStrength, 30);
}

TEST(PrettyWriter, PartsAtANestingLevel) {
  std::string out = "x";
  // Part writers append to `out` without clearing it. At nesting level n, members are indented
  // 2(n+1) spaces and the closing brace 2n: for level 2 that is 6 and 4.
  serialize_position_pretty(out, Position{0.25f, 0.0f}, 2);
  EXPECT_EQ(out, "x{\n      \"x\": 0.25,\n      \"y\": 0.0\n    }");
  std::string empty;
  serialize_positions_pretty(empty, {}, 3);
  // An empty positions map is written as `{}` whatever the level.
  EXPECT_EQ(empty, "{}");
  std::string field;
  serialize_layer_field_pretty(field, LayerField::logo);
  EXPECT_EQ(field, R"("logo")");
}

}  // namespace
}  // namespace veltrano::model
