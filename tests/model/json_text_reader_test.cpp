// The reader of JSON text: forms, defaults, null and number rules, repeated
// keys, enumerations, the styles file's root and the places named in errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "veltrano/model/json.hpp"

namespace veltrano::model {
namespace {

// One text the reader must refuse, with a fragment its error has to contain; the match is by
// substring, so `says` can leave out the place or the rest of the message.
struct Refused {
  const char* text;
  const char* says;  // a part of the error text
};

// Checks a refused read: the error must contain `says`, and both the text and the full error are
// printed on a mismatch.
template <class T>
void expect_refused(const JsonResult<T>& read, const Refused& c) {
  // ASSERT ends the helper here when a value was read, so `error()` below is only ever called on a
  // result that holds an error.
  ASSERT_FALSE(read.has_value()) << c.text;
  EXPECT_NE(read.error().find(c.says), std::string::npos) << c.text << "\n  error: " << read.error();
}

// An empty object and an empty array both read as a TextOptions with every field at its default,
// and whitespace around or inside the brackets is accepted.
TEST(TextOptionsText, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  for (const char* text : {"{}", "[]", " \n\t{ }\r\n"}) {
    auto read = deserialize_text_options(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, TextOptions{}) << text;
    EXPECT_EQ(read->copyright, default_copyright_options());
  }
}

// A null for fontSize or color reads as if the key were absent, so it gives the default; for every
// other key in this test null is refused.
TEST(TextOptionsText, NullMeansNoValueOnlyForFontSizeAndColor) {
  auto read = deserialize_text_options(R"({"fontSize": null, "color": null})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, TextOptions{});

  // Keys may come in any order, and `custom` becomes a map ordered by layer, so custom2 written
  // first still compares equal below; 4294967295 is the largest 32-bit value, so fontSize takes
  // it.
  auto full = deserialize_text_options(
      R"({"custom": {"custom2": "b", "custom1": "a"}, "color": [1, 2, 3], "fontSize": 4294967295,
          "logo": {"brand": "sony", "widthPercent": 12}, "copyright": {"text": "c", "enabled": true}})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->fontSize, 4294967295u);
  EXPECT_EQ(full->color, (Rgb{1, 2, 3}));
  EXPECT_EQ(full->logo, (LogoOptions{LogoBrand::sony, 12}));
  EXPECT_EQ(full->copyright, (CopyrightOptions{true, "c"}));
  EXPECT_EQ(full->custom, (std::map<LayerField, std::string>{{LayerField::custom1, "a"}, {LayerField::custom2, "b"}}));

