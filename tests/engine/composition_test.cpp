/*
 * These tests check the engine's canvas composition against slow per-pixel references. Preview
 * sizes and boxes, frame bands, bilinear and cover-scale sampling tables, and the plain or blurred
 * background pieces are checked directly. The preview and the bar overlay must equal a box
 * average, with halves rounded up, of a reference composite, which takes each pixel from the first
 * background piece holding it, else from the photo, with layers blended over it in order. Other
 * tests check when build_background reuses the previous photo sums and that a superseded token
 * stops every render entry point.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "composition.hpp"
#include "veltrano/engine/background.hpp"
#include "veltrano/engine/geometry.hpp"

namespace veltrano::engine {
namespace {

using model::FrameStyle;
using model::LayoutRect;

RgbRaster random_raster(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  RgbRaster raster(width, height);
  std::mt19937 rng(seed);
  // Every channel byte is the low byte of one output of a seeded generator.
  for (auto& v : raster.data) v = static_cast<std::uint8_t>(rng() & 0xFF);
  return raster;
}

std::unique_ptr<LoadedPhoto> make_photo(RgbRaster raster) {
  auto photo = std::make_unique<LoadedPhoto>();
  photo->raster = std::make_shared<const RgbRaster>(std::move(raster));
  return photo;
}

CancelToken superseded_token() {
  // The token's recorded value 4 lags the shared counter's 5. Every render given this token is
  // expected to stop with Superseded.
  return CancelToken{std::make_shared<std::atomic<std::uint64_t>>(5), 4};
}

struct Look {
  FrameStyle style = FrameStyle::frame;
  bool dark = false;
  model::FrameOptions options;
  std::uint8_t bar = 10;
};

BackgroundInputs inputs_for(std::uint32_t width, std::uint32_t height, const Look& look) {
  // The layout takes the photo size, the bar value and the style options. A failure is reported,
  // and a default layout stands in so that the calling test goes on to fail on its own checks.
  auto layout = compute_canvas_layout(width, height, look.bar, 90, look.style, look.options);
  EXPECT_TRUE(layout) << (layout ? "" : fmt_engine_error(layout.error()));
  BackgroundInputs inputs;
  inputs.layout = layout.value_or(model::CanvasLayout{});
  inputs.frameStyle = look.style;
  // Blur strength counts only for the blur style, and the blur style is never dark.
  inputs.blur_strength = look.style == FrameStyle::blur ? look.options.blurStrength : 0;
  inputs.dark = look.dark && look.style != FrameStyle::blur ? 1 : 0;
  return inputs;
}

model::FrameOptions frame_options(std::uint8_t margin, std::uint8_t corner, bool shadow, std::uint8_t size = 3,
                                  std::uint8_t opacity = 30) {
  model::FrameOptions o;
  // One margin is used for the top, left, right and blur margins; the bottom is left at its
  // default.
  o.topPercent = o.leftPercent = o.rightPercent = o.blurMarginPercent = margin;
  o.cornerPercent = corner;
  o.shadow = shadow;
  o.shadowSizePercent = size;
  o.shadowOpacity = opacity;
  return o;
}

// The canvas composite: the first piece holding a pixel, else the photo; then
// the layers blended over it in order.
RgbRaster reference_composite(const CanvasBackground& background, const RgbRaster& photo,
                              const model::CanvasLayout& layout, const std::vector<Layer>& layers) {
  RgbRaster canvas(layout.width, layout.height);
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      const std::uint8_t* src = nullptr;
      for (const CanvasPiece& piece : background.pieces) {
        // Pieces are searched in order and the first one holding the pixel wins. This is how
        // coinciding corner squares are resolved.
        if (!piece.rect.contains(x, y)) continue;
        if (const auto* colour = std::get_if<model::Rgb>(&piece.fill)) {
          src = colour->data();
        } else {
          const auto& raster = *std::get<SharedRgb>(piece.fill);
          EXPECT_EQ(raster.width, piece.rect.width);
          EXPECT_EQ(raster.height, piece.rect.height);
          // A raster piece must be exactly the size of its rectangle and is read relative to its
          // own origin.
          src = raster.at(x - piece.rect.x, y - piece.rect.y);
        }
        break;
      }
      if (!src) {
        // A pixel that no piece covers must lie inside the photo rectangle.
        EXPECT_TRUE(layout.photo.contains(x, y)) << "uncovered " << x << "," << y;
        src = photo.at(x - layout.photo.x, y - layout.photo.y);
      }
      std::copy_n(src, 3, canvas.at(x, y));
    }
  }
  for (const Layer& layer : layers) {
    for (std::uint32_t j = 0; j < layer.raster->height; ++j)
      for (std::uint32_t i = 0; i < layer.raster->width; ++i) {
        const std::uint8_t* s = layer.raster->at(i, j);
        std::uint8_t* d = canvas.at(layer.position.x + i, layer.position.y + j);
        // Straight-alpha blend, rounded by adding 127 before dividing by 255. For example, s =
        // 255, alpha = 128 and d = 0 give (32640 + 127) / 255 = 128.
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * s[3] + d[c] * (255 - s[3]) + 127) / 255);
      }
  }
  return canvas;
}

// Box average, halves up, of rows first_row.. of the preview.
RgbRaster box_average(const RgbRaster& canvas, std::uint32_t pw, std::uint32_t ph, std::uint32_t first_row = 0) {
  const std::uint64_t W = canvas.width, H = canvas.height;
  RgbRaster out(pw, ph - first_row);
  for (std::uint64_t y = first_row; y < ph; ++y) {
    for (std::uint64_t x = 0; x < pw; ++x) {
      // Box edges are floor(x·W/pw), so the boxes tile the canvas without gaps. For W = 20,000 and
      // pw = 1600, they are 12 or 13 pixels wide. 64-bit arithmetic keeps x·W from overflowing.
      const std::uint64_t x0 = x * W / pw, x1 = (x + 1) * W / pw, y0 = y * H / ph, y1 = (y + 1) * H / ph;
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint64_t cy = y0; cy < y1; ++cy)
        for (std::uint64_t cx = x0; cx < x1; ++cx)
          for (int c = 0; c < 3; ++c) sum[c] += canvas.data[(cy * W + cx) * 3 + c];
      const std::uint64_t n = (x1 - x0) * (y1 - y0);
      for (int c = 0; c < 3; ++c)
        out.data[((y - first_row) * pw + x) * 3 + c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

// Random layers inside the content rectangle, overlapping each other.
std::vector<Layer> random_layers(const LayoutRect& content, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Layer> layers;
  const std::uint32_t count = 3;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The three layers take ½, ⅓ and ¼ of the content width and all, ½ and ⅓ of its height, each
    // at least one pixel.
    const std::uint32_t w = std::max(1u, content.width / (2 + i));
    const std::uint32_t h = std::max(1u, content.height / (1 + i));
    RgbaRaster raster(w, h);
    for (auto& v : raster.data) v = static_cast<std::uint8_t>(rng() & 0xFF);
    // Taking the offset modulo (free space + 1) keeps each layer entirely inside the content
    // rectangle.
    const std::uint32_t x = content.x + static_cast<std::uint32_t>(rng() % (content.width - w + 1));
    const std::uint32_t y = content.y + static_cast<std::uint32_t>(rng() % (content.height - h + 1));
    layers.push_back(new_layer(model::LayerField::custom1, x, y, std::move(raster), "l" + std::to_string(i)));
  }
  return layers;
}

std::vector<std::uint8_t> decode_rgb(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Any failure returns an empty vector, which then fails the comparison instead of the read.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  return pixels;
}

TEST(PreviewScale, SizesAndBoxes) {
  struct Case {
    std::uint32_t W, H, pw, ph;
  };
  const Case cases[] = {
      {1600, 1000, 1600, 1000}, {20000, 10, 1600, 1}, {3200, 1001, 1600, 500},
      {10, 20000, 1, 1600},     {1, 1, 1, 1},         {1601, 1601, 1600, 1600},
  };
  for (const Case& c : cases) {
    // The boxes of one preview row, then those of one preview column, must tile the canvas exactly
    // from 0 to its width and height.
    const PreviewSize size = preview_size(c.W, c.H);
    EXPECT_EQ(size.width, c.pw) << c.W << "x" << c.H;
    EXPECT_EQ(size.height, c.ph) << c.W << "x" << c.H;
    // The boxes tile the canvas: contiguous, none empty.
    std::uint32_t next_x = 0;
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const LayoutRect box = preview_box(c.W, c.H, size, x, 0);
      ASSERT_EQ(box.x, next_x);
      ASSERT_GT(box.width, 0u);
      next_x = box.right();
      if (c.W == 20000) {
        // 20,000 / 1600 = 12.5, so the boxes alternate between 12 and 13 columns, and the single
        // preview row spans all 10 canvas rows.
        EXPECT_TRUE(box.width == 12 || box.width == 13);
        EXPECT_EQ(box.height, 10u);
      }
    }
    EXPECT_EQ(next_x, c.W);
    std::uint32_t next_y = 0;
    for (std::uint32_t y = 0; y < size.height; ++y) {
      const LayoutRect box = preview_box(c.W, c.H, size, 0, y);
      ASSERT_EQ(box.y, next_y);
      ASSERT_GT(box.height, 0u);
      next_y = box.bottom();
    }
    EXPECT_EQ(next_y, c.H);
  }
}

TEST(FrameBands, BandsAndCornerSquares) {
  // A 150 × 120 canvas. Each case replaces the photo rectangle and the corner radius.
  model::CanvasLayout layout{150, 120, {20, 30, 100, 60}, {0, 90, 150, 30}, {20, 90, 100, 30}, 0, 0, 0};
  struct Case {
    std::string name;
    LayoutRect photo;
    float radius;
    std::vector<LayoutRect> bands;
  };
  // The bands are top, bottom, left and right, with any band of zero size left out. A radius of
  // 12.3 rounds up to 13 × 13 squares at the photo's corners: 20 + 100 − 13 = 107 and 30 + 60 − 13
  // = 77. A negative radius adds no squares.
  const Case cases[] = {
      {"square corners", {20, 30, 100, 60}, 0, {{0, 0, 150, 30}, {0, 90, 150, 30}, {0, 30, 20, 60}, {120, 30, 30, 60}}},
      {"radius 12.3 gives 13 × 13 squares",
       {20, 30, 100, 60},
       12.3f,
       {{0, 0, 150, 30},
        {0, 90, 150, 30},
        {0, 30, 20, 60},
        {120, 30, 30, 60},
        {20, 30, 13, 13},
        {20, 77, 13, 13},
        {107, 30, 13, 13},
        {107, 77, 13, 13}}},
      {"negative radius", {20, 30, 100, 60}, -3, {{0, 0, 150, 30}, {0, 90, 150, 30}, {0, 30, 20, 60}, {120, 30, 30, 60}}},
      {"bar style: the footer alone", {0, 0, 150, 90}, 0, {{0, 90, 150, 30}}},
      {"no top margin", {20, 0, 100, 90}, 0, {{0, 90, 150, 30}, {0, 0, 20, 90}, {120, 0, 30, 90}}},
  };
  for (const Case& c : cases) {
    layout.photo = c.photo;
    layout.cornerRadius = c.radius;
    EXPECT_EQ(frame_bands(layout), c.bands) << c.name;
  }
}

TEST(SamplingTables, BilinearEntries) {
  // S = 4 onto D = 8: f = 0.5·(i + 0.5) − 0.5, clamped to 0..3.
  const SamplingTable table = bilinear_table(4, 8, 0, 8);
  // For i = 1, 0.5·1.5 − 0.5 = 0.25 gives samples 0 and 1 with frac 0.25. For i = 0, −0.25 clamps
  // to 0. For i = 7, 3.25 clamps to 3, so both samples are 3 and frac is 0.
  const SampleEntry expected[8] = {{0, 1, 0},    {0, 1, 0.25f}, {0, 1, 0.75f}, {1, 2, 0.25f},
                                   {1, 2, 0.75f}, {2, 3, 0.25f}, {2, 3, 0.75f}, {3, 3, 0}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(table[i].i0, expected[i].i0) << i;
    EXPECT_EQ(table[i].i1, expected[i].i1) << i;
    EXPECT_EQ(table[i].frac, expected[i].frac) << i;
  }
  // The third and fourth arguments choose the first destination and the count, so the entries must
  // equal entries 3 and 4 of the full table.
  const SamplingTable shifted = bilinear_table(4, 8, 3, 2);  // destinations 3 and 4
  EXPECT_EQ(shifted[0].i0, 1u);
  EXPECT_EQ(shifted[0].frac, 0.25f);
  EXPECT_EQ(shifted[1].i0, 1u);
  EXPECT_EQ(shifted[1].frac, 0.75f);
}

TEST(SamplingTables, CoverScalingCropsEqually) {
  // scale = max(11.625, 10.42…) = 11.625: 7440 × 4952, 256 rows cropped at each end.
  const CoverTables tables = cover_scale_tables(640, 426, 7440, 4440);
  ASSERT_EQ(tables.columns.size(), 7440u);
  ASSERT_EQ(tables.rows.size(), 4440u);
  EXPECT_EQ(tables.columns.front().i0, 0u);
  EXPECT_EQ(tables.columns.back().i1, 639u);
  // Row 0 maps to 426/4952·256.5 − 0.5 ≈ 21.57, row 4439 to ≈ 403.43.
  EXPECT_EQ(tables.rows.front().i0, 21u);
  EXPECT_EQ(tables.rows.back().i0, 403u);
  // The first and last rows sit at mirrored source positions, within 1e-3, which shows that the
  // crop is equal at both ends.
  EXPECT_NEAR(tables.rows.front().i0 + tables.rows.front().frac, 425 - (tables.rows.back().i0 + tables.rows.back().frac),
              1e-3);
  for (const auto* table : {&tables.columns, &tables.rows})
    for (const SampleEntry& e : *table) ASSERT_TRUE(e.frac >= 0 && e.frac < 1);
}

TEST(BuildBackground, PlainPieces) {
  const RgbRaster photo_pixels = random_raster(50, 31, 1);
  struct Case {
    std::string name;
    Look look;
    std::vector<LayoutRect> rects;
    model::Rgb colour;
  };
  model::FrameOptions no_top = frame_options(10, 0, false);
  no_top.topPercent = 0;
  // The bar style makes one footer piece and ignores the corner and shadow options of the first
  // case. Without a top margin, the frame has no top band, and its side bands start at row 0. A
  // light look fills with 255, a dark one with 16.
  const Case cases[] = {
      {"bar, light", {FrameStyle::bar, false, frame_options(6, 20, true), 10}, {{0, 31, 50, 4}}, {255, 255, 255}},
      {"bar, dark", {FrameStyle::bar, true, {}, 10}, {{0, 31, 50, 4}}, {16, 16, 16}},
      {"frame without corner or shadow",
       {FrameStyle::frame, false, frame_options(10, 0, false), 10},
       {{0, 0, 58, 4}, {0, 35, 58, 4}, {0, 4, 4, 31}, {54, 4, 4, 31}},
       {255, 255, 255}},
      {"frame without top margin", {FrameStyle::frame, true, no_top, 10}, {{0, 31, 58, 4}, {0, 0, 4, 31}, {54, 0, 4, 31}},
       {16, 16, 16}},
  };
  for (const Case& c : cases) {
    auto photo = make_photo(photo_pixels);
    const BackgroundInputs inputs = inputs_for(50, 31, c.look);
    auto built = build_background(*photo, inputs, nullptr, CancelToken{});
    ASSERT_TRUE(built) << c.name;
    std::vector<LayoutRect> rects;
    for (const CanvasPiece& piece : built->pieces) {
      rects.push_back(piece.rect);
      ASSERT_TRUE(std::holds_alternative<model::Rgb>(piece.fill)) << c.name;
      EXPECT_EQ(std::get<model::Rgb>(piece.fill), c.colour) << c.name;
    }
    EXPECT_EQ(rects, c.rects) << c.name;
    // The build keeps its inputs and shares the photo's raster pointer rather than a copy.
    EXPECT_EQ(built->inputs, inputs);
    EXPECT_EQ(built->photo_raster, photo->raster);
  }
}

TEST(BuildBackground, BlurBorderFromThePhoto) {
  // A uniform photo blurs to itself, so every border pixel carries its colour.
  RgbRaster uniform(90, 60);
  for (std::size_t i = 0; i < uniform.data.size(); i += 3) {
    uniform.data[i] = 10;
    uniform.data[i + 1] = 120;
    uniform.data[i + 2] = 230;
  }
  for (std::uint8_t strength : {0, 40}) {
    auto photo = make_photo(uniform);
    model::FrameOptions options = frame_options(10, 0, false);
    options.blurStrength = strength;
    // Dark is requested, but inputs_for turns it off for the blur style.
    const BackgroundInputs inputs = inputs_for(90, 60, {FrameStyle::blur, true, options, 10});
    EXPECT_EQ(inputs.dark, 0);
    auto built = build_background(*photo, inputs, nullptr, CancelToken{});
    ASSERT_TRUE(built);
    // Only a blurred border needs the thumbnail.
    EXPECT_EQ(photo->blur_thumbnail.get() != nullptr, strength > 0);
    ASSERT_EQ(built->pieces.size(), 4u);
    for (const CanvasPiece& piece : built->pieces) {
      ASSERT_TRUE(std::holds_alternative<SharedRgb>(piece.fill));
      const RgbRaster& raster = *std::get<SharedRgb>(piece.fill);
      for (std::size_t i = 0; i < raster.data.size(); i += 3) {
        ASSERT_EQ(raster.data[i], 10);
        ASSERT_EQ(raster.data[i + 1], 120);
        ASSERT_EQ(raster.data[i + 2], 230);
      }
    }
  }
}

struct CompositeCase {
  std::string name;
  std::uint32_t width, height;
  Look look;
  // A larger radius than the settings allow, so that coinciding corner squares
  // differ from the photo under them.
  std::optional<float> radius = std::nullopt;
};

BackgroundInputs inputs_for(const CompositeCase& c) {
  BackgroundInputs inputs = inputs_for(c.width, c.height, c.look);
  // The radius override is applied after the layout is computed, bypassing the limits of the
  // settings.
  if (c.radius) inputs.layout.cornerRadius = *c.radius;
  return inputs;
}

std::vector<CompositeCase> composite_cases() {
  model::FrameOptions blur = frame_options(20, 15, true, 4, 55);
  blur.blurStrength = 10;
  model::FrameOptions sharp_blur = frame_options(12, 25, true, 2, 100);
  sharp_blur.blurStrength = 0;
  return {
      {"odd frame with corners and shadow", 37, 23, {FrameStyle::frame, false, frame_options(20, 20, true, 5, 70), 20}},
      {"blur with corners and shadow", 41, 29, {FrameStyle::blur, false, blur, 15}},
      {"blur strength 0", 30, 44, {FrameStyle::blur, false, sharp_blur, 10}},
      {"photo one pixel wide", 1, 30, {FrameStyle::frame, false, frame_options(6, 25, true, 1, 80), 10}},
      {"photo one pixel high", 30, 1, {FrameStyle::frame, true, frame_options(6, 25, true, 1, 80), 10}},
      {"one pixel wide, coinciding corners differ from the photo", 1, 30,
       {FrameStyle::frame, false, frame_options(6, 25, true, 1, 80), 10}, 0.9f},
      {"one pixel high, blurred, coinciding corners", 30, 1, {FrameStyle::blur, false, blur, 10}, 0.8f},
      {"plain dark frame", 50, 31, {FrameStyle::frame, true, frame_options(9, 0, false), 10}},
      {"20000 × 10 canvas", 20000, 9, {FrameStyle::bar, false, {}, 10}},
      {"both axes reduced, corners and shadow", 1601, 301, {FrameStyle::frame, false, frame_options(6, 10, true, 3, 50), 10}},
      {"one-pixel bar under a reduced preview", 1700, 100, {FrameStyle::bar, true, {}, 1}},
  };
}

TEST(BackgroundPreview, IsTheBoxAverageOfTheComposite) {
  std::uint32_t seed = 10;
  for (const CompositeCase& c : composite_cases()) {
    auto photo = make_photo(random_raster(c.width, c.height, ++seed));
    const BackgroundInputs inputs = inputs_for(c);
    auto built = build_background(*photo, inputs, nullptr, CancelToken{});
    ASSERT_TRUE(built) << c.name;
    const PreviewSize size = preview_size(inputs.layout.width, inputs.layout.height);
    const RgbRaster composite = reference_composite(*built, *photo->raster, inputs.layout, {});
    const RgbRaster expected = box_average(composite, size.width, size.height);
    ASSERT_EQ(built->preview_raster->width, size.width) << c.name;
    ASSERT_EQ(built->preview_raster->height, size.height) << c.name;
    EXPECT_EQ(built->preview_raster->data, expected.data) << c.name;
    // The encoded PNG must decode to exactly the preview raster.
    EXPECT_EQ(decode_rgb(*built->png), expected.data) << c.name;
    EXPECT_EQ(built->sums->preview_width, size.width);
    // The sums record the preview width and the photo rectangle they were taken for.
    EXPECT_EQ(built->sums->photo_rect, inputs.layout.photo);
  }
}

TEST(BarOverlay, IsTheBoxAverageOfTheCompositeWithLayers) {
  std::uint32_t seed = 40;
  for (const CompositeCase& c : composite_cases()) {
    auto photo = make_photo(random_raster(c.width, c.height, ++seed));
    const BackgroundInputs inputs = inputs_for(c);
    const model::CanvasLayout& layout = inputs.layout;
    auto built = build_background(*photo, inputs, nullptr, CancelToken{});
    ASSERT_TRUE(built) << c.name;
    const std::vector<Layer> layers = random_layers(layout.content, ++seed);
    auto overlay = render_bar_overlay(layers, *built, layout, CancelToken{});
    ASSERT_TRUE(overlay) << c.name;
    ASSERT_TRUE(*overlay) << c.name;

    const PreviewSize size = preview_size(layout.width, layout.height);
    // The overlay starts at the preview row holding the content's top edge, content.y · ph / H,
    // and runs to the bottom.
    const std::uint32_t top = layout.content.y * size.height / layout.height;
    ASSERT_LT(top, size.height) << c.name;
    EXPECT_EQ((*overlay)->rect, (LayoutRect{0, top, size.width, size.height - top})) << c.name;
    const RgbRaster composite = reference_composite(*built, *photo->raster, layout, layers);
    const RgbRaster expected = box_average(composite, size.width, size.height, top);
    EXPECT_EQ((*overlay)->raster->data, expected.data) << c.name;
    EXPECT_EQ(decode_rgb(*(*overlay)->png), expected.data) << c.name;
    // The overlay's id differs from the background's.
    EXPECT_NE((*overlay)->id, built->id);

    auto none = render_bar_overlay({}, *built, layout, CancelToken{});
    ASSERT_TRUE(none);
    // With no layers, the result is success holding a null overlay.
    EXPECT_EQ(*none, nullptr);
  }
}

// Reuse of the sums depends on the raster object and the geometry. A change in corners or shadow
// alone keeps the sums. A different raster object with equal pixels, or a taller bar, rebuilds
// them.
TEST(BackgroundPreview, PhotoSumsReusedForTheSameGeometryAndRaster) {
  const Look rounded{FrameStyle::frame, false, frame_options(20, 20, true, 5, 70), 20};
  const Look square{FrameStyle::frame, true, frame_options(20, 0, false), 20};
  const Look taller_bar{FrameStyle::frame, false, frame_options(20, 20, true, 5, 70), 30};
  auto photo = make_photo(random_raster(37, 23, 77));
  auto first = build_background(*photo, inputs_for(37, 23, rounded), nullptr, CancelToken{});
  ASSERT_TRUE(first);

  struct Case {
    std::string name;
    Look look;
    bool same_raster;
    bool reused;
  };
  const Case cases[] = {
      {"corner and shadow changed", square, true, true},
      {"identical inputs", rounded, true, true},
      {"another raster with the same pixels", square, false, false},
      {"another geometry", taller_bar, true, false},
  };
  for (const Case& c : cases) {
    // `other` holds a new shared copy of the same pixels, a different raster object.
    auto other = make_photo(*photo->raster);
    const LoadedPhoto& used = c.same_raster ? *photo : *other;
    const BackgroundInputs inputs = inputs_for(37, 23, c.look);
    auto next = build_background(used, inputs, &*first, CancelToken{});
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->sums == first->sums, c.reused) << c.name;
    // The pixels must still match the reference, whether the sums were reused or not.
    EXPECT_NE(next->id, first->id) << c.name;  // rebuilt, so a new id even for equal pixels
    const PreviewSize size = preview_size(inputs.layout.width, inputs.layout.height);
    const RgbRaster expected =
        box_average(reference_composite(*next, *used.raster, inputs.layout, {}), size.width, size.height);
    EXPECT_EQ(next->preview_raster->data, expected.data) << c.name;
  }
}

TEST(BackgroundPreview, SupersededRendersStop) {
  auto photo = make_photo(random_raster(37, 23, 5));
  const BackgroundInputs inputs = inputs_for(37, 23, {FrameStyle::frame, false, frame_options(20, 20, true, 5, 70), 20});
  auto built = build_background(*photo, inputs, nullptr, CancelToken{});
  ASSERT_TRUE(built);

  // Both a fresh build and one given the previous build must stop. So must rendering the preview,
  // the bar overlay and a single canvas piece.
  EXPECT_EQ(build_background(*photo, inputs, nullptr, superseded_token()).error().kind, ErrorKind::Superseded);
  EXPECT_EQ(build_background(*photo, inputs, &*built, superseded_token()).error().kind, ErrorKind::Superseded);
  EXPECT_EQ(render_background_preview(built->pieces, *photo, inputs.layout, &*built, superseded_token()).error().kind,
            ErrorKind::Superseded);
  const std::vector<Layer> layers = random_layers(inputs.layout.content, 6);
  EXPECT_EQ(render_bar_overlay(layers, *built, inputs.layout, superseded_token()).error().kind, ErrorKind::Superseded);
  const CanvasRowInputs row_inputs{inputs.layout, nullptr, nullptr, {255, 255, 255}, photo->raster.get()};
  EXPECT_EQ(render_canvas_piece({0, 0, 5, 5}, row_inputs, superseded_token()).error().kind, ErrorKind::Superseded);
}

}  // namespace
}  // namespace veltrano::engine
