// Footer text layers: checks the footer strings, collects the items, lays them
// out in two columns of the bar's content rectangle with the embedded font —
// shrinking the size down to the minimum, then wrapping, until every item fits
// — and rasterises each item into an RGBA raster of exactly its ink box in the
// text colour. An item whose field and reuse key match a previous layer takes
// that layer over with its asset id; every layer leaves at its default place.
#include "veltrano/engine/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "veltrano/engine/font_system.hpp"
#include "veltrano/engine/geometry.hpp"
#include "veltrano/engine/logo.hpp"
#include "veltrano/engine/thread_font_system.hpp"
#include "veltrano/engine/unicode.hpp"

namespace veltrano::engine {
namespace {

using model::LayerField;

constexpr std::string_view overflow_detail = "文字无法完整放入底栏，请增加底栏高度或缩短文字";
constexpr std::string_view bad_footer_detail = "每个字段最多 512 字符，不能含换行或控制字符";
constexpr std::string_view missing_glyph_detail = "随包字体缺少所需字符，请修改文字";
constexpr std::string_view long_copyright_detail = "版权署名过长，请缩短内容或减小字号";

std::unexpected<EngineError> text_fail(std::string_view detail) {
  return fail(ErrorKind::TextLayout, std::string(detail));
}

int text_column(const FooterItem& item, std::size_t index) {
  if (item.field == LayerField::copyright) return 1;
  if (index < 3) return 0;
  if (index < 6) return 1;
  return index % 2 == 0 ? 0 : 1;
}

FontAttrs footer_font_attrs() {
  FontAttrs attrs;
  attrs.family = std::string(embedded_font_family);
  return attrs;
}

// An unsigned origin plus a signed offset, which must stay a canvas coordinate.
std::optional<std::uint32_t> default_place(std::int64_t origin, std::int32_t offset) {
  // The sum is taken in 64 bits, so it cannot overflow. For example, origin 10 with offset -12
  // gives -2, which yields nullopt and so an overflow error for the caller.
  std::int64_t place = origin + offset;
  if (place < 0 || place > std::int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<std::uint32_t>(place);
}

// to_chars in fixed format writes the shortest text that reads back as the same float; ".0" is
// added to whole values, so 18 gives "18.0" and 24.3f gives "24.3". A failed conversion gives "",
// and infinities or NaN get no ".0".
std::string shortest_float(float value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, error == std::errc{} ? end : buffer);
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The box grows over every pixel with non-zero alpha, and maxX and maxY are one past the last
// pixel. Only the measured alpha matters here.
void measure_text_bounds(const TextBuffer& item, FontSystem& fonts, GlyphCache& cache, model::Rgb color,
                         InkBox& ink) {
  draw_text_buffer(item, fonts, cache, GlyphColor{color[0], color[1], color[2], 255},
                   [&](std::int32_t x, std::int32_t y, std::uint32_t, std::uint32_t, GlyphColor pixel) {
                     if (pixel.a == 0) return;
                     ink.minX = std::min(ink.minX, x);
                     ink.minY = std::min(ink.minY, y);
                     ink.maxX = std::max(ink.maxX, x + 1);
                     ink.maxY = std::max(ink.maxY, y + 1);
                   });
}

// The raster's pixel (0, 0) lies at ink_origin in text coordinates, so each glyph pixel is shifted
// by it.
void draw_text_layer(const TextBuffer& item, FontSystem& fonts, GlyphCache& cache, model::Rgb color,
                     RgbaRaster& raster, Offset ink_origin) {
  draw_text_buffer(item, fonts, cache, GlyphColor{color[0], color[1], color[2], 255},
                   [&](std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, GlyphColor pixel) {
                     blend_glyph_pixel(raster, ink_origin, color, x, y, w, h, pixel.a);
                   });
}

// heights[i] stays 0 for blank items; column_heights holds the sum of the item heights in each
// column.
struct FitResult {
  float size = 0;
  std::vector<TextBuffer> buffers;
  std::vector<float> heights;
  float column_heights[2] = {0, 0};
};

// The fitting passes: shrink by 0.9 down to the minimum size, then wrap once.
Result<FitResult> fit_footer_text(const std::vector<FooterItem>& items, FontSystem& fonts,
                                  std::uint32_t colW, std::uint32_t availH, float size, float minSize) {
  FontAttrs attrs = footer_font_attrs();
  // A line up to 0.01 wider than the column still counts as fitting.
  float line_limit = static_cast<float>(colW) + 0.01f;
  float height_limit = static_cast<float>(availH);
  bool wrapping = false;
  FitResult fit;
  for (;;) {
    fit.size = size;
    fit.buffers.clear();
    fit.heights.assign(items.size(), 0.0f);
    fit.column_heights[0] = fit.column_heights[1] = 0;
    bool fits = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
      bool copyright = items[i].field == LayerField::copyright;
      TextWrap wrap = wrapping && !copyright ? TextWrap::word_or_glyph : TextWrap::none;
      std::string_view text = unicode::trim_white_space(items[i].text);
      fit.buffers.push_back(
          fonts.shape(text, {size, 1.35f * size}, static_cast<float>(colW), wrap, attrs));
      // A blank item is shaped so that buffers stay indexed like items, but its height stays 0, so
      // layout_footer_text skips it.
      if (text.empty()) continue;
      for (const LayoutLine& line : fit.buffers.back().lines) {
        if (std::any_of(line.glyphs.begin(), line.glyphs.end(),
                        [](const LayoutGlyph& g) { return g.glyph_id == 0; })) {
          // A missing glyph fails at once, since shrinking or wrapping cannot supply it.
          return text_fail(missing_glyph_detail);
        }
        bool too_wide = line.width > line_limit;
        if (too_wide && copyright && size <= minSize) return text_fail(long_copyright_detail);
        if (too_wide) fits = false;
        fit.heights[i] = std::max(fit.heights[i], line.top + line.height);
      }
      fit.column_heights[text_column(items[i], i)] += fit.heights[i];
    }
    if (fit.column_heights[0] <= height_limit && fit.column_heights[1] <= height_limit && fits) return fit;
    if (size > minSize) {
      // Size 20 with minimum 10 goes 20, 18, 16.2, 14.58, 13.12, 11.81, 10.63, then 10. Failing
      // that, one pass wraps at 10, and a second failure returns the overflow error.
      size = std::max(0.9f * size, minSize);
    } else if (!wrapping) {
      wrapping = true;
    } else {
      return std::unexpected(text_overflow_error());
    }
  }
}

}  // namespace

EngineError text_overflow_error() { return {ErrorKind::TextLayout, std::string(overflow_detail)}; }

std::vector<FooterItem> collect_footer_items(const model::FooterText& footer,
                                             const model::TextOptions& options) {
  std::vector<FooterItem> items = {
      {LayerField::title, footer.title},       {LayerField::camera, footer.camera},
      {LayerField::lens, footer.lens},         {LayerField::exposure, footer.exposure},
      {LayerField::date, footer.date},         {LayerField::signature, footer.signature},
  };
  // The map is ordered by field, so custom1 comes before custom2.
  for (const auto& [field, text] : options.custom) items.push_back({field, text});
  if (options.copyright.enabled) items.push_back({LayerField::copyright, options.copyright.text});
  return items;
}

// Size 18, colW 400, height 24.3, grey 128 and text "A" give "18.0/400/24.3/[128, 128, 128]/A". A
// previous layer is reused only if every one of these still matches.
std::string text_reuse_key(float size, std::uint32_t colW, float height, model::Rgb color,
                           std::string_view text) {
  return fmt::format("{}/{}/{}/[{}, {}, {}]/{}", shortest_float(size), colW, shortest_float(height),
                     color[0], color[1], color[2], text);
}

// Source-over with a constant colour: the pixel takes the text colour, and alpha becomes a +
// old·(255−a)/255, rounded. For a = 128 and old 128, that is 128 + 16383/255 = 128 + 64 = 192.
// Coordinates are computed in 64 bits, and pixels outside the raster are skipped.
void blend_glyph_pixel(RgbaRaster& raster, Offset ink_origin, model::Rgb color, std::int32_t x,
                       std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t a) {
  if (a == 0) return;
  for (std::uint32_t row = 0; row < h; ++row) {
    for (std::uint32_t column = 0; column < w; ++column) {
      std::int64_t rx = std::int64_t{x} - ink_origin.x + column;
      std::int64_t ry = std::int64_t{y} - ink_origin.y + row;
      if (rx < 0 || ry < 0 || rx >= raster.width || ry >= raster.height) continue;
      std::uint8_t* pixel = raster.at(static_cast<std::uint32_t>(rx), static_cast<std::uint32_t>(ry));
      unsigned alpha = a + (unsigned{pixel[3]} * (255u - a) + 127u) / 255u;
      pixel[0] = color[0];
      pixel[1] = color[1];
      pixel[2] = color[2];
      pixel[3] = static_cast<std::uint8_t>(alpha);
    }
  }
}

Result<std::vector<Layer>> layout_footer_text(const std::vector<FooterItem>& items, model::Rgb color,
                                              const TextRegion& region, std::uint32_t reserved,
                                              const model::TextOptions& options,
                                              const std::vector<Layer>& previous,
                                              std::optional<Layer> logo) {
  FontSystem& fonts = thread_font_system();
  std::uint32_t m = text_margin(region);

  // Three margins (left, between the columns, right) plus the logo's reserved width. Width 1000
  // with m 20 and nothing reserved leaves 940, so colW is 470; at least 2 must remain, so each
  // column is at least 1 wide.
  std::uint64_t taken = 3 * std::uint64_t{m} + reserved;
  if (region.width < taken || region.width - taken < 2) return std::unexpected(text_overflow_error());
  auto colW = static_cast<std::uint32_t>((region.width - taken) / 2);
  if (region.height <= 2 * std::uint64_t{m}) return std::unexpected(text_overflow_error());
  std::uint32_t availH = region.height - 2 * m;

  float size = 0;
  float minSize = 0;
  // A fixed font size is also the minimum, so there is no shrinking: only the wrapping pass, then
  // overflow.
  if (options.fontSize) {
    size = minSize = static_cast<float>(*options.fontSize);
  } else {
    // A shorter side of 1000 gives a minimum of 12 and a start of 22; the minimum is never below
    // 8.
    auto S = static_cast<float>(region.shorter_side());
    minSize = std::max(0.012f * S, 8.0f);
    size = std::max(0.022f * S, minSize);
  }

  auto fitted = fit_footer_text(items, fonts, colW, availH, size, minSize);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  const FitResult& fit = *fitted;

  std::vector<Layer> layers;
  float run[2] = {0, 0};
  GlyphCache cache;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (fit.heights[i] == 0) continue;
    int c = text_column(items[i], i);
    std::int64_t x0 = std::int64_t{region.x} + m + reserved + c * (std::int64_t{colW} + m);
    // Each column's block is centred in availH; the floor is taken of the whole sum.
    float centred = std::floor((static_cast<float>(availH) - fit.column_heights[c]) * 0.5f + run[c]);
    std::int64_t y0 = std::int64_t{region.y} + m + saturate_u32(centred);
    run[c] += fit.heights[i];

    std::string key = text_reuse_key(fit.size, colW, fit.heights[i], color, items[i].text);
    // A reused layer keeps its raster and asset id; its stored ink offset is placed again from
    // this run's x0 and y0, and both its positions are reset to that default.
    if (const Layer* cached = find_cached_text_item(previous, items[i].field, key)) {
      Layer layer = *cached;
      auto px = default_place(x0, layer.origin_offset.x);
      auto py = default_place(y0, layer.origin_offset.y);
      if (!px || !py) return std::unexpected(text_overflow_error());
      layer.position = layer.default_position = {*px, *py};
      layers.push_back(std::move(layer));
      continue;
    }

    InkBox ink;
    measure_text_bounds(fit.buffers[i], fonts, cache, color, ink);
    // An item that draws no ink gets no layer, but run[c] has already advanced past its height.
    if (ink.empty()) continue;
    // Tested before the layer takes an asset id, so a failure wastes none.
    auto px = default_place(x0, ink.minX);
    auto py = default_place(y0, ink.minY);
    if (!px || !py) return std::unexpected(text_overflow_error());
    // The raster is exactly the ink box; the subtraction is done in 64 bits.
    RgbaRaster raster(static_cast<std::uint32_t>(std::int64_t{ink.maxX} - ink.minX),
                      static_cast<std::uint32_t>(std::int64_t{ink.maxY} - ink.minY), 0);
    Offset origin{ink.minX, ink.minY};
    draw_text_layer(fit.buffers[i], fonts, cache, color, raster, origin);
    Layer layer = new_layer(items[i].field, *px, *py, std::move(raster), std::move(key));
    // Kept so that a later run can reuse this layer and place it from its ink offset.
    layer.origin_offset = origin;
    layers.push_back(std::move(layer));
  }
  // The logo, when there is one, is always the last layer.
  if (logo) layers.push_back(std::move(*logo));
  return layers;
}