  for (const Refused& c : {
           Refused{R"({"logo": null})", "invalid type: null, expected struct LogoOptions"},
           Refused{R"({"custom": null})", "invalid type: null, expected a map"},
           Refused{R"({"copyright": null})", "expected struct CopyrightOptions"},
           Refused{R"({"copyright": {"text": null}})", "invalid type: null, expected a string"},
           Refused{R"({"copyright": {"enabled": 1}})", "invalid type: integer 1, expected a boolean"},
           Refused{R"({"fontSize": 4294967296})", "invalid value: integer 4294967296"},
           Refused{R"({"fontSize": "12"})", R"(invalid type: string "12")"},
           Refused{R"({"custom": []})", "invalid type: array, expected a map"},
           Refused{R"("x")", R"(invalid type: string "x", expected struct TextOptions)"},
           Refused{"null", "invalid type: null, expected struct TextOptions"},
       }) {
    expect_refused(deserialize_text_options(c.text), c);
  }
}

TEST(TextOptionsText, MissingCopyrightPartsTakeTheDefaultLine) {
  auto read = deserialize_text_options(R"({"copyright": {"enabled": true}})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->copyright.enabled);
  EXPECT_EQ(read->copyright.text, default_copyright_options().text);
}

// Keys are matched case by case: `fontsize` is unknown, and the error lists every accepted field
// in order; a record field given twice is refused, even with the same value.
TEST(TextOptionsText, UnknownAndRepeatedKeys) {
  for (const Refused& c : {
           Refused{R"({"fontsize": 12})",
                   "unknown field `fontsize`, expected one of `copyright`, `logo`, `fontSize`, `color`, `custom`"},
           Refused{R"({"fontSize": 12, "fontSize": 13})", "duplicate field `fontSize`"},
           Refused{R"({"custom": {"Custom1": "a"}})",
                   "unknown variant `Custom1`, expected one of `title`, `camera`, `lens`, `exposure`, `date`, "
                   "`signature`, `custom1`, `custom2`, `custom3`, `custom4`, `custom5`, `custom6`, `custom7`, "
                   "`custom8`, `copyright`, `logo`"},
       }) {
    expect_refused(deserialize_text_options(c.text), c);
  }
  // A map keyed by layer takes the later of two entries; `title` is only
  // refused later, by the validation.
  auto read = deserialize_text_options(R"({"custom": {"custom1": "first", "title": "t", "custom1": "second"}})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->custom,
            (std::map<LayerField, std::string>{{LayerField::title, "t"}, {LayerField::custom1, "second"}}));
}

// `color` must be an array of exactly three integers from 0 to 255; two, none or four entries,
// 256, or a name are each refused.
TEST(ColorText, ExactlyThreeChannels) {
  for (const Refused& c : {
           Refused{R"({"color": [255, 0]})", "invalid length 2, expected an array of length 3"},
           Refused{R"({"color": []})", "invalid length 0, expected an array of length 3"},
           Refused{R"({"color": [255, 0, 0, 0]})", "expected an array of length 3"},
           Refused{R"({"color": [256, 0, 0]})", "invalid value: integer 256"},
           Refused{R"({"color": "red"})", "expected an array of length 3"},
       }) {
    expect_refused(deserialize_text_options(c.text), c);
  }
}

// Each case gives the expected widthPercent, or nullopt when the text must be refused: only whole
// numbers without a fraction or an exponent count, from 0 to 255; 10.0 and 1e1 are refused though
// they equal 10, 256 and -1 fall outside the range, -0 reads as 0, 2^64 overflows, and a boolean
// is not a number.
TEST(NumbersText, WholeNumbersWithoutFractionOrExponent) {
  struct Case {
    const char* text;
    std::optional<std::uint8_t> width;
  };
  for (const Case& c : {
           Case{R"({"widthPercent": 10})", 10},
           Case{R"({"widthPercent": 0})", 0},
           Case{R"({"widthPercent": 255})", 255},
           Case{R"({"widthPercent": 10.0})", std::nullopt},
           Case{R"({"widthPercent": 1e1})", std::nullopt},
           Case{R"({"widthPercent": 256})", std::nullopt},
           Case{R"({"widthPercent": -1})", std::nullopt},
           Case{R"({"widthPercent": -0})", 0},
           Case{R"({"widthPercent": 18446744073709551616})", std::nullopt},
           Case{R"({"widthPercent": true})", std::nullopt},
       }) {
    auto read = deserialize_logo_options(c.text);
    if (c.width) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
      EXPECT_EQ(read->widthPercent, *c.width) << c.text;
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
  // A number written with a fraction is typed as a float, so the error calls it a number, not an
  // integer out of range.
  EXPECT_NE(deserialize_logo_options(R"({"widthPercent": 6.0})").error().find("invalid type: number 6.0"),
            std::string::npos);
}

// FrameOptions also reads from an array in field order; a shorter array fills only its first
// fields and leaves the rest at their defaults, so [8] changes topPercent alone.
TEST(FrameOptionsText, ArrayFormAndBackgroundStrength) {
  auto short_array = deserialize_frame_options("[8]");
  ASSERT_TRUE(short_array.has_value()) << short_array.error();
  FrameOptions expected;
  expected.topPercent = 8;
  EXPECT_EQ(*short_array, expected);

  auto full = deserialize_frame_options("[1, 2, 3, 4, 5, 6, true, 7, 8, 9]");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, (FrameOptions{1, 2, 3, 4, 5, 6, true, 7, 8, 9}));

  // At most ten elements; an eleventh is refused.
  expect_refused(deserialize_frame_options("[1, 2, 3, 4, 5, 6, true, 7, 8, 9, 10]"),
                 {"[...11 values]", "too many elements in array, expected struct FrameOptions with 10 elements"});
  // The seventh element is a boolean, so 0 there is refused rather than taken as false.
  expect_refused(deserialize_frame_options("[1, 2, 3, 4, 5, 6, 0]"), {"[shadow 0]", "expected a boolean"});

  // The object form reads backgroundStrength; the fields it does not name keep their defaults,
  // topPercent among them at 6.
  auto kept = deserialize_frame_options(R"({"backgroundStrength": 99})");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->backgroundStrength, 99);
  EXPECT_EQ(kept->topPercent, 6);
}

// Position needs both x and y in either form: the array form needs exactly two elements, and a
// coordinate must be a number, with null and a quoted "0" both refused.
TEST(PositionText, RequiredFields) {
  for (const Refused& c : {
           Refused{R"({"x": 0.5})", "missing field `y`"},
           Refused{R"({"y": 0.5})", "missing field `x`"},
           Refused{"{}", "missing field `x`"},
           Refused{"[0.5]", "invalid length 1, expected struct Position with 2 elements"},
           Refused{"[]", "invalid length 0, expected struct Position with 2 elements"},
           Refused{"[0.5, 0.5, 0.5]", "expected struct Position with 2 elements"},
           Refused{R"({"x": 0.5, "y": null})", "invalid type: null, expected a number"},
           Refused{R"({"x": 0.5, "y": "0"})", "expected a number"},
           Refused{"0.5", "expected struct Position"},
       }) {
    expect_refused(deserialize_position(c.text), c);
  }
  // Object keys may come in any order, and whole numbers are accepted as coordinates.
  auto whole = deserialize_position(R"({"y": 0, "x": 1})");
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(*whole, (Position{1.0f, 0.0f}));
  auto array = deserialize_position("[0.25, 1e-1]");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, (Position{0.25f, 0.1f}));
}

