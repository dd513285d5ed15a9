// Footer text layers: the string checks, the two columns, the fitting passes,
// the rasters and the reuse of previous layers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrano/engine/text.hpp"

namespace veltrano::engine {
namespace {

using model::LayerField;

constexpr std::string_view overflow = "文字无法完整放入底栏，请增加底栏高度或缩短文字";
constexpr std::string_view bad_footer = "每个字段最多 512 字符，不能含换行或控制字符";
constexpr std::string_view missing_glyph = "随包字体缺少所需字符，请修改文字";
constexpr std::string_view long_copyright = "版权署名过长，请缩短内容或减小字号";

// A bar under a photo whose shorter side is 1000: m = 25, sizes 22 down to 12.
TextRegion bar(std::uint32_t width = 1000, std::uint32_t height = 200, std::uint32_t x = 0,
               std::uint32_t y = 1000) {
  // The fifth value is the photo's shorter side, which sets m; the defaults describe a bar
  // starting directly below the photo at y = 1000.
  return {x, y, width, height, 1000};
}

model::TextOptions plain_options() {
  model::TextOptions options;
  options.copyright.enabled = false;
  return options;
}

// With a three-byte ideograph, repeat("字", 512) is 1,536 bytes but 512 characters, which is what
// the string limit counts.
std::string repeat(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// All six strings are non-blank, so this footer alone gives six text layers.
model::FooterText sample_footer() {
  return {"夜景", "Sony α7R V", "FE 24mm F1.4 GM", "24mm f/1.4 1/125s ISO100", "2024-05-01 20:31", "小王"};
}

// The default grey 32 is the text colour used when options.color is unset, and empty previous
// layers mean nothing can be reused.
Result<std::vector<Layer>> build(const model::FooterText& footer, const model::TextOptions& options,
                                 const TextRegion& region = bar(), const std::vector<Layer>& previous = {},
                                 std::uint8_t grey = 32) {
  return build_footer_layers(region, footer, grey, options, previous);
}

// Gives a fixed marker on success, so failure messages and EXPECT_EQ comparisons never call
// error() on a success value.
std::string detail_of(const Result<std::vector<Layer>>& result) {
  return result ? std::string("(no error)") : result.error().detail;
}

// Returns the first layer with the field; when there is none, it records a non-fatal failure and
// returns the first layer so the test can go on.
const Layer& layer_of(const std::vector<Layer>& layers, LayerField field) {
  for (const Layer& layer : layers) {
    if (layer.field == field) return layer;
  }
  ADD_FAILURE() << "no layer " << model::name_of(field);
  return layers.front();
}

// The item's text origin: where its column starts, and the top of its block.
std::int64_t origin_x(const Layer& layer) { return std::int64_t{layer.default_position.x} - layer.origin_offset.x; }
// The position is widened to 64 bits before the offset is subtracted, so the difference cannot
// wrap around as unsigned arithmetic would.
std::int64_t origin_y(const Layer& layer) { return std::int64_t{layer.default_position.y} - layer.origin_offset.y; }

TEST(FooterLayers, WithoutTextOnlyTheLogoRemains) {
  // ASCII, em, ideographic and no-break spaces are all trimmed as white space, so every field here
  // counts as empty.
  model::FooterText blank{"", "  ", "\u2003", "\u3000", "", " \u00a0 "};
  model::TextOptions options = plain_options();
  options.custom[LayerField::custom1] = "   ";
  auto none = build(blank, options);
  ASSERT_TRUE(none) << detail_of(none);
  EXPECT_TRUE(none->empty());

  // A logo brand alone yields exactly one layer, the logo, even with no text at all.
  options.logo.brand = model::LogoBrand::xiaomi;
  auto logo = build(blank, options);
  ASSERT_TRUE(logo) << detail_of(logo);
  ASSERT_EQ(logo->size(), 1u);
  EXPECT_EQ(logo->front().field, LayerField::logo);
}

TEST(FooterLayers, FooterStringsAreChecked) {
  struct Case {
    std::string title;
    bool accepted;
  };
  // The limit counts characters: 512 ideographs pass and 513 fail although both are far over 512
  // bytes.
  const Case cases[] = {
      {repeat("字", 512), true},  // 1,536 bytes, 512 characters
      {repeat("字", 513), false},
      {"相机\u0085", false},  // a C1 control character
      {"第一行\n第二行", false},
      {"\x7f", false},
  };
  for (const Case& c : cases) {
    model::FooterText footer;
    footer.title = c.title;
    // A 3000-pixel bar leaves enough room for 512 ideographs, so only the string check decides
    // each case.
    auto result = build(footer, plain_options(), bar(3000));
    if (c.accepted) {
      EXPECT_TRUE(result) << detail_of(result);
    } else {
      EXPECT_EQ(detail_of(result), bad_footer) << c.title;
    }
  }

  // The options are validated first, the logo is built after the strings.
  model::FooterText footer;
  footer.signature = "\n";
  model::TextOptions options = plain_options();
  options.logo.widthPercent = 1;
  // A logo width of 1 percent is rejected before the bad signature string is even looked at.
  EXPECT_EQ(build(footer, options).error().kind, ErrorKind::InvalidLogo);
  options.logo = {model::LogoBrand::xiaomi, 30};  // 300 pixels high in a bar of 200
  // A logo of 300 pixels cannot fit a 200-pixel bar, but the string error still wins because the
  // strings are checked before the logo is built.
  EXPECT_EQ(detail_of(build(footer, options)), bad_footer);
  footer.signature.clear();
  footer.title = "标题";
  // Once the strings pass, the oversized logo is the error reported.
  EXPECT_EQ(build(footer, options).error().kind, ErrorKind::InvalidLogo);
}

TEST(FooterLayers, CharactersTheFontLacksFail) {
  // Neither an emoji nor a Georgian letter is in the embedded font; the system
  // has a font for the letter, but no other font is ever consulted.
  for (std::string text : {"相机 😀", "ნ", "\U0001F4F7"}) {
    model::FooterText footer = sample_footer();
    footer.lens = text;
    EXPECT_EQ(detail_of(build(footer, plain_options())), missing_glyph) << text;
    model::TextOptions options = plain_options();
    options.custom[LayerField::custom3] = text;
    // An empty footer leaves the custom field as the only text, so its character alone produces
    // the failure.
    EXPECT_EQ(detail_of(build(model::FooterText{}, options)), missing_glyph) << text;
  }
}

TEST(FooterLayers, ItemsTakeTheirColumns) {
  model::FooterText footer = sample_footer();
  footer.title.clear();  // still index 0: camera and lens stay left
  model::TextOptions options = plain_options();
  options.custom[LayerField::custom1] = "自定义一";
  options.custom[LayerField::custom2] = "自定义二";
  options.copyright.enabled = true;  // index 8, even, still right
  options.copyright.text = "© 2026 XYZ";

  struct Case {
    model::LogoBrand brand;
    std::int64_t left;
    std::int64_t right;
  };
  // Content x 40, m 25; colW = (1000 − 75 − reserved) / 2, reserved = m + 100 with the logo.
  const Case cases[] = {
      {model::LogoBrand::none, 40 + 25, 40 + 50 + 462},
      {model::LogoBrand::xiaomi, 40 + 50 + 100, 40 + 75 + 100 + 400},
  };
  // Worked numbers: left = x + m + reserved and right = left + colW + m; without the logo 65 and
  // 65 + 462 + 25 = 552, with it 40 + 25 + 125 = 190 and 190 + 400 + 25 = 615.
  for (const Case& c : cases) {
    options.logo.brand = c.brand;
    auto layers = build(footer, options, bar(1000, 200, 40));
    ASSERT_TRUE(layers) << detail_of(layers);
    std::vector<LayerField> fields;
    for (const Layer& layer : *layers) fields.push_back(layer.field);
    std::vector<LayerField> expected = {LayerField::camera,  LayerField::lens,    LayerField::exposure,
                                        LayerField::date,    LayerField::signature, LayerField::custom1,
                                        LayerField::custom2, LayerField::copyright};
    // The logo layer follows all the text layers in the list.
    if (c.brand != model::LogoBrand::none) expected.push_back(LayerField::logo);
    ASSERT_EQ(fields, expected);

    for (LayerField f : {LayerField::camera, LayerField::lens, LayerField::custom1}) {
      EXPECT_EQ(origin_x(layer_of(*layers, f)), c.left) << model::name_of(f);
    }
    for (LayerField f : {LayerField::exposure, LayerField::date, LayerField::signature, LayerField::custom2,
                         LayerField::copyright}) {
      EXPECT_EQ(origin_x(layer_of(*layers, f)), c.right) << model::name_of(f);
    }
    // Stacked in list order, without gaps, in each column.
    EXPECT_LT(origin_y(layer_of(*layers, LayerField::camera)), origin_y(layer_of(*layers, LayerField::lens)));
    EXPECT_LT(origin_y(layer_of(*layers, LayerField::lens)), origin_y(layer_of(*layers, LayerField::custom1)));
    EXPECT_LT(origin_y(layer_of(*layers, LayerField::custom2)), origin_y(layer_of(*layers, LayerField::copyright)));
  }
}

TEST(FooterLayers, ColumnBlocksAreCentredVertically) {
  model::FooterText footer;
  footer.title = "标题";
  footer.exposure = "曝光";
  footer.date = "日期";
  auto layers = build(footer, plain_options());
  ASSERT_TRUE(layers) << detail_of(layers);
  // Size 22, line height 29.7; availH 150: one line starts at floor(60.15), two at floor(45.3).
  EXPECT_EQ(origin_y(layer_of(*layers, LayerField::title)), 1000 + 25 + 60);
  EXPECT_EQ(origin_y(layer_of(*layers, LayerField::exposure)), 1000 + 25 + 45);
  // Date is the second line on the right: floor(45.3 + 29.7) = 75.
  EXPECT_EQ(origin_y(layer_of(*layers, LayerField::date)), 1000 + 25 + 75);
  // The key follows text_reuse_key: size, column width 462, line height, the grey 32 as colour
  // since none is set, then the text.
  EXPECT_EQ(layer_of(*layers, LayerField::title).key, "22.0/462/29.7/[32, 32, 32]/标题");
}

TEST(FooterLayers, CopyrightShrinksButNeverWraps) {
  struct Case {
    int characters;
    std::optional<std::uint32_t> fontSize;
    std::string_view detail;  // empty: laid out
  };
  // A column of 462 pixels holds 21 ideographs at the automatic 22 px, 38 at the minimum 12 px.
  const Case cases[] = {
      {30, std::nullopt, ""},
      {30, 22, long_copyright},
      {40, std::nullopt, long_copyright},
      {20, 22, ""},
  };
  for (const Case& c : cases) {
    model::TextOptions options = plain_options();
    options.fontSize = c.fontSize;
    options.copyright = {true, repeat("权", c.characters)};
    auto layers = build(model::FooterText{}, options);
    if (c.detail.empty()) {
      ASSERT_TRUE(layers) << detail_of(layers);
      // A height under 30 means a single line, since one line at 22 px is 29.7 high.
      EXPECT_LT(layer_of(*layers, LayerField::copyright).raster->height, 30u) << "one line";
    } else {
      // Thirty characters fail at a fixed 22 px, which holds only 21, while forty fail even at the
      // 12 px minimum, which holds only 38.
      EXPECT_EQ(detail_of(layers), c.detail) << c.characters;
    }
  }
}

TEST(FooterLayers, LongTextsWrapBeforeOverflowing) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> fontSize;
    bool fits;
  };
  const Case cases[] = {
      {repeat("长", 200), std::nullopt, true},         // wrapped between ideographs at 12 px
      {repeat("W", 120), std::nullopt, true},          // one long word, wrapped between glyphs
      {repeat("Sony a7 ", 60), std::nullopt, true},    // wrapped at the spaces
      {repeat("长", 500), std::nullopt, false},        // 14 lines of 16.2 px exceed 150
      {repeat("长", 60), 22, true},                    // a fixed size wraps at once
      {repeat("长", 200), 22, false},
  };
  for (const Case& c : cases) {
    model::TextOptions options = plain_options();
    options.fontSize = c.fontSize;
    options.custom[LayerField::custom1] = c.text;
    auto layers = build(model::FooterText{}, options);
    if (!c.fits) {
      EXPECT_EQ(detail_of(layers), overflow) << c.text;
      continue;
    }
    ASSERT_TRUE(layers) << detail_of(layers) << " " << c.text;
    const Layer& layer = layer_of(*layers, LayerField::custom1);
    // Wrapping keeps every line within the 462-pixel column.
    EXPECT_LE(layer.raster->width, 462u) << c.text;
    // Over 40 pixels is more than one line at any size from 12 px (16.2 per line) to 22 px (29.7
    // per line).
    EXPECT_GT(layer.raster->height, 40u) << "wrapped: " << c.text;
  }
}

TEST(FooterLayers, TooSmallABarFails) {
  model::FooterText footer;
  footer.title = "标题";
  struct Case {
    TextRegion region;
    std::string_view detail;
  };
  const Case cases[] = {
      {bar(1000, 50), overflow},   // height 2m
      {bar(1000, 51), overflow},   // room for no line of 16.2 px at 12 px
      {{0, 0, 4, 200, 1000}, overflow},  // m = 1: width below 3m + 2
      {bar(1000, 200), ""},
  };
  for (const Case& c : cases) {
    auto layers = build(footer, plain_options(), c.region);
    if (c.detail.empty()) {
      EXPECT_TRUE(layers) << detail_of(layers);
    } else {
      EXPECT_EQ(detail_of(layers), c.detail) << c.region.width << "×" << c.region.height;
    }
  }
  // Without any text the bar is not measured at all.
  EXPECT_TRUE(build(model::FooterText{}, plain_options(), bar(1000, 50)));
}

TEST(FooterLayers, RasterIsTheInkBoxInTheTextColour) {
  model::FooterText footer = sample_footer();
  model::TextOptions options = plain_options();
  options.color = model::Rgb{12, 200, 99};
  for (auto [color, grey, expected] : {std::tuple{std::optional<model::Rgb>{model::Rgb{12, 200, 99}}, 32, model::Rgb{12, 200, 99}},
                                       std::tuple{std::optional<model::Rgb>{}, 245, model::Rgb{245, 245, 245}}}) {
    // An explicit colour is used as given; without one, the grey 245 becomes (245, 245, 245).
    options.color = color;
    auto layers = build(footer, options, bar(), {}, static_cast<std::uint8_t>(grey));
    ASSERT_TRUE(layers) << detail_of(layers);
    ASSERT_EQ(layers->size(), 6u);
    for (const Layer& layer : *layers) {
      const RgbaRaster& r = *layer.raster;
      ASSERT_GT(r.width, 0u);
      ASSERT_GT(r.height, 0u);
      bool top = false, bottom = false, left = false, right = false;
      for (std::uint32_t y = 0; y < r.height; ++y) {
        for (std::uint32_t x = 0; x < r.width; ++x) {
          const std::uint8_t* p = r.at(x, y);
          if (p[3] == 0) {
            // Fully transparent pixels carry no colour, so stale colour cannot bleed in when
            // layers are scaled or blended.
            ASSERT_EQ(p[0] | p[1] | p[2], 0) << "transparent pixels are all zero";
            continue;
          }
          ASSERT_EQ((model::Rgb{p[0], p[1], p[2]}), expected);
          top |= y == 0;
          bottom |= y + 1 == r.height;
          left |= x == 0;
          right |= x + 1 == r.width;
        }
      }
      // Ink on all four edges shows the raster is cropped to the ink box, with no empty margin on
      // any side.
      EXPECT_TRUE(top && bottom && left && right) << "ink touches every edge of " << model::name_of(layer.field);
      // A newly built layer sits at its default position.
      EXPECT_EQ(layer.position, layer.default_position);
      EXPECT_GE(layer.origin_offset.x, 0);
    }
  }
}

TEST(FooterLayers, UnchangedItemsKeepTheirLayers) {
  model::FooterText footer = sample_footer();
  model::TextOptions options = plain_options();
  options.logo.brand = model::LogoBrand::sony;
  options.copyright.enabled = true;
  auto first = build(footer, options);
  ASSERT_TRUE(first) << detail_of(first);

  auto ids = [](const std::vector<Layer>& layers) {
    std::vector<std::uint64_t> v;
    for (const Layer& layer : layers) v.push_back(layer.id);
    return v;
  };

  auto again = build(footer, options, bar(), *first);
  ASSERT_TRUE(again);
  // Same inputs with the previous layers give back the same layer ids, so nothing was rebuilt.
  EXPECT_EQ(ids(*again), ids(*first));

  // Frame margins move the content rectangle only: same layers, moved with it.
  auto moved = build(footer, options, bar(1000, 200, 60, 1060), *first);
  ASSERT_TRUE(moved);
  ASSERT_EQ(ids(*moved), ids(*first));
  for (std::size_t i = 0; i < first->size(); ++i) {
    EXPECT_EQ((*moved)[i].raster, (*first)[i].raster);
    EXPECT_EQ((*moved)[i].png, (*first)[i].png);
    EXPECT_EQ((*moved)[i].default_position.x, (*first)[i].default_position.x + 60);
    EXPECT_EQ((*moved)[i].default_position.y, (*first)[i].default_position.y + 60);
    EXPECT_EQ((*moved)[i].position, (*moved)[i].default_position);
  }

  // A changed text gets a new raster; a changed colour renews every text layer, not the logo.
  footer.date = "2024-05-02 08:00";
  auto edited = build(footer, options, bar(), *first);
  ASSERT_TRUE(edited);
  for (std::size_t i = 0; i < first->size(); ++i) {
    bool is_date = (*first)[i].field == LayerField::date;
    // Only the date's key changed, so only the date layer gets a new id.
    EXPECT_EQ((*edited)[i].id == (*first)[i].id, !is_date) << model::name_of((*first)[i].field);
  }
  options.color = model::Rgb{1, 2, 3};
  auto recoloured = build(footer, options, bar(), *edited);
  ASSERT_TRUE(recoloured);
  for (std::size_t i = 0; i < edited->size(); ++i) {
    bool is_logo = (*edited)[i].field == LayerField::logo;
    // The colour is part of every text key, so every text layer is renewed; the logo's layer is
    // kept.
    EXPECT_EQ((*recoloured)[i].id == (*edited)[i].id, is_logo) << model::name_of((*edited)[i].field);
  }
}

TEST(FooterLayers, ReuseKeyAndLookup) {
  // The size and line height keep at least one decimal place, the colour is written as a bracketed
  // list, and the text is appended verbatim, spaces included.
  EXPECT_EQ(text_reuse_key(8.0f, 300, 10.8f, {245, 245, 245}, " a/b "), "8.0/300/10.8/[245, 245, 245]/ a/b ");
  EXPECT_EQ(text_reuse_key(17.82f, 7, 24.0f, {0, 1, 2}, ""), "17.82/7/24.0/[0, 1, 2]/");
  // Large sizes are written in full, without an exponent.
  EXPECT_EQ(text_reuse_key(1e9f, 0, 0.1f, {0, 0, 0}, "x"), "1000000000.0/0/0.1/[0, 0, 0]/x");

  std::vector<Layer> previous(3);
  previous[0].field = LayerField::title;
  previous[0].key = "k";
  previous[0].id = 1;
  previous[1].field = LayerField::camera;
  previous[1].key = "k";
  previous[1].id = 2;
  previous[2].field = LayerField::camera;
  previous[2].key = "k";
  previous[2].id = 3;
  // Among two camera layers with the same key, the first one found, id 2, is returned.
  EXPECT_EQ(find_cached_text_item(previous, LayerField::camera, "k")->id, 2u);
  EXPECT_EQ(find_cached_text_item(previous, LayerField::lens, "k"), nullptr);
  // Keys must match exactly; a trailing space is enough to miss.
  EXPECT_EQ(find_cached_text_item(previous, LayerField::title, "k "), nullptr);
}

TEST(FooterLayers, GlyphPixelsAccumulateAlpha) {
  struct Case {
    std::uint8_t before;
    std::uint8_t a;
    std::uint8_t after;
  };
  // Alpha accumulates as before + a × (255 − before) / 255, rounded: 128 over 128 gives 128 +
  // 63.75, which rounds to 192, and 255 stays 255.
  const Case cases[] = {{0, 128, 128}, {128, 128, 192}, {255, 1, 255}, {200, 0, 200}, {1, 255, 255}};
  for (const Case& c : cases) {
    RgbaRaster raster(3, 2, 0);
    raster.at(2, 1)[3] = c.before;
    // The raster's origin lies at (10, −5) in text coordinates.
    blend_glyph_pixel(raster, {10, -5}, {7, 8, 9}, 12, -4, 1, 1, c.a);
    EXPECT_EQ(raster.at(2, 1)[3], c.after) << int{c.before} << " + " << int{c.a};
    // The colour is written only when the glyph alpha is non-zero.
    EXPECT_EQ(raster.at(2, 1)[0], c.a == 0 ? 0 : 7);
    // The neighbouring pixel stays untouched, so only the addressed pixel is blended.
    EXPECT_EQ(raster.at(1, 1)[3], 0);
  }
}

}  // namespace
}  // namespace veltrano::engine
