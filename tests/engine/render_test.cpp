/*
 * Tests of render_watermark, called through the local render wrapper, on requests from
 * basic_request over a synthetic photo from make_photo. They cover the order of checks (cancel
 * token before validation, positions before text options), the layout and what the result carries,
 * and where layers land from stored fractions. Reuse tests pass an earlier result as
 * request.previous, sometimes through with_layers, which swaps in a synthetic layer that the next
 * render takes over. They then compare layer ids and the background and overlay pointers to see
 * which parts were rebuilt. The last test renders from inside the render pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "veltrano/engine/render.hpp"

namespace veltrano::engine {
namespace {

using model::FrameStyle;
using model::LayerField;
using model::Palette;

// Pixels depend only on position (R = x·7 and G = y·5, both wrapped to 8 bits, B = 128), so two
// photos of one size are equal pixel for pixel but are separate rasters.
SharedPhoto make_photo(std::uint32_t width, std::uint32_t height) {
  auto photo = std::make_shared<LoadedPhoto>();
  auto raster = std::make_shared<RgbRaster>(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = raster->at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = 128;
    }
  }
  photo->raster = raster;
  // Three bytes that ResultCarriesLayoutProfileAndFlag expects back unchanged on the preview,
  // along with assumed_srgb.
  photo->icc_profile = {1, 2, 3};
  photo->assumed_srgb = true;
  return photo;
}

RenderRequest basic_request(SharedPhoto photo) {
  RenderRequest request;
  request.source = std::move(photo);
  // With a 400 × 300 photo, 20 percent of the height makes a 60-row bar, so the layout is 400 ×
  // 360 and the content is 400 × 60 at (0, 300).
  request.barPercent = 20;
  request.jpegQuality = 90;
  request.footer.camera = "ILCE-7M4";
  request.footer.exposure = "50 mm   f/1.8   1/250 s   ISO 100";
  request.frameStyle = FrameStyle::bar;
  request.palette = Palette::light;
  return request;
}

Result<SharedPreview> render(const RenderRequest& request) { return render_watermark(request); }

// A layer of the given size that no text or logo builder made.
Layer synthetic_layer(LayerField field, std::uint32_t width, std::uint32_t height, Point at) {
  Layer layer = new_layer(field, at.x, at.y, RgbaRaster(width, height, 255), "synthetic");
  return layer;
}

// The previous render with its layers replaced, so the next render takes them over.
SharedPreview with_layers(const SharedPreview& base, std::vector<Layer> layers) {
  // The copy keeps every other member of the base, such as background and layout, so only the
  // layers differ from it.
  auto copy = std::make_shared<RenderedPreview>(*base);
  copy->layers = std::move(layers);
  return copy;
}

TEST(RenderCore, SupersededBeforeAnyValidation) {
  // The counter is at 5 and the token holds 4, so the request is already superseded. barPercent 0
  // would fail validation, so a Superseded error shows the token is asked first.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(5);
  RenderRequest request = basic_request(make_photo(40, 30));
  request.barPercent = 0;  // invalid, but the token is asked first
  request.cancel = CancelToken{counter, 4};
  auto result = render(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Superseded);
}

TEST(RenderCore, ValidatesPositionsThenTextOptions) {
  RenderRequest request = basic_request(make_photo(40, 30));
  request.positions[LayerField::title] = {2.0f, 0.0f};
  // Both the position 2.0 and a logo width of 99 percent are invalid. The expected message is the
  // one about the text position leaving the canvas, which fixes the order of the checks.
  request.textOptions.logo.widthPercent = 99;
  auto result = render(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt_engine_error(result.error()), "文字排版失败：文字位置超出画布，请重新拖动或恢复默认位置");
}

TEST(RenderCore, ResultCarriesLayoutProfileAndFlag) {
  auto result = render(basic_request(make_photo(400, 300)));
  ASSERT_TRUE(result) << fmt_engine_error(result.error());
  const RenderedPreview& preview = **result;
  EXPECT_EQ(preview.layout.width, 400u);
  // 300 photo rows plus the 60-row bar from 20 percent.
  EXPECT_EQ(preview.layout.height, 360u);
  EXPECT_EQ(preview.icc_profile, (Bytes{1, 2, 3}));
  EXPECT_TRUE(preview.assumed_srgb);
  ASSERT_TRUE(preview.background);
  EXPECT_FALSE(preview.layers.empty());
  ASSERT_TRUE(preview.overlay);
  for (const Layer& layer : preview.layers) {
    // Only each layer's top-left corner is checked against the content rectangle.
    EXPECT_TRUE(preview.layout.content.contains(layer.position.x, layer.position.y));
  }
}

struct PlacementCase {
  const char* name;
  std::uint32_t layer_width;  // content is 400 × 60 at (0, 300)
  float fx, fy;
  bool stored;
  std::uint32_t x, y;  // expected
};

TEST(RenderCore, PlacementByStoredFractions) {
  auto photo = make_photo(400, 300);
  auto first = render(basic_request(photo));
  ASSERT_TRUE(first) << fmt_engine_error(first.error());
  // Each position is the content origin plus the fraction times the slack. For a 100-wide layer
  // the slack is 400 − 100 = 300 across and 60 − 10 = 50 down, so fraction 1 gives (300, 350). For
  // a 397-wide layer, 0.5 × 3 = 1.5 rounds to 2 and 0.5 × 50 = 25, giving (2, 325). A 400-wide
  // layer has no slack, so 0.7 still gives x 0. Without a stored entry the layer keeps its own
  // (17, 301).
  const PlacementCase cases[] = {
      {"fraction 0", 100, 0.0f, 0.0f, true, 0, 300},
      {"fraction 1 is flush", 100, 1.0f, 1.0f, true, 300, 350},
      {"one and a half rounds away from zero", 397, 0.5f, 0.5f, true, 2, 325},
      {"as wide as the content", 400, 0.7f, 0.0f, true, 0, 300},
      {"no stored entry keeps the default", 100, 0.0f, 0.0f, false, 17, 301},
  };
  for (const auto& c : cases) {
    RenderRequest request = basic_request(photo);
    // The previous result holds just this camera layer, so the render takes it over and returns
    // exactly one layer.
    request.previous = with_layers(*first, {synthetic_layer(LayerField::camera, c.layer_width, 10, {17, 301})});
    if (c.stored) request.positions[LayerField::camera] = {c.fx, c.fy};
    request.positions[LayerField::custom5] = {1.0f, 1.0f};  // no such layer: ignored
    auto result = render(request);
    ASSERT_TRUE(result) << c.name << ": " << fmt_engine_error(result.error());
    ASSERT_EQ((*result)->layers.size(), 1u) << c.name;
    EXPECT_EQ((*result)->layers[0].position, (Point{c.x, c.y})) << c.name;
  }
}

TEST(RenderCore, LayerWiderThanTheContentFails) {
  auto photo = make_photo(400, 300);
  auto first = render(basic_request(photo));
  ASSERT_TRUE(first);
  for (bool stored : {true, false}) {
    RenderRequest request = basic_request(photo);
    // One column wider than the 400-wide content: the render fails whether or not a fraction is
    // stored.
    request.previous = with_layers(*first, {synthetic_layer(LayerField::camera, 401, 10, {0, 300})});
    if (stored) request.positions[LayerField::camera] = {0.0f, 0.0f};
    auto result = render(request);
    ASSERT_FALSE(result) << stored;
    EXPECT_EQ(fmt_engine_error(result.error()), "文字排版失败：内容无法完整放入底栏，请调整大小或底栏高度");
  }
}

TEST(RenderCore, MovingALayerRebuildsOnlyTheOverlay) {
  auto photo = make_photo(400, 300);
  auto first = render(basic_request(photo));
  ASSERT_TRUE(first);
  RenderRequest request = basic_request(photo);
  // Only the camera position changes, so layer ids and the background pointer carry over while the
  // overlay gets a new id.
  request.previous = *first;
  request.positions[LayerField::camera] = {0.25f, 0.5f};
  auto second = render(request);
  ASSERT_TRUE(second) << fmt_engine_error(second.error());
  ASSERT_EQ((*second)->layers.size(), (*first)->layers.size());
  for (std::size_t i = 0; i < (*first)->layers.size(); ++i) {
    EXPECT_EQ((*second)->layers[i].id, (*first)->layers[i].id);
  }
  EXPECT_EQ((*second)->background, (*first)->background);
  ASSERT_TRUE((*second)->overlay);
  EXPECT_NE((*second)->overlay->id, (*first)->overlay->id);

  // The same request again shares the overlay too.
  request.previous = *second;
  auto third = render(request);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->overlay, (*second)->overlay);
}

TEST(RenderCore, BackgroundReuseFollowsItsInputs) {
  auto photo = make_photo(300, 200);
  RenderRequest request = basic_request(photo);
  request.frameStyle = FrameStyle::frame;
  auto first = render(request);
  ASSERT_TRUE(first) << fmt_engine_error(first.error());

  // Outside the blur style the blur strength is recorded as 0.
  request.previous = *first;
  // In frame style a new blur strength is recorded as 0, so the background inputs are unchanged
  // and the pointer is shared.
  request.frameOptions.blurStrength = 80;
  auto frame_blur_changed = render(request);
  ASSERT_TRUE(frame_blur_changed);
  EXPECT_EQ((*frame_blur_changed)->background, (*first)->background);

  // In the blur style the palette leaves the background, but the text grey changes.
  request.frameStyle = FrameStyle::blur;
  request.frameOptions.blurStrength = 10;
  request.previous = nullptr;
  auto blur_light = render(request);
  ASSERT_TRUE(blur_light) << fmt_engine_error(blur_light.error());
  request.previous = *blur_light;
  // Only the palette changes, so the blurred background is shared while the first layer gets a new
  // id.
  request.palette = Palette::dark;
  auto blur_dark = render(request);
  ASSERT_TRUE(blur_dark);
  EXPECT_EQ((*blur_dark)->background, (*blur_light)->background);
  ASSERT_FALSE((*blur_dark)->layers.empty());
  EXPECT_NE((*blur_dark)->layers[0].id, (*blur_light)->layers[0].id);

  // Another photo raster of the same size never lends its background.
  RenderRequest other = request;
  // Its pixels equal the earlier photo's, so reuse here goes by raster, not by pixel content.
  other.source = make_photo(300, 200);
  other.previous = *blur_dark;
  auto other_photo = render(other);
  ASSERT_TRUE(other_photo);
  EXPECT_NE((*other_photo)->background, (*blur_dark)->background);
}

TEST(RenderCore, FrameMarginsKeepTextLayersAndMoveThem) {
  auto photo = make_photo(400, 300);
  RenderRequest request = basic_request(photo);
  request.frameStyle = FrameStyle::frame;
  auto first = render(request);
  ASSERT_TRUE(first);
  request.previous = *first;
  // The new margins move the content rectangle; each layer keeps its id, and its default position
  // moves by the content's own offset (dx, dy).
  request.frameOptions.topPercent = 10;
  request.frameOptions.leftPercent = 2;
  auto second = render(request);
  ASSERT_TRUE(second) << fmt_engine_error(second.error());
  const auto& a = (*first)->layers;
  const auto& b = (*second)->layers;
  ASSERT_EQ(a.size(), b.size());
  const std::int64_t dx = std::int64_t{(*second)->layout.content.x} - (*first)->layout.content.x;
  const std::int64_t dy = std::int64_t{(*second)->layout.content.y} - (*first)->layout.content.y;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(b[i].id, a[i].id);
    EXPECT_EQ(std::int64_t{b[i].default_position.x}, a[i].default_position.x + dx);
    EXPECT_EQ(std::int64_t{b[i].default_position.y}, a[i].default_position.y + dy);
  }
}

TEST(RenderWatermark, RunsOnThePool) {
  // From a pool thread the render runs at once on that thread.
  Result<SharedPreview> inner = fail(ErrorKind::Superseded);
  run_on_render_pool([&] {
    EXPECT_TRUE(on_render_pool_thread());
    inner = render_watermark(basic_request(make_photo(400, 300)));
  });
  EXPECT_TRUE(inner) << fmt_engine_error(inner.error());
}

}  // namespace
}  // namespace veltrano::engine