// The next float above 1 is 1 + 2^-23; the text lies a hair above the midpoint 1 + 2^-24, so
// reading it straight to float has to give that next float.
TEST(PositionText, NumbersGoStraightToTheNearestFloat) {
  // Just above the midpoint of 1 and the next float: its nearest double is the
  // midpoint itself, so a detour through double would round down to 1.
  auto read = deserialize_position(R"({"x": 1.0000000596046447753906250000000001, "y": -1e39})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->x, std::nextafter(1.0f, 2.0f));
  // Beyond the float range the value becomes infinite (validation refuses it).
  EXPECT_TRUE(std::isinf(read->y) && read->y < 0);

  // 1e-45 rounds to the smallest subnormal float, 2^-149 (about 1.4e-45); 16777217 is 2^24 + 1,
  // which no float holds, and the tie rounds to the even neighbour, 2^24 = 16777216.
  auto tiny = deserialize_position("[1e-45, 16777217]");
  ASSERT_TRUE(tiny.has_value()) << tiny.error();
  EXPECT_EQ(tiny->x, std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(tiny->y, 16777216.0f);
}

// An enumeration reads from its name or from an object with that name as its only key and null as
// its value; whitespace around the key is allowed, names are case-sensitive, and an empty object,
// two keys, a non-null value, a number or a bare null are refused.
TEST(EnumerationsText, NameOrOneKeyObjectWithNull) {
  struct Case {
    const char* text;
    std::optional<LogoBrand> brand;
    const char* says;
  };
  for (const Case& c : {
           Case{R"({"brand": "sony"})", LogoBrand::sony, ""},
           Case{R"({"brand": {"sony": null}})", LogoBrand::sony, ""},
           Case{R"({"brand": { "xiaomi" : null }})", LogoBrand::xiaomi, ""},
           Case{R"({"brand": "Sony"})", std::nullopt,
                "unknown variant `Sony`, expected one of `none`, `xiaomi`, `sony`"},
           Case{R"({"brand": {"sony": 1}})", std::nullopt, "invalid type: integer 1, expected null"},
           Case{R"({"brand": {}})", std::nullopt, "expected map with a single key"},
           Case{R"({"brand": {"sony": null, "none": null}})", std::nullopt, "expected map with a single key"},
           Case{R"({"brand": {"Sony": null}})", std::nullopt, "unknown variant `Sony`"},
           Case{R"({"brand": 1})", std::nullopt, "invalid type: integer 1, expected variant identifier"},
           Case{R"({"brand": null})", std::nullopt, "invalid type: null, expected variant identifier"},
       }) {
    auto read = deserialize_logo_options(c.text);
    if (c.brand) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
      EXPECT_EQ(read->brand, *c.brand) << c.text;
    } else {
      expect_refused(read, {c.text, c.says});
    }
  }
  // The same one-key form works for a layer field read on its own.
  auto field = deserialize_layer_field(R"({"custom8": null})");
  ASSERT_TRUE(field.has_value()) << field.error();
  EXPECT_EQ(*field, LayerField::custom8);
}

// Only the four fields Settings cannot do without; its other fields are left out so that they take
// their defaults.
constexpr const char* minimal_settings = R"({"barPercent": 10, "jpegQuality": 90, "format": "jpg", "signature": "s"})";

TEST(SettingsText, OnlyTheRequiredFieldsGiveDefaultsForTheRest) {
  auto read = deserialize_settings(minimal_settings);
  ASSERT_TRUE(read.has_value()) << read.error();
  Settings expected;
  expected.barPercent = 10;
  expected.jpegQuality = 90;
  expected.signature = "s";
  EXPECT_EQ(*read, expected);
}

// Missing required fields are named, the first one missing in the order barPercent, jpegQuality,
// signature; a four-element array is refused because the array form is checked against all nine
// elements; unknown fields and variants list what is accepted, and a null textOptions is refused
// like any other record.
TEST(SettingsText, RequiredFieldsAndForms) {
  for (const Refused& c : {
           Refused{R"({"barPercent": 10, "format": "png"})", "missing field `jpegQuality`"},
           Refused{R"({"format": "png"})", "missing field `barPercent`"},
           Refused{R"({"barPercent": 10, "jpegQuality": 90, "format": "png"})", "missing field `signature`"},
           Refused{"[{}, {}, \"bar\", \"light\"]", "invalid length 4, expected struct Settings with 9 elements"},
           Refused{R"({"barPercent": 10, "jpegquality": 90, "format": "jpg", "signature": ""})",
                   "unknown field `jpegquality`, expected one of `textOptions`, `positions`, `frameStyle`, `palette`, "
                   "`frameOptions`, `barPercent`, `jpegQuality`, `format`, `signature`"},
           Refused{R"({"barPercent": 10, "jpegQuality": 90, "format": "JPG", "signature": ""})",
                   "unknown variant `JPG`, expected one of `jpg`, `png`"},
           Refused{R"({"barPercent": 10, "jpegQuality": 90, "format": 1, "signature": ""})", "integer 1"},
           Refused{R"({"barPercent": 10, "jpegQuality": 90, "format": null, "signature": ""})", "null"},
           Refused{R"({"textOptions": null, "barPercent": 10, "jpegQuality": 90, "format": "jpg", "signature": ""})",
                   "invalid type: null, expected struct TextOptions"},
           Refused{R"({"frameStyle": "Bar", "barPercent": 10, "jpegQuality": 90, "format": "jpg", "signature": ""})",
                   "unknown variant `Bar`, expected one of `bar`, `frame`, `blur`"},
           Refused{"true", "invalid type: boolean true, expected struct Settings"},
       }) {
    expect_refused(deserialize_settings(c.text), c);
  }
  // The export format also accepts the one-key object form of an enumeration.
  auto png = deserialize_settings(R"({"barPercent": 10, "jpegQuality": 90, "format": {"png": null}, "signature": ""})");
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(png->format, ExportFormat::png);

  // The array form follows the field order named in the unknown-field error: text options,
  // positions, frame style, palette, frame options, barPercent, jpegQuality, format, signature;
  // positions is a map from layer to position, and here the logo's position is itself an array.
  auto array = deserialize_settings(R"([{}, {"logo": [0, 1]}, "blur", "dark", [1], 12, 80, "png", "sig"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->frameStyle, FrameStyle::blur);
  EXPECT_EQ(array->palette, Palette::dark);
  EXPECT_EQ(array->frameOptions.topPercent, 1);
  EXPECT_EQ(array->signature, "sig");
  EXPECT_EQ(array->positions.at(LayerField::logo), (Position{0.0f, 1.0f}));
}

// A style needs its name and its settings; a repeated name is refused, and the array form needs
// exactly two elements.
TEST(StyleText, RequiredFields) {
  for (const Refused& c : {
           Refused{R"(["name only"])", "invalid length 1, expected struct Style with 2 elements"},
           Refused{R"({"settings": {"barPercent": 1, "jpegQuality": 2, "format": "png", "signature": ""}})",
                   "missing field `name`"},
           Refused{R"({"name": "a"})", "missing field `settings`"},
           Refused{R"({"name": "a", "name": "b"})", "duplicate field `name`"},
           Refused{"[]", "invalid length 0, expected struct Style with 2 elements"},
           Refused{"7", "expected struct Style"},
       }) {
    expect_refused(deserialize_style(c.text), c);
  }
}

// Whitespace before and after the root is accepted, and version takes the full 32-bit range up to
// 4294967295.
TEST(LibraryText, RootAndWhatSurroundsIt) {
  auto read = deserialize_library("\n {\"styles\": [], \"version\": 4294967295} \r\n\t");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->version, 4294967295u);
  EXPECT_TRUE(read->styles.empty());

  for (const Refused& c : {
           // Anything after the root is refused with its place, the byte-order mark included; the
           // root here is 28 characters long, so a trailing `x` after one space is at column 30,
           // and empty text fails at column 0 because nothing was read.
           Refused{R"({"version": 7, "styles": []} x)", "trailing characters at line 1 column 30"},
           Refused{R"({"version": 7, "styles": []}{})", "trailing characters"},
           Refused{"\xEF\xBB\xBF{\"version\": 7, \"styles\": []}", "byte-order mark"},
           Refused{R"(x{"version": 7, "styles": []})", "at line 1 column 1"},
           Refused{"", "at line 1 column 0"},
           Refused{R"({"version": 7})", "missing field `styles`"},
           Refused{R"({"styles": []})", "missing field `version`"},
           Refused{"[7]", "invalid length 1, expected struct Library with 2 elements"},
           Refused{R"({"version": -1, "styles": []})", "invalid value: integer -1"},
           Refused{R"({"version": 4294967296, "styles": []})", "invalid value: integer 4294967296"},
           Refused{R"({"version": 7, "styles": {}})", "invalid type: object"},
           Refused{"[]", "invalid length 0, expected struct Library with 2 elements"},
       }) {
    expect_refused(deserialize_library(c.text), c);
  }
}

// The parser underneath would take a NUL byte for the end of the text.
TEST(LibraryText, ANulByteEndsNothing) {
  using namespace std::string_literals;
  const std::string root = R"({"version": 7, "styles": []})";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {root + "\0"s, "trailing characters at line 1 column 29"},
      {root + std::string(100, '\0'), "trailing characters at line 1 column 29"},
      {root + " \0 {}"s, "trailing characters at line 1 column 30"},
      {root + "\r\n\0"s, "trailing characters at line 2 column 1"},
      {"\0"s + root, "syntax error while parsing value - unexpected '<U+0000>'; expected '[', '{', or a literal "
                      "at line 1 column 1"},
      {R"({"version": 7,)" "\0"s R"( "styles": []})",
       "syntax error while parsing object key - unexpected '<U+0000>'; expected string literal at line 1 column 15"},
      {R"({"version": 7, "styles": [")" "\0"s R"("]})",
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to "
       "\\u0000; last read: '\"<U+0000>' at line 1 column 28"},
  };
  // Each text must be refused with exactly this error, so the NUL has to be treated as a byte of
  // the text, not as its end.
  for (const Case& c : cases) {
    auto read = deserialize_library(c.text);
    ASSERT_FALSE(read.has_value()) << c.text.size();
    EXPECT_EQ(read.error(), c.error);
  }
  // The same holds for a single position: the nine characters of `[0.5, 1]` leave the NUL at
  // column 9.
  auto position = deserialize_position("[0.5, 1]\0"s);
  ASSERT_FALSE(position.has_value());
  EXPECT_EQ(position.error(), "trailing characters at line 1 column 9");
}

