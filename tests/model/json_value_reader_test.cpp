// The reader of parsed values and the command argument readers: the same
// rules as for text, the value reader's own expectations, key order of a
// parsed object, and the invalid-argument text naming command and key.
#include <gtest/gtest.h>

#include <string>

#include "veltrano/model/json.hpp"

namespace veltrano::model {
namespace {

using nlohmann::json;

// Passes when `says` occurs anywhere in `error`, so a case can check the reader's core phrase
// while ignoring any surrounding context; on failure both texts are printed together.
void expect_error(const std::string& error, const std::string& says) {
  EXPECT_NE(error.find(says), std::string::npos) << "error: " << error << "\n  wanted: " << says;
}

TEST(ValueReader, SameRulesAsForText) {
  auto defaults = text_options_from_value(json::parse("{}"));
  ASSERT_TRUE(defaults.has_value()) << defaults.error();
  EXPECT_EQ(*defaults, TextOptions{});

  // The array form fills fields in declaration order, so `[8]` sets only the first field,
  // topPercent, and every later field keeps its in-memory default.
  auto frame = frame_options_from_value(json::parse("[8]"));
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->topPercent, 8);
  // 30 is not in the input; it is the default that the one-element array leaves in place.
  EXPECT_EQ(frame->backgroundStrength, 30);

  auto position = position_from_value(json::parse(R"({"x": 1, "y": 0.5})"));
  ASSERT_TRUE(position.has_value()) << position.error();
  EXPECT_EQ(*position, (Position{1.0f, 0.5f}));

