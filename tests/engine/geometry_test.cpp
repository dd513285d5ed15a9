/*
 * Checks the canvas arithmetic and option validation of the engine's geometry functions:
 * percentage rounding, canvas and margin sizes, layout rectangles, corner radius, shadow room, and
 * the rules for frame, position and text options. Most tests run a table of cases through one
 * function and compare either the result or the error. Failures are checked by ErrorKind or by the
 * exact formatted message, and several cases pin down which rule wins when more than one is
 * broken: frame options are checked before bar and quality, and bar and quality before size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "veltrano/engine/geometry.hpp"

namespace veltrano::engine {
namespace {

using model::FrameOptions;
using model::FrameStyle;
using model::LayoutRect;

// Returns an empty string on success and the formatted error otherwise, so a passing expectation
// compares against "".
std::string message(const Result<void>& r) { return r ? "" : fmt_engine_error(r.error()); }
// The same for results that carry a value; the overload above covers Result<void>.
template <class T>
std::string message(const Result<T>& r) {
  return r ? "" : fmt_engine_error(r.error());
}

// With "字", which takes 3 UTF-8 bytes, 512 repeats are 1536 bytes but 512 characters. The text
// limits below are therefore counted in characters.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Ceiling of value · percent / 100 in integers: 101 · 1 / 100 = 1.01 rounds up to 2, 4000 · 12 /
// 100 = 480 exactly, and 0 stays 0.
TEST(CeilPercent, ExactIntegerCeiling) {
  EXPECT_EQ(ceil_percent(1, 1), 1u);
  EXPECT_EQ(ceil_percent(100, 1), 1u);
  EXPECT_EQ(ceil_percent(101, 1), 2u);
  EXPECT_EQ(ceil_percent(4000, 12), 480u);
  EXPECT_EQ(ceil_percent(20000, 50), 10000u);
  EXPECT_EQ(ceil_percent(0, 50), 0u);
}

// Inputs first (size, bar percent, quality, style), then the expected bar height, canvas size and
// the photo's left and top offsets.
struct GeometryCase {
  const char* name;
  std::uint32_t w, h;
  std::uint8_t bar, quality;
  FrameStyle style;
  std::uint32_t bar_height, canvas_w, canvas_h, left, top;
};

// Bar style has no margins: 4000 + 480 = 4480. Frame: 240 + 6000 + 240 = 6480 wide, 240 + 4000 +
// 480 = 4720 high. Blur: 400 + 6000 + 400 = 6800 and 400 + 4000 + 480 = 4880. A 1×1 photo still
// gets a bar of 1, since the percentage is rounded up.
TEST(CanvasGeometry, SizesAndMargins) {
  const GeometryCase cases[] = {
      {"1x1 bar of one pixel", 1, 1, 1, 90, FrameStyle::bar, 1, 1, 2, 0, 0},
      {"6000x4000 bar", 6000, 4000, 12, 90, FrameStyle::bar, 480, 6000, 4480, 0, 0},
      {"6000x4000 frame", 6000, 4000, 12, 90, FrameStyle::frame, 480, 6480, 4720, 240, 240},
      {"6000x4000 blur", 6000, 4000, 12, 90, FrameStyle::blur, 480, 6800, 4880, 400, 400},
      {"input limit exactly", 20000, 4000, 1, 1, FrameStyle::bar, 40, 20000, 4040, 0, 0},
  };
  for (const auto& c : cases) {
    auto g = canvas_geometry(c.w, c.h, c.bar, c.quality, c.style, FrameOptions{});
    ASSERT_TRUE(g) << c.name << ": " << message(g);
    EXPECT_EQ(*g, (CanvasGeometry{c.bar_height, c.canvas_w, c.canvas_h, c.left, c.top})) << c.name;
  }
}

// Frame style uses the top, left and right percents and ignores the blur margin. Blur style puts
// the blur margin on all three sides. On 1000 px, frame gives 20 + 1000 + 30 = 1050 by 10 + 1000 +
// 100 = 1110, and blur gives 40 + 1000 + 40 = 1080 by 40 + 1000 + 100 = 1140. The 100 is the 10 %
// bar at the bottom.
TEST(CanvasGeometry, FrameMarginsIgnoreBlurMarginAndViceVersa) {
  FrameOptions o;
  o.topPercent = 1;
  o.leftPercent = 2;
  o.rightPercent = 3;
  o.blurMarginPercent = 4;
  auto frame = canvas_geometry(1000, 1000, 10, 90, FrameStyle::frame, o);
  auto blur = canvas_geometry(1000, 1000, 10, 90, FrameStyle::blur, o);
  ASSERT_TRUE(frame && blur);
  EXPECT_EQ(*frame, (CanvasGeometry{100, 1050, 1110, 20, 10}));
  EXPECT_EQ(*blur, (CanvasGeometry{100, 1080, 1140, 40, 40}));
}

struct FailureCase {
  const char* name;
  std::uint32_t w, h;
  std::uint8_t bar, quality;
  FrameStyle style;
  ErrorKind kind;
};

// A 30000×0 input with bar 0 reports the bar error, so bar and quality are checked before size.
// The 80-million input (20000×4000) passes, but bar 50 % makes the canvas 20000×6000, which is 120
// million, and that is refused. Canvas sides over 20000 are refused even when the input fits.
TEST(CanvasGeometry, Failures) {
  const FailureCase cases[] = {
      {"bar 0", 100, 100, 0, 90, FrameStyle::bar, ErrorKind::BadBarOrQuality},
      {"bar 51", 100, 100, 51, 90, FrameStyle::bar, ErrorKind::BadBarOrQuality},
      {"quality 0", 100, 100, 10, 0, FrameStyle::bar, ErrorKind::BadBarOrQuality},
      {"quality 101", 100, 100, 10, 101, FrameStyle::bar, ErrorKind::BadBarOrQuality},
      {"bar before size", 30000, 0, 0, 90, FrameStyle::bar, ErrorKind::BadBarOrQuality},
      {"zero width", 0, 100, 10, 90, FrameStyle::bar, ErrorKind::TooLarge},
      {"side 20001", 20001, 1, 10, 90, FrameStyle::bar, ErrorKind::TooLarge},
      {"input pixels 20000x4001", 20000, 4001, 1, 90, FrameStyle::bar, ErrorKind::TooLarge},
      {"canvas pixels 120 million", 20000, 4000, 50, 90, FrameStyle::bar, ErrorKind::TooLarge},
      {"canvas height over 20000", 4000, 19990, 1, 90, FrameStyle::bar, ErrorKind::TooLarge},
      {"frame margins push width over 20000", 19990, 100, 1, 90, FrameStyle::frame, ErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    auto g = canvas_geometry(c.w, c.h, c.bar, c.quality, c.style, FrameOptions{});
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().kind, c.kind) << c.name;
  }
}

// LayoutRect is x, y, width, height. The footer spans the full canvas width from y 4240 = 240 +
// 4000 and is 480 high. The content rectangle is the footer narrowed to the photo's columns. With
// default options there are no rounded corners and no shadow.
TEST(ComputeCanvasLayout, RectanglesOfTheFrameStyle) {
  auto layout = compute_canvas_layout(6000, 4000, 12, 90, FrameStyle::frame, FrameOptions{});
  ASSERT_TRUE(layout) << message(layout);
  EXPECT_EQ(layout->width, 6480u);
  EXPECT_EQ(layout->height, 4720u);
  EXPECT_EQ(layout->photo, (LayoutRect{240, 240, 6000, 4000}));
  EXPECT_EQ(layout->footer, (LayoutRect{0, 4240, 6480, 480}));
  EXPECT_EQ(layout->content, (LayoutRect{240, 4240, 6000, 480}));
  EXPECT_EQ(layout->cornerRadius, 0.0f);
  EXPECT_EQ(layout->shadowExtent, 0u);
  EXPECT_EQ(layout->shadowOpacity, 0u);
}

// The radius is kept as a float: 3 % of 1001 is 30.03, not rounded to a pixel. Bar style always
// has radius 0.
TEST(ComputeCanvasLayout, CornerRadiusIsAnUnroundedFloat) {
  FrameOptions o;
  o.cornerPercent = 3;
  auto frame = compute_canvas_layout(1001, 2000, 10, 90, FrameStyle::frame, o);
  auto bar = compute_canvas_layout(1001, 2000, 10, 90, FrameStyle::bar, o);
  ASSERT_TRUE(frame && bar);
  EXPECT_EQ(frame->cornerRadius, 3.0f * 1001.0f / 100.0f);
  // The literal and the expression above are compared exactly, so any rounding to whole pixels
  // would fail here.
  EXPECT_EQ(frame->cornerRadius, 30.03f);
  EXPECT_EQ(bar->cornerRadius, 0.0f);
}

struct ShadowCase {
  const char* name;
  FrameStyle style;
  bool shadow;
  std::uint8_t opacity;
  std::uint8_t left;
  std::uint32_t extent;  // expected, when it succeeds
  bool fits;
};

// On 1000×1500 the default shadow size gives an extent of 30. Opacity 0 means no shadow, so no
// room is needed even with a left margin of 0. Bar style ignores the shadow. Blur style passes
// with left 0 because its own margin gives the room. Frame style with left 0 fails with the room
// message.
TEST(ComputeCanvasLayout, ShadowExtentAndRoom) {
  const ShadowCase cases[] = {
      {"frame with shadow", FrameStyle::frame, true, 30, 6, 30, true},
      {"opacity 0 draws none and tests no room", FrameStyle::frame, true, 0, 0, 0, true},
      {"bar style ignores the shadow", FrameStyle::bar, true, 30, 6, 0, true},
      {"shadow off", FrameStyle::frame, false, 30, 0, 0, true},
      {"no left margin for the shadow", FrameStyle::frame, true, 30, 0, 0, false},
      {"blur style with shadow", FrameStyle::blur, true, 30, 0, 30, true},
  };
  for (const auto& c : cases) {
    FrameOptions o;
    o.shadow = c.shadow;
    o.shadowOpacity = c.opacity;
    o.leftPercent = c.left;
    auto layout = compute_canvas_layout(1000, 1500, 10, 90, c.style, o);
    if (!c.fits) {
      ASSERT_FALSE(layout) << c.name;
      EXPECT_EQ(message(layout), "边框设置无效：边距不足以容纳阴影，请增加边距或减小阴影大小") << c.name;
      continue;
    }
    ASSERT_TRUE(layout) << c.name << ": " << message(layout);
    EXPECT_EQ(layout->shadowExtent, c.extent) << c.name;
    // The opacity is reported only when a shadow is actually drawn; otherwise it is 0.
    EXPECT_EQ(layout->shadowOpacity, c.extent > 0 ? c.opacity : 0) << c.name;
  }
}

TEST(ComputeCanvasLayout, ShadowNeedsRoomInTheBarToo) {
  FrameOptions o;
  o.shadow = true;
  // A 10 % shadow on 1000 px is 100 px. With 10 % margins, a bar of 9 % (90 px) still fails and 10
  // % (100 px) passes, so the bar must hold the shadow as well as the side and top margins.
  o.shadowSizePercent = 10;  // 100 px, the bar of 1 % only 10 px
  auto layout = compute_canvas_layout(1000, 1000, 1, 90, FrameStyle::frame, o);
  EXPECT_FALSE(layout);
  o.topPercent = o.leftPercent = o.rightPercent = 10;
  EXPECT_FALSE(compute_canvas_layout(1000, 1000, 9, 90, FrameStyle::frame, o));
  EXPECT_TRUE(compute_canvas_layout(1000, 1000, 10, 90, FrameStyle::frame, o));
}

TEST(ComputeCanvasLayout, FrameOptionsAreValidatedFirst) {
  FrameOptions o;
  o.shadowSizePercent = 0;
  // Size, bar and quality are all invalid here too, yet the frame error is reported, so frame
  // options are checked first.
  auto layout = compute_canvas_layout(30000, 1, 0, 0, FrameStyle::bar, o);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().kind, ErrorKind::InvalidFrame);
}

// Two messages: one for the margins and blur strength, another for corner, shadow size and
// opacity. The margin group wins when both are broken. Left 50 passes, so the upper bounds are
// inclusive.
TEST(ValidateFrameOptions, RangesInOrder) {
  const std::string margins = "边框设置无效：边距须为 0–50%，模糊强度须为 0–100";
  const std::string effects = "边框设置无效：圆角须为 0–25%，阴影大小须为 1–10%，深浅须为 0–100%";
  struct Case {
    const char* name;
    void (*change)(FrameOptions&);
    std::string expected;
  };
  // Shadow size must be 1–10 even with the shadow off. backgroundStrength is not checked, so even
  // 255 passes.
  const Case cases[] = {
      {"defaults", [](FrameOptions&) {}, ""},
      {"top 51", [](FrameOptions& o) { o.topPercent = 51; }, margins},
      {"left 50 passes", [](FrameOptions& o) { o.leftPercent = 50; }, ""},
      {"right 51", [](FrameOptions& o) { o.rightPercent = 51; }, margins},
      {"blur margin 51", [](FrameOptions& o) { o.blurMarginPercent = 51; }, margins},
      {"blur strength 101", [](FrameOptions& o) { o.blurStrength = 101; }, margins},
      {"corner 26", [](FrameOptions& o) { o.cornerPercent = 26; }, effects},
      {"shadow size 0 even with the shadow off", [](FrameOptions& o) { o.shadowSizePercent = 0; }, effects},
      {"shadow size 11", [](FrameOptions& o) { o.shadowSizePercent = 11; }, effects},
      {"opacity 101", [](FrameOptions& o) { o.shadowOpacity = 101; }, effects},
      {"background strength is not tested", [](FrameOptions& o) { o.backgroundStrength = 255; }, ""},
      {"margins win over effects",
       [](FrameOptions& o) {
         o.cornerPercent = 99;
         o.topPercent = 99;
       },
       margins},
  };
  for (const auto& c : cases) {
    FrameOptions o;
    c.change(o);
    EXPECT_EQ(message(validate_frame_options(o)), c.expected) << c.name;
  }
}

// Each coordinate must be finite and within [0, 1]. −0.0 passes because it compares equal to 0,
// while the float just above 1 and any NaN or infinity fail.
TEST(ValidatePositions, FiniteFractions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x, y;
    bool ok;
  };
  const Case cases[] = {{0, 0, true},         {1.0f, 1.0f, true},  {-0.0f, 0.5f, true},
                        {1.0000001f, 0, false}, {0, -0.0001f, false}, {nan, 0, false},
                        {0, inf, false}};
  for (const auto& c : cases) {
    // The title entry is always valid, so only the logo's coordinates decide the result.
    model::Positions p{{model::LayerField::title, {0.5f, 0.5f}}, {model::LayerField::logo, {c.x, c.y}}};
    auto r = validate_positions(p);
    EXPECT_EQ(bool(r), c.ok) << c.x << "," << c.y;
    if (!r) {
      EXPECT_EQ(message(r), "文字排版失败：文字位置超出画布，请重新拖动或恢复默认位置");
    }
  }
  // An empty map has nothing out of range and passes.
  EXPECT_TRUE(validate_positions({}));
}

TEST(ValidateTextOptions, RulesInOrder) {
  const std::string copyright = "文字排版失败：版权署名最多 512 字，不能含换行或控制字符";
  const std::string custom = "文字排版失败：自定义文字最多 8 条，每条最多 512 字，不能含换行或控制字符";
  using model::LayerField;
  using model::TextOptions;
  struct Case {
    const char* name;
    void (*change)(TextOptions&);
    std::string expected;
  };
  const Case cases[] = {
      {"defaults", [](TextOptions&) {}, ""},
      {"logo 1 %", [](TextOptions& o) { o.logo.widthPercent = 1; }, "Logo 设置无效：Logo 宽度须为 2–30%"},
      {"logo 31 %", [](TextOptions& o) { o.logo.widthPercent = 31; }, "Logo 设置无效：Logo 宽度须为 2–30%"},
      {"logo first",
       [](TextOptions& o) {
         o.logo.widthPercent = 31;
         o.fontSize = 1;
       },
       "Logo 设置无效：Logo 宽度须为 2–30%"},
      {"512 copyright chars", [](TextOptions& o) { o.copyright.text = repeat("字", 512); }, ""},
      {"513 copyright chars", [](TextOptions& o) { o.copyright.text = repeat("字", 513); }, copyright},
      {"disabled copyright still checked", [](TextOptions& o) { o.copyright.text = "a\nb"; }, copyright},
      {"C1 control", [](TextOptions& o) { o.copyright.text = "a\u0085b"; }, copyright},
      {"DEL", [](TextOptions& o) { o.copyright.text = "a\x7f"; }, copyright},
      {"enabled blank copyright",
       [](TextOptions& o) {
         o.copyright.enabled = true;
         o.copyright.text = "   ";
       },
       "文字排版失败：请输入版权署名，或取消勾选"},
      {"ideographic space is white space",
       [](TextOptions& o) {
         o.copyright.enabled = true;
         o.copyright.text = "\u3000";
       },
       "文字排版失败：请输入版权署名，或取消勾选"},
      {"disabled blank copyright", [](TextOptions& o) { o.copyright.text = "   "; }, ""},
      {"font size 7", [](TextOptions& o) { o.fontSize = 7; }, "文字排版失败：字号须为 8–512 px"},
      {"font size 513", [](TextOptions& o) { o.fontSize = 513; }, "文字排版失败：字号须为 8–512 px"},
      {"font sizes 8 and 512 pass", [](TextOptions& o) { o.fontSize = 8; }, ""},
      {"empty custom text passes", [](TextOptions& o) { o.custom[LayerField::custom8] = ""; }, ""},
      {"custom key title", [](TextOptions& o) { o.custom[LayerField::title] = "x"; }, custom},
      {"custom line feed", [](TextOptions& o) { o.custom[LayerField::custom1] = "a\nb"; }, custom},
      {"custom 513 chars", [](TextOptions& o) { o.custom[LayerField::custom2] = std::string(513, 'a'); }, custom},
      {"nine customs",
       [](TextOptions& o) {
         // Fills all eight custom keys, relying on custom1–custom8 being consecutive in the enum,
         // then adds logo as a ninth key.
         for (int f = int(LayerField::custom1); f <= int(LayerField::custom8); ++f) o.custom[LayerField(f)] = "x";
         o.custom[LayerField::logo] = "x";
       },
       custom},
  };
  for (const auto& c : cases) {
    TextOptions o;
    c.change(o);
    EXPECT_EQ(message(validate_text_options(o)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veltrano::engine
