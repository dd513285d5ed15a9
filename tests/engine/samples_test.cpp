// Whole renders from a photo file to an exported file: a photo-like JPEG with a
// wide-gamut profile goes through loading, rendering and export in each style.
// With VELTRANO_SAMPLES_DIR set the exports are kept there to be looked at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "fixtures.hpp"
#include "veltrano/engine/export.hpp"
#include "veltrano/engine/photo.hpp"
#include "veltrano/engine/render.hpp"

namespace veltrano::engine {
namespace {

using model::FrameStyle;
using model::LayerField;
using model::LogoBrand;
using model::Palette;

// A sky, a sun and two hills, so the blur and the corners have something to show.
fixtures::Bytes scene_jpeg(std::uint32_t width, std::uint32_t height) {
  // A gradient sky with a sun disc of radius 0.08 in coordinates normalised per axis, so at 1200 ×
  // 800 it is an ellipse of 96 × 64 pixels. Two hills follow, each drawn over what came before.
  fixtures::JpegImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const float u = float(x) / width, v = float(y) / height;
      float r = 60 + 120 * v, g = 120 + 90 * v, b = 230 - 40 * v;
      const float sun = std::hypot(u - 0.72f, v - 0.3f);
      if (sun < 0.08f) r = 255, g = 210, b = 90;
      if (v > 0.62f + 0.08f * std::sin(u * 7.0f)) r = 40, g = 110 + 60 * u, b = 50;
      if (v > 0.8f + 0.05f * std::cos(u * 11.0f)) r = 25, g = 70, b = 35;
      std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(r), p[1] = static_cast<std::uint8_t>(g), p[2] = static_cast<std::uint8_t>(b);
    }
  }
  // The embedded wide-gamut profile is why load_photo reports assumed_srgb false below.
  image.icc = fixtures::wide_rgb_profile();
  return fixtures::make_jpeg(image);
}

struct Sample {
  const char* name;
  void (*change)(RenderRequest&);
};

TEST(Samples, RenderAndExportEveryStyle) {
  fixtures::TempDir temp;
  const char* keep = std::getenv("VELTRANO_SAMPLES_DIR");
  // Exports go to VELTRANO_SAMPLES_DIR when it is set, otherwise into the test's temporary folder.
  const std::filesystem::path out = keep ? std::filesystem::path(keep) : temp.path();
  auto photo = load_photo(temp.write("scene.jpg", scene_jpeg(1200, 800)));
  ASSERT_TRUE(photo) << fmt_engine_error(photo.error());
  EXPECT_FALSE((*photo)->assumed_srgb);

  // Each change runs after the shared settings, so it overrides them; an empty change gives the
  // plain light bar.
  const Sample samples[] = {
      {"bar-light", [](RenderRequest&) {}},
      {"frame-dark-logo-copyright",
       [](RenderRequest& r) {
         r.frameStyle = FrameStyle::frame;
         r.palette = Palette::dark;
         r.textOptions.logo.brand = LogoBrand::sony;
         r.textOptions.copyright.enabled = true;
       }},
      {"blur-corners-shadow",
       [](RenderRequest& r) {
         r.frameStyle = FrameStyle::blur;
         r.frameOptions.cornerPercent = 4;
         r.frameOptions.shadow = true;
         r.frameOptions.shadowOpacity = 50;
         r.textOptions.logo.brand = LogoBrand::xiaomi;
       }},
      {"long-custom-text",
       [](RenderRequest& r) {
         // Replaces the 12 percent set for every sample, leaving more room for the wrapped text.
         r.barPercent = 25;
         r.textOptions.custom[LayerField::custom1] =
             "这是一段很长的自定义文字，用来检查在底栏放不下时会按词换行，而不是溢出底栏的边缘。"
             "Long custom texts wrap by word before they overflow the bar.";
       }},
  };
  for (const Sample& sample : samples) {
    RenderRequest request;
    request.source = *photo;
    request.barPercent = 12;
    request.jpegQuality = 92;
    request.footer = {"江边日落", "ILCE-7M4", "FE 24-70mm F2.8 GM II", "50 mm   f/1.8   1/250 s   ISO 100",
                      "2026:10:01 18:30:00", "摄影：小林"};
    sample.change(request);
    auto preview = render_watermark(request);
    ASSERT_TRUE(preview) << sample.name << ": " << fmt_engine_error(preview.error());

    // The exported file is loaded back; the checks below compare its size with the layout's and
    // read its profile through assumed_srgb.
    auto written = export_image(**preview, out / (std::string(sample.name) + ".png"), 92);
    ASSERT_TRUE(written) << sample.name << ": " << fmt_engine_error(written.error());
    auto back = load_photo(*written);
    ASSERT_TRUE(back) << sample.name;
    EXPECT_EQ((*back)->raster->width, (*preview)->layout.width) << sample.name;
    EXPECT_EQ((*back)->raster->height, (*preview)->layout.height) << sample.name;
    EXPECT_FALSE((*back)->assumed_srgb) << sample.name;  // the export carries the sRGB profile
  }
}

}  // namespace
}  // namespace veltrano::engine