  // Each Case holds a finished read, not its input, so every read runs while the list is built and
  // the loop only inspects the stored results.
  struct Case {
    JsonResult<TextOptions> read;
    const char* says;
  };
  for (const Case& c : {
           // The refusals, in order: null is not taken as an absent logo, color needs exactly
           // three elements, 10.0 is refused for an integer field even though it is whole, 256 and
           // -1 fall outside the byte range, variant names are case-sensitive, unknown keys are
           // refused, and binary data is not text.
           Case{text_options_from_value(json::parse(R"({"logo": null})")),
                "invalid type: null, expected struct LogoOptions"},
           Case{text_options_from_value(json::parse(R"({"color": [1, 2]})")),
                "invalid length 2, expected an array of length 3"},
           Case{text_options_from_value(json::parse(R"({"color": [1, 2, 3, 4]})")),
                "invalid length 4, expected fewer elements in array"},
           Case{text_options_from_value(json::parse(R"({"logo": {"widthPercent": 10.0}})")), "invalid type: number 10"},
           Case{text_options_from_value(json::parse(R"({"logo": {"widthPercent": 256}})")),
                "invalid value: integer 256"},
           Case{text_options_from_value(json::parse(R"({"logo": {"widthPercent": -1}})")), "invalid value: integer -1"},
           Case{text_options_from_value(json::parse(R"({"custom": {"Custom1": ""}})")), "unknown variant `Custom1`"},
           Case{text_options_from_value(json::parse(R"({"size": 1})")), "unknown field `size`"},
           Case{text_options_from_value(json{{"copyright", json::binary({1})}}), "invalid type: binary data"},
       }) {
    // An ASSERT inside the loop ends the whole test at the first case that reads successfully, and
    // `says` is streamed out to show which case it was.
    ASSERT_FALSE(c.read.has_value()) << c.says;
    expect_error(c.read.error(), c.says);
  }
}

TEST(ValueReader, ExtraArrayElementsAndEnumerationExpectations) {
  // The reader takes ten elements, so eleven is one too many; the message gives the length of the
  // whole array, not the count of extra elements.
  auto eleven = frame_options_from_value(json::parse("[1, 2, 3, 4, 5, 6, true, 7, 8, 9, 10]"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error(), "invalid length 11, expected fewer elements in array");

  // Position takes exactly two elements, and the wording depends on the direction: three gets
  // "expected fewer elements", while one names the struct and how many elements it needs.
  auto three = position_from_value(json::parse("[0, 0, 0]"));
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error(), "invalid length 3, expected fewer elements in array");

  auto one = position_from_value(json::parse("[0]"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), "invalid length 1, expected struct Position with 2 elements");

  // A palette reads either as a lowercase string or as a map with exactly one key whose value is
  // null; `says` is only checked in cases where the read should fail.
  struct Case {
    const char* value;
    std::optional<Palette> palette;
    const char* says;
  };
  for (const Case& c : {
           Case{R"("dark")", Palette::dark, ""},
           Case{R"({"dark": null})", Palette::dark, ""},
           Case{R"("Dark")", std::nullopt, "unknown variant `Dark`, expected one of `light`, `dark`"},
           Case{"1", std::nullopt, "invalid type: integer 1, expected string or map"},
           Case{"null", std::nullopt, "invalid type: null, expected string or map"},
           Case{"[]", std::nullopt, "invalid type: array, expected string or map"},
           Case{"{}", std::nullopt, "invalid length 0, expected map with a single key"},
           Case{R"({"dark": null, "light": null})", std::nullopt, "invalid length 2, expected map with a single key"},
           Case{R"({"dark": 1})", std::nullopt, "invalid type: integer 1, expected null"},
       }) {
    // When a palette is expected, the read must succeed and match it; otherwise only the error
    // text is checked, by substring.
    auto read = palette_from_value(json::parse(c.value));
    if (c.palette) {
      ASSERT_TRUE(read.has_value()) << c.value << ": " << read.error();
      EXPECT_EQ(*read, *c.palette);
    } else {
      ASSERT_FALSE(read.has_value()) << c.value;
      expect_error(read.error(), c.says);
    }
  }
}

TEST(ValueReader, KeysComeInByteOrder) {
  // Two faults: the parsed object yields `jpegQuality` before `zzz`, whatever
  // the order in which the page wrote them.
  auto read = settings_from_value(json::parse(R"({"zzz": 1, "jpegQuality": 300})"));
  // Because `j` sorts before `z`, the out-of-range jpegQuality comes first, ahead of the unknown
  // key `zzz`, and this expectation depends on that.
  ASSERT_FALSE(read.has_value());
  expect_error(read.error(), "invalid value: integer 300");
  // Positions come out in LayerField order.
  auto positions =
      positions_from_value(json::parse(R"({"logo": [0, 0], "title": {"x": 1, "y": 1}, "custom2": [0.5, 0.5]})"));
  ASSERT_TRUE(positions.has_value()) << positions.error();
  // The input mixes array and object forms in one map. Alphabetical key order would be custom2,
  // logo, title, so the order checked here can only come from LayerField.
  std::vector<LayerField> order;
  for (const auto& [field, position] : *positions) order.push_back(field);
  EXPECT_EQ(order, (std::vector{LayerField::title, LayerField::custom2, LayerField::logo}));
}

TEST(ValueReader, PositionsOfPrebuiltValues) {
  // Values built in code hold signed integers too; the rules stay the same.
  json value = {{"x", 1}, {"y", -2}};
  // Integer coordinates, including negative ones, convert to floats: 1 and -2 become 1.0f and
  // -2.0f.
  auto read = position_from_value(value);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (Position{1.0f, -2.0f}));
  // The byte reader refuses -2, which the position reader accepted, so range checks apply to
  // integer targets and not to float ones.
  EXPECT_FALSE(u8_from_value(json(-2)).has_value());
  EXPECT_EQ(u8_from_value(json(7)), 7);
}