Result<std::vector<Layer>> build_footer_layers(const TextRegion& region, const model::FooterText& footer,
                                               std::uint8_t grey, const model::TextOptions& options,
                                               const std::vector<Layer>& previous) {
  if (auto valid = validate_text_options(options); !valid) return std::unexpected(std::move(valid.error()));
  // Without a chosen colour, the text takes the given grey on all three channels.
  model::Rgb color = options.color.value_or(model::Rgb{grey, grey, grey});

  for (const std::string* text : {&footer.title, &footer.camera, &footer.lens, &footer.exposure,
                                  &footer.date, &footer.signature}) {
    if (!within_limits(*text)) return text_fail(bad_footer_detail);
  }
  std::vector<FooterItem> items = collect_footer_items(footer, options);

  auto logo = build_logo_layer(region, options.logo, grey, previous);
  if (!logo) return std::unexpected(std::move(logo.error()));
  // With a logo, the text starts one margin past its raster's width.
  std::uint32_t reserved = *logo ? text_margin(region) + (*logo)->raster->width : 0;

  bool any_text = std::any_of(items.begin(), items.end(), [](const FooterItem& item) {
    return !unicode::trim_white_space(item.text).empty();
  });
  // With no non-blank text, no font is needed: only the logo layer, or an empty list.
  if (!any_text) {
    std::vector<Layer> layers;
    if (*logo) layers.push_back(std::move(**logo));
    return layers;
  }
  return layout_footer_text(items, color, region, reserved, options, previous, std::move(*logo));
}

}  // namespace veltrano::engine