// A fault in the second style refuses the whole library; no partial list of the valid styles is
// returned.
TEST(LibraryText, OneFaultyStyleFailsTheWholeFile) {
  const std::string text = std::string(R"({"version": 7, "styles": [{"name": "a", "settings": )") + minimal_settings +
                           R"(}, {"name": "b", "settings": {}}]})";
  expect_refused(deserialize_library(text), {"second style", "missing field `barPercent`"});
}

// The library reader keeps the same rules for repeated keys as the stand-alone readers: the later
// entry of a layer map wins, while a repeated record field, even one with an equal value, is
// refused.
TEST(LibraryText, RepeatedKeysOfRecordsAndOfLayerMaps) {
  auto settings_with = [](const std::string& inner) {
    return R"({"version": 7, "styles": [{"name": "a", "settings": {"textOptions": )" + inner +
           R"(, "barPercent": 10, "jpegQuality": 90, "format": "jpg", "signature": ""}}]})";
  };
  auto later_wins = deserialize_library(settings_with(R"({"custom": {"custom1": "old", "custom1": "new"}})"));
  ASSERT_TRUE(later_wins.has_value()) << later_wins.error();
  EXPECT_EQ(later_wins->styles[0].settings.textOptions.custom.at(LayerField::custom1), "new");

  auto refused = deserialize_library(settings_with(R"({"fontSize": 12, "fontSize": 12})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("duplicate field `fontSize`"), std::string::npos) << refused.error();
}

// Errors give a line and column that are 1-based: a type error points at the closing quote of "x"
// (column 15), an unknown field at the closing quote of its key (column 10), and a missing field
// at the `}` that closes its record.
TEST(ErrorsText, NameLineAndColumnOfTheFaultyToken) {
  struct Case {
    const char* text;
    const char* error;
  };
  // 70000000000 has eleven digits, so after `  "version": ` it spans columns 14 to 24, and in the
  // compact text columns 12 to 22; both errors name that last digit, not the comma or brace the
  // parser has already read.
  for (const Case& c : {
           Case{"{\n  \"version\": 7,\n  \"styles\": \"x\"\n}",
                "invalid type: string \"x\", expected an array of styles at line 3 column 15"},
           // The parser reads one byte past a number; the place is the number's own.
           Case{"{\n  \"version\": 70000000000,\n  \"styles\": []\n}",
                "invalid value: integer 70000000000, expected an integer from 0 to 4294967295 at line 2 column 24"},
           Case{"{\"version\":70000000000}",
                "invalid value: integer 70000000000, expected an integer from 0 to 4294967295 at line 1 column 22"},
           Case{"{\n  \"version\": 7,\n  \"stiles\": []\n}",
                "unknown field `stiles`, expected one of `version`, "
                "`styles` at line 3 column 10"},
           Case{"{\n  \"version\": 7\n}", "missing field `styles` at line 3 column 1"},
       }) {
    auto read = deserialize_library(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
  // Syntax errors carry the place the parser stopped at.
  auto syntax = deserialize_library("{\n  \"version\": 7,\n  \"styles\": [}\n}");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().ends_with("at line 3 column 14")) << syntax.error();
  // The error text is the message with its place, without the prefix of the parser's exception.
  EXPECT_EQ(syntax.error().find("json.exception"), std::string::npos) << syntax.error();
}

// The text is read in order, so the wrong type of version is reported before the unclosed array
// further on.
TEST(ErrorsText, AFaultBeforeASyntaxErrorIsReportedFirst) {
  auto read = deserialize_library(R"({"version": "7", "styles": [}})");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find(R"(invalid type: string "7")"), std::string::npos) << read.error();
}

TEST(StringsText, EscapesAreDecodedAndBadTextIsRefused) {
  auto read = deserialize_copyright_options(R"({"text": "a\"b\\c\u00e9\ud83d\ude00\n"})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->text, "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80\n");
  // A string with a byte that is not valid UTF-8, or with a raw line break rather than \n, is
  // refused.
  EXPECT_FALSE(deserialize_copyright_options("{\"text\": \"\xFF\"}").has_value());
  EXPECT_FALSE(deserialize_copyright_options("{\"text\": \"a\nb\"}").has_value());
}

}  // namespace
}  // namespace veltrano::model