TEST(ValueReader, StyleAndSettings) {
  // `format` uses the same single-key map form as palette, and a missing textOptions reads as the
  // default value.
  auto style = style_from_value(json::parse(
      R"({"name": "s", "settings": {"barPercent": 10, "jpegQuality": 90, "format": {"png": null}, "signature": ""}})"));
  ASSERT_TRUE(style.has_value()) << style.error();
  EXPECT_EQ(style->name, "s");
  EXPECT_EQ(style->settings.format, ExportFormat::png);
  EXPECT_EQ(style->settings.textOptions, TextOptions{});

  auto missing = settings_from_value(json::parse(R"({"barPercent": 10, "format": "jpg"})"));
  ASSERT_FALSE(missing.has_value());
  // The whole error is exactly this phrase, with no struct or type context added.
  EXPECT_EQ(missing.error(), "missing field `jpegQuality`");

  // The array form of Style needs two elements, name and then settings, so `["s"]` is one short.
  auto short_style = style_from_value(json::parse(R"(["s"])"));
  ASSERT_FALSE(short_style.has_value());
  EXPECT_EQ(short_style.error(), "invalid length 1, expected struct Style with 2 elements");

  EXPECT_EQ(export_format_from_value(json("png")), ExportFormat::png);
  // Export format names are matched case-sensitively, so "PNG" is refused.
  EXPECT_FALSE(export_format_from_value(json("PNG")).has_value());
}

// Shared by the argument tests, which copy it before changing anything. requestId is 2^64-1, the
// largest uint64; palette uses the map form; there is no textOptions key.
const json render_request = json::parse(R"({
  "generation": 3, "requestId": 18446744073709551615,
  "footer": {"title": "T", "camera": "C"},
  "barPercent": 10, "jpegQuality": 90,
  "positions": {"title": [0.5, 0.25]},
  "frameStyle": "frame", "palette": {"dark": null},
  "frameOptions": {"shadow": true}
})");

TEST(RenderPreviewArguments, ReadTheirKeys) {
  auto footer = footer_argument(render_request);
  ASSERT_TRUE(footer.has_value()) << footer.error();
  // The footer gives only title and camera, so the other four fields come out as empty strings.
  EXPECT_EQ(*footer, (FooterText{"T", "C", "", "", "", ""}));
  EXPECT_EQ(frame_style_argument(render_request), FrameStyle::frame);
  EXPECT_EQ(palette_argument(render_request), Palette::dark);
  auto frame = frame_options_argument(render_request);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_TRUE(frame->shadow);
  auto positions = positions_argument(render_request);
  ASSERT_TRUE(positions.has_value()) << positions.error();
  EXPECT_EQ(positions->at(LayerField::title), (Position{0.5f, 0.25f}));
  // 18446744073709551615 comes back unchanged, so the full unsigned 64-bit range survives parsing.
  EXPECT_EQ(required_argument<std::uint64_t>(render_request, "render_preview", "requestId"), 18446744073709551615u);
  EXPECT_EQ(required_argument<std::uint8_t>(render_request, "render_preview", "barPercent"), 10);
}

TEST(RenderPreviewArguments, TextOptionsMayBeAbsentOrNull) {
  // The result has two layers: the outer one carries failure, and the inner optional is empty both
  // when the key is absent and when it is null.
  auto absent = text_options_argument(render_request);
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->has_value());

  json with_null = render_request;
  with_null["textOptions"] = nullptr;
  auto null = text_options_argument(with_null);
  ASSERT_TRUE(null.has_value()) << null.error();
  EXPECT_FALSE(null->has_value());

  json given = render_request;
  given["textOptions"] = json::parse(R"({"fontSize": 20})");
  auto read = text_options_argument(given);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->fontSize, 20u);

  // A fractional fontSize is refused, and the error names the key in backticks.
  given["textOptions"] = json::parse(R"({"fontSize": 20.5})");
  auto refused = text_options_argument(given);
  ASSERT_FALSE(refused.has_value());
  expect_error(refused.error(), "`textOptions`");
}

TEST(RenderPreviewArguments, FailuresNameTheCommandAndTheKey) {
  // Each change breaks one argument: frameOptions is removed, barPercent is above 255, and palette
  // has the wrong case.
  json request = render_request;
  request.erase("frameOptions");
  request["barPercent"] = 300;
  request["palette"] = "Dark";

  struct Case {
    std::string error;
    std::string key;
  };
  for (const Case& c : {
           // Every error must name both the key and `render_preview`, including the fixed-command
           // readers, which take no command name. A capitalised footer key fails, and so does
           // reading frameStyle from a null document.
           Case{frame_options_argument(request).error(), "frameOptions"},
           Case{palette_argument(request).error(), "palette"},
           Case{required_argument<std::uint8_t>(request, "render_preview", "barPercent").error(), "barPercent"},
           Case{required_argument<std::uint32_t>(request, "render_preview", "missing").error(), "missing"},
           Case{footer_argument(json::parse(R"({"footer": {"Title": ""}})")).error(), "footer"},
           Case{frame_style_argument(json::parse("null")).error(), "frameStyle"},
       }) {
    expect_error(c.error, "`" + c.key + "`");
    expect_error(c.error, "`render_preview`");
  }
  // Exact matches against invalid_argument_text, which builds every wrapped message: a missing key
  // gives "missing required key", and a byte out of range states the 0 to 255 bounds.
  EXPECT_EQ(frame_options_argument(request).error(),
            invalid_argument_text("render_preview", "frameOptions", "missing required key"));
  EXPECT_EQ(required_argument<std::uint8_t>(request, "render_preview", "barPercent").error(),
            invalid_argument_text("render_preview", "barPercent",
                                  "invalid value: integer 300, expected an integer from 0 to 255"));
}

TEST(SimpleArguments, TypesAndRanges) {
  // index is 2^32, which fits uint64 but is one past the uint32 maximum; quality is the uint8
  // maximum, 255.
  const json args = json::parse(
      R"({"name": "a", "replace": true, "index": 4294967296, "quality": 255, "neg": -1, "half": 1.5, "nothing": null})");
  EXPECT_EQ(required_argument<std::string>(args, "save_style", "name"), "a");
  EXPECT_EQ(required_argument<bool>(args, "save_style", "replace"), true);
  EXPECT_EQ(required_argument<std::uint64_t>(args, "preview_layer", "index"), 4294967296u);
  EXPECT_FALSE(required_argument<std::uint32_t>(args, "preview_layer", "index").has_value());
  EXPECT_EQ(required_argument<std::uint8_t>(args, "x", "quality"), 255);
  // Negative and fractional values are refused for unsigned targets, bool and string never convert
  // into each other, and null is not accepted as a required string.
  EXPECT_FALSE(required_argument<std::uint64_t>(args, "x", "neg").has_value());
  EXPECT_FALSE(required_argument<std::uint64_t>(args, "x", "half").has_value());
  EXPECT_FALSE(required_argument<std::string>(args, "x", "replace").has_value());
  EXPECT_FALSE(required_argument<bool>(args, "x", "name").has_value());
  EXPECT_FALSE(required_argument<std::string>(args, "x", "nothing").has_value());

  using OptionalText = JsonResult<std::optional<std::string>>;
  // optional_argument treats null and absence alike as nullopt, but a present value of the wrong
  // type is still an error, fully wrapped with command and key.
  EXPECT_EQ(optional_argument<std::string>(args, "x", "nothing"), OptionalText(std::nullopt));
  EXPECT_EQ(optional_argument<std::string>(args, "x", "absent"), OptionalText(std::nullopt));
  EXPECT_EQ(optional_argument<std::string>(args, "x", "name"), OptionalText("a"));
  auto wrong = optional_argument<std::uint8_t>(args, "cmd", "name");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            invalid_argument_text("cmd", "name", R"(invalid type: string "a", expected an integer from 0 to 255)"));
}

TEST(StyleArgument, NamesSaveStyle) {
  // style_argument always reports the command `save_style` and the key `style`, and it passes the
  // nested reader's own error through as the reason.
  auto missing = style_argument(json::parse(R"({"replace": false})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), invalid_argument_text("save_style", "style", "missing required key"));

  auto faulty = style_argument(json::parse(R"({"style": {"name": "a", "settings": {"barPercent": 1}}})"));
  ASSERT_FALSE(faulty.has_value());
  EXPECT_EQ(faulty.error(), invalid_argument_text("save_style", "style", "missing field `jpegQuality`"));
}

}  // namespace
}  // namespace veltrano::model
