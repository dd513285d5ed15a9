// The background of the finished image and its preview-scale rasters.
// build_background cuts the canvas into bands (frame, footer, corner squares),
// fills each as a plain colour or as a raster of background, shadow and photo
// corners, and finishes with the preview raster. Preview rasters are box
// averages of the canvas composite (halves up) in integers: the photo's share
// comes from per-box photo sums that survive background rebuilds of the same
// geometry and photo, the pieces are summed over their part of each box, and
// the bar overlay composites the layers at full resolution only in the boxes
// they reach. Every row loop runs on the render pool and asks the token.
#include "composition.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "blur.hpp"
#include "effects.hpp"
#include "pixel_buffer.hpp"

namespace veltrano::engine {
namespace {

using model::LayoutRect;
using Sum3 = std::array<std::uint32_t, 3>;

// The preview's longer side is at most this many pixels; preview_size keeps a smaller canvas at
// its own size.
constexpr std::uint32_t preview_long_side = 1600;
constexpr model::Rgb light_plain{255, 255, 255};
constexpr model::Rgb dark_plain{16, 16, 16};

// Channel sums are 32-bit unsigned; sub_pixel only takes away bytes that an earlier add put into
// the same sum.
void add_pixel(Sum3& sum, const std::uint8_t* p) {
  sum[0] += p[0];
  sum[1] += p[1];
  sum[2] += p[2];
}

void sub_pixel(Sum3& sum, const std::uint8_t* p) {
  sum[0] -= p[0];
  sum[1] -= p[1];
  sum[2] -= p[2];
}

// Sum of the pixels of `raster`, which covers `rect`, over `area`, a part of `rect`.
Sum3 region_sum(const RgbRaster& raster, const LayoutRect& rect, const LayoutRect& area) {
  Sum3 sum{0, 0, 0};
  for (std::uint32_t y = area.y; y < area.bottom(); ++y) {
    // The raster's origin is rect's top-left, so canvas coordinates are shifted by rect.x and
    // rect.y; area must lie inside rect.
    const std::uint8_t* p = raster.at(area.x - rect.x, y - rect.y);
    for (std::uint32_t x = area.x; x < area.right(); ++x, p += 3) add_pixel(sum, p);
  }
  return sum;
}

// x and y are canvas coordinates inside piece.rect. A plain piece gives its one colour for every
// pixel, and a raster piece is indexed from its rect's corner.
const std::uint8_t* piece_pixel(const CanvasPiece& piece, std::uint32_t x, std::uint32_t y) {
  if (const auto* colour = std::get_if<model::Rgb>(&piece.fill)) return colour->data();
  return std::get<SharedRgb>(piece.fill)->at(x - piece.rect.x, y - piece.rect.y);
}

// A plain piece needs no pixel walk: its colour times the pixel count. For example, a 4×3 area of
// 255 gives 255 × 12 = 3060 per channel.
Sum3 piece_sum(const CanvasPiece& piece, const LayoutRect& area) {
  if (const auto* colour = std::get_if<model::Rgb>(&piece.fill)) {
    const std::uint32_t n = area.width * area.height;
    return {(*colour)[0] * n, (*colour)[1] * n, (*colour)[2] * n};
  }
  return region_sum(*std::get<SharedRgb>(piece.fill), piece.rect, area);
}

bool overlaps(const LayoutRect& a, const LayoutRect& b) { return !a.intersect(b).is_empty(); }

// Rounds halves up: a sum of 5 over n = 2 gives (5 + 1) / 2 = 3. preview_box never gives an empty
// box, so n is at least 1.
void write_average(const Sum3& sum, std::uint32_t n, std::uint8_t* out) {
  for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
}

// The canvas composite without layers at (x, y).
const std::uint8_t* canvas_pixel(const std::vector<CanvasPiece>& pieces, const RgbRaster& photo,
                                 const LayoutRect& photo_rect, std::uint32_t x, std::uint32_t y) {
  // The first piece that contains the point wins, the same rule photo_row_downscale counts by. A
  // point inside no piece is read from the photo.
  for (const CanvasPiece& piece : pieces) {
    if (piece.rect.contains(x, y)) return piece_pixel(piece, x, y);
  }
  return photo.at(x - photo_rect.x, y - photo_rect.y);
}

void region_sums_row(const RgbRaster& photo, const LayoutRect& photo_rect, std::uint32_t canvas_width,
                     std::uint32_t canvas_height, PreviewSize preview, std::uint32_t y, Sum3* out) {
  for (std::uint32_t x = 0; x < preview.width; ++x) {
    const LayoutRect clip = preview_box(canvas_width, canvas_height, preview, x, y).intersect(photo_rect);
    // Boxes that miss the photo sum to zero, so the piece corrections alone make up their value.
    out[x] = clip.is_empty() ? Sum3{0, 0, 0} : region_sum(photo, photo_rect, clip);
  }
}

// The geometry is recorded next to the sums so that render_background_preview can tell whether a
// later rebuild may reuse them.
Result<std::shared_ptr<const PhotoRegionSums>> collect_region_sums(const LoadedPhoto& photo,
                                                                   const model::CanvasLayout& layout,
                                                                   const CancelToken& token) {
  const PreviewSize preview = preview_size(layout.width, layout.height);
  auto sums = std::make_shared<PhotoRegionSums>();
  resize_fresh(sums->sums, std::size_t{preview.width} * preview.height);
  sums->photo_rect = layout.photo;
  sums->preview_width = preview.width;
  sums->preview_height = preview.height;
  sums->canvas_width = layout.width;
  sums->canvas_height = layout.height;
  // Each task writes only its own preview row of sums, so rows need no lock.
  auto rows = parallel_rows(preview.height, token, [&](std::uint32_t y) -> Result<void> {
    region_sums_row(*photo.raster, layout.photo, layout.width, layout.height, preview, y,
                    sums->sums.data() + std::size_t{y} * preview.width);
    return {};
  });
  // On cancellation or error, the partly filled sums are dropped.
  if (!rows) return std::unexpected(rows.error());
  return std::shared_ptr<const PhotoRegionSums>(std::move(sums));
}

// Photo sums of the box, corrected by every piece over its part of the box:
// its colour added, the photo it hides taken away. A canvas pixel inside
// several pieces counts for the first only.
void photo_row_downscale(const std::vector<CanvasPiece>& pieces, const RgbRaster& photo,
                         const PhotoRegionSums& sums, std::uint32_t y, std::uint8_t* out) {
  const PreviewSize preview{sums.preview_width, sums.preview_height};
  const LayoutRect& photo_rect = sums.photo_rect;
  for (std::uint32_t x = 0; x < preview.width; ++x, out += 3) {
    const LayoutRect box = preview_box(sums.canvas_width, sums.canvas_height, preview, x, y);
    // Starts from the photo's sum over the box, as if the photo covered all of it.
    Sum3 sum = sums.sums[x + std::size_t{preview.width} * y];
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const LayoutRect part = pieces[i].rect.intersect(box);
      if (part.is_empty()) continue;
      // When no earlier piece overlaps this part, whole-part sums are exact. Otherwise some pixels
      // of the part belong to an earlier piece and must be skipped one by one.
      bool shared = false;
      for (std::size_t j = 0; j < i && !shared; ++j) shared = overlaps(pieces[j].rect, part);
      if (!shared) {
        // Added before subtracting: the photo sum over the part is within `sum`.
        const Sum3 add = piece_sum(pieces[i], part);
        for (int c = 0; c < 3; ++c) sum[c] += add[c];
        const LayoutRect hidden = part.intersect(photo_rect);
        if (!hidden.is_empty()) {
          const Sum3 sub = region_sum(photo, photo_rect, hidden);
          for (int c = 0; c < 3; ++c) sum[c] -= sub[c];
        }
        continue;
      }
      // Pixel by pixel, a pixel already counted for an earlier piece is skipped. For example,
      // corner squares of side 6 on a photo 10 wide share columns 4 and 5.
      for (std::uint32_t cy = part.y; cy < part.bottom(); ++cy) {
        for (std::uint32_t cx = part.x; cx < part.right(); ++cx) {
          bool earlier = false;
          for (std::size_t j = 0; j < i && !earlier; ++j) earlier = pieces[j].rect.contains(cx, cy);
          if (earlier) continue;
          add_pixel(sum, piece_pixel(pieces[i], cx, cy));
          if (photo_rect.contains(cx, cy)) sub_pixel(sum, photo.at(cx - photo_rect.x, cy - photo_rect.y));
        }
      }
    }
    // The sum now holds the composite of pieces over photo for every pixel of the box.
    write_average(sum, box.width * box.height, out);
  }
}

// The layers of `candidates` that overlap `area`, in layer order.
void layers_in_rect(const std::vector<const Layer*>& candidates, const LayoutRect& area,
                    std::vector<const Layer*>& found) {
  // found is cleared, not rebuilt, so one vector serves every box of a row.
  found.clear();
  for (const Layer* layer : candidates) {
    if (overlaps(layer->rect(), area)) found.push_back(layer);
  }
}

void overlay_row(const std::vector<Layer>& layers, const CanvasBackground& background, std::uint32_t y,
                 std::uint8_t* out) {
  const PhotoRegionSums& sums = *background.sums;
  const PreviewSize preview{sums.preview_width, sums.preview_height};
  // preview_box's top and height depend only on y, so box 0 gives the band of every box in this
  // row. row_rect stretches it across the canvas.
  const LayoutRect row_band = preview_box(sums.canvas_width, sums.canvas_height, preview, 0, y);
  const LayoutRect row_rect{0, row_band.y, sums.canvas_width, row_band.height};

  std::vector<const Layer*> in_row;
  // Layers are filtered once per row, then each box tests only this shorter list.
  for (const Layer& layer : layers) {
    if (overlaps(layer.rect(), row_rect)) in_row.push_back(&layer);
  }
  std::vector<const Layer*> in_box;
  for (std::uint32_t x = 0; x < preview.width; ++x, out += 3) {
    const LayoutRect box = preview_box(sums.canvas_width, sums.canvas_height, preview, x, y);
    layers_in_rect(in_row, box, in_box);
    if (in_box.empty()) {
      // With no layer in the box, the background preview already holds this box's average.
      std::copy_n(background.preview_raster->at(x, y), 3, out);
      continue;
    }
    Sum3 sum{0, 0, 0};
    for (std::uint32_t cy = box.y; cy < box.bottom(); ++cy) {
      for (std::uint32_t cx = box.x; cx < box.right(); ++cx) {
        // The base is copied into p because layers are blended over it in place.
        const std::uint8_t* base = canvas_pixel(background.pieces, *background.photo_raster, sums.photo_rect, cx, cy);
        std::uint8_t p[3] = {base[0], base[1], base[2]};
        // Layers blend in list order, each over the result of the ones before. The fourth byte of
        // the layer pixel is passed to blend_channel as its weight.
        for (const Layer* layer : in_box) {
          if (!layer->rect().contains(cx, cy)) continue;
          const std::uint8_t* s = layer->raster->at(cx - layer->position.x, cy - layer->position.y);
          for (int c = 0; c < 3; ++c) p[c] = blend_channel(s[c], s[3], p[c]);
        }
        add_pixel(sum, p);
      }
    }
    write_average(sum, box.width * box.height, out);
  }
}

}  // namespace

// Only a dark value of 1 picks the dark colour; every other value gives white.
model::Rgb plain_colour(const BackgroundInputs& inputs) { return inputs.dark == 1 ? dark_plain : light_plain; }

PreviewSize preview_size(std::uint32_t canvas_width, std::uint32_t canvas_height) {
  const std::uint32_t m = std::max(canvas_width, canvas_height);
  const std::uint32_t l = std::min(m, preview_long_side);
  // Both sides are scaled by l / m and floored, at least 1. For example, 6000×4000 gives l = 1600
  // and 1600×1066, since 4000 × 1600 / 6000 = 1066.67.
  return {std::max(1u, canvas_width * l / m), std::max(1u, canvas_height * l / m)};
}

LayoutRect preview_box(std::uint32_t canvas_width, std::uint32_t canvas_height, PreviewSize preview,
                       std::uint32_t x, std::uint32_t y) {
  // Edges are floored multiples of canvas / preview, and box x ends where box x + 1 starts, so the
  // boxes tile the canvas without gap or overlap. With 6000 over 1600, box 0 spans 0..3 and box 1
  // spans 3..7.
  const std::uint32_t left = x * canvas_width / preview.width;
  const std::uint32_t right = (x + 1) * canvas_width / preview.width;
  const std::uint32_t top = y * canvas_height / preview.height;
  const std::uint32_t bottom = (y + 1) * canvas_height / preview.height;
  return {left, top, right - left, bottom - top};
}

std::vector<LayoutRect> frame_bands(const model::CanvasLayout& layout) {
  const LayoutRect& p = layout.photo;
  // Top band across the full width, then the footer from the layout, then the left and right bands
  // over the photo's rows.
  std::vector<LayoutRect> bands = {
      {0, 0, layout.width, p.y},
      layout.footer,
      {0, p.y, p.x, p.height},
      {p.right(), p.y, layout.width - p.right(), p.height},
  };
  // Corner squares of side ceil(cornerRadius) sit inside the photo's corners, where the rounding
  // blends the photo over the background. A radius of 0 or less adds none.
  const float ceiled = std::ceil(layout.cornerRadius);
  const std::uint32_t f = ceiled > 0.0f ? static_cast<std::uint32_t>(ceiled) : 0;
  if (f > 0) {
    bands.push_back({p.x, p.y, f, f});
    bands.push_back({p.x, p.bottom() - f, f, f});
    bands.push_back({p.right() - f, p.y, f, f});
    bands.push_back({p.right() - f, p.bottom() - f, f, f});
  }
  // Empty bands are dropped; for example, a photo at x = 0 gives a left band zero pixels wide.
  std::erase_if(bands, [](const LayoutRect& r) { return r.is_empty(); });
  return bands;
}

// Maps the centre of scaled pixel i + offset to source coordinates. For source 4 and scaled 8
// (ratio 0.5), i = 0 gives -0.25, clamped to 0, and i = 1 gives 0.25: i0 = 0, i1 = 1, frac = 0.25.
SamplingTable bilinear_table(std::uint32_t source, std::uint32_t scaled, std::uint32_t offset,
                             std::uint32_t count) {
  SamplingTable table(count);
  const float ratio = static_cast<float>(source) / static_cast<float>(scaled);
  const float last = static_cast<float>(source - 1);
  for (std::uint32_t i = 0; i < count; ++i) {
    float f = ratio * (static_cast<float>(i + offset) + 0.5f) - 0.5f;
    f = std::clamp(f, 0.0f, last);
    SampleEntry& e = table[i];
    e.i0 = static_cast<std::uint32_t>(std::floor(f));
    // At the last source pixel, i1 equals i0, so the edge samples only itself.
    e.i1 = std::min(e.i0 + 1, source - 1);
    e.frac = f - static_cast<float>(e.i0);
  }
  return table;
}

CoverTables cover_scale_tables(std::uint32_t source_width, std::uint32_t source_height,
                               std::uint32_t canvas_width, std::uint32_t canvas_height) {
  // Cover scaling: the larger ratio makes the scaled source fill both canvas sides, and the
  // overflow is cropped equally from both ends. For 4000×3000 onto 1000×1000, the scale is 1/3,
  // the scaled size 1333×1000, and 166 columns are cropped on the left.
  const double scale = std::max(static_cast<double>(canvas_width) / static_cast<double>(source_width),
                                static_cast<double>(canvas_height) / static_cast<double>(source_height));
  // The max keeps rounding from leaving the scaled size below the canvas, so the offset is never
  // negative.
  const std::uint32_t scaled_width =
      std::max(static_cast<std::uint32_t>(std::round(source_width * scale)), canvas_width);
  const std::uint32_t scaled_height =
      std::max(static_cast<std::uint32_t>(std::round(source_height * scale)), canvas_height);
  return {bilinear_table(source_width, scaled_width, (scaled_width - canvas_width) / 2, canvas_width),
          bilinear_table(source_height, scaled_height, (scaled_height - canvas_height) / 2, canvas_height)};
}

Result<CanvasPiece> render_canvas_piece(const LayoutRect& band, const CanvasRowInputs& inputs,
                                        const CancelToken& token) {
  // Cancellation is checked before any allocation or row work.
  if (auto r = is_superseded(token); !r) return std::unexpected(r.error());
  if (!inputs.source && inputs.layout.cornerRadius == 0.0f && inputs.layout.shadowExtent == 0) {
    // A plain piece keeps only its colour; the preview sums multiply it instead of reading pixels.
    return CanvasPiece{band, inputs.plain};
  }
  auto raster = std::make_shared<RgbRaster>(fresh_raster<RGB8>(band.width, band.height));
  auto rows = parallel_rows(band.height, token, [&](std::uint32_t j) -> Result<void> {
    compose_canvas_row(inputs, band.y + j, band.x, band.width, raster->row(j));
    return {};
  });
  if (!rows) return std::unexpected(rows.error());
  return CanvasPiece{band, SharedRgb(std::move(raster))};
}

Result<CanvasBackground> build_background(const LoadedPhoto& photo, const BackgroundInputs& inputs,
                                          const CanvasBackground* previous, const CancelToken& token) {
  const model::CanvasLayout& layout = inputs.layout;
  const std::vector<LayoutRect> bands = frame_bands(layout);

  CanvasRowInputs row_inputs;
  row_inputs.layout = layout;
  row_inputs.plain = plain_colour(inputs);
  row_inputs.photo = photo.raster.get();

  SharedRgb source;
  CoverTables tables;
  // Only the blur style sets a source; other styles leave it null and every piece uses the plain
  // colour.
  if (inputs.frameStyle == model::FrameStyle::blur) {
    if (inputs.blur_strength == 0) {
      // At strength zero the photo itself is sampled, without a thumbnail.
      source = photo.raster;
      tables = cover_scale_tables(source->width, source->height, layout.width, layout.height);
    } else {
      auto thumbnail = obtain_blur_thumbnail(photo, token);
      if (!thumbnail) return std::unexpected(thumbnail.error());
      const RgbRaster& thumb = **thumbnail;
      tables = cover_scale_tables(thumb.width, thumb.height, layout.width, layout.height);
      // The mask is built from the bands and the thumbnail's sampling tables before blur_masked
      // runs.
      const ByteMap mask = blur_mask(thumb.width, thumb.height, bands, tables);
      auto blurred = blur_masked(thumb, blur_kernel(inputs.blur_strength), mask, token);
      if (!blurred) return std::unexpected(blurred.error());
      source = std::move(*blurred);
    }
    row_inputs.source = source.get();
    row_inputs.tables = &tables;
  }

  // Each band task writes only its own slot. When parallel_rows succeeds, every slot is filled, so
  // the dereference below is valid.
  std::vector<std::optional<CanvasPiece>> made(bands.size());
  auto built = parallel_rows(static_cast<std::uint32_t>(bands.size()), token, [&](std::uint32_t i) -> Result<void> {
    auto piece = render_canvas_piece(bands[i], row_inputs, token);
    if (!piece) return std::unexpected(piece.error());
    made[i] = std::move(*piece);
    return {};
  });
  if (!built) return std::unexpected(built.error());
  std::vector<CanvasPiece> pieces;
  pieces.reserve(made.size());
  for (auto& piece : made) pieces.push_back(std::move(*piece));

  // previous lets the preview reuse its photo sums when geometry and photo are unchanged.
  auto preview = render_background_preview(pieces, photo, layout, previous, token);
  if (!preview) return std::unexpected(preview.error());

  CanvasBackground background;
  background.pieces = std::move(pieces);
  background.preview_raster = std::move(preview->raster);
  background.inputs = inputs;
  background.photo_raster = photo.raster;
  // The sums are stored with the background so the next rebuild can reuse them.
  background.sums = std::move(preview->sums);
  background.png = std::move(preview->png);
  background.id = preview->id;
  return background;
}

Result<BackgroundPreview> render_background_preview(const std::vector<CanvasPiece>& pieces,
                                                    const LoadedPhoto& photo,
                                                    const model::CanvasLayout& layout,
                                                    const CanvasBackground* previous,
                                                    const CancelToken& token) {
  std::shared_ptr<const PhotoRegionSums> sums;
  // The sums depend only on geometry and photo pixels; the photo is compared
  // by raster identity.
  if (previous && previous->sums && previous->sums->canvas_width == layout.width &&
      previous->sums->canvas_height == layout.height && previous->sums->photo_rect == layout.photo &&
      previous->photo_raster == photo.raster) {
    sums = previous->sums;
  } else {
    auto collected = collect_region_sums(photo, layout, token);
    if (!collected) return std::unexpected(collected.error());
    sums = std::move(*collected);
  }

  auto raster = std::make_shared<RgbRaster>(fresh_raster<RGB8>(sums->preview_width, sums->preview_height));
  // Each task writes one preview row; the pieces, photo and sums are only read.
  auto rows = parallel_rows(sums->preview_height, token, [&](std::uint32_t y) -> Result<void> {
    photo_row_downscale(pieces, *photo.raster, *sums, y, raster->row(y));
    return {};
  });
  if (!rows) return std::unexpected(rows.error());
  // A newer request skips PNG encoding, even when every row finished.
  if (auto r = is_superseded(token); !r) return std::unexpected(r.error());

  auto encoded = encode_rgb_png(*raster);
  if (!encoded) return std::unexpected(encoded.error());
  return BackgroundPreview{SharedRgb(std::move(raster)), std::move(sums), std::move(encoded->png), encoded->id};
}

Result<SharedOverlay> render_bar_overlay(const std::vector<Layer>& layers, const CanvasBackground& background,
                                         const model::CanvasLayout& layout, const CancelToken& token) {
  // With no layers there is nothing to overlay, so an empty overlay is returned.
  if (layers.empty()) return SharedOverlay{};
  const PhotoRegionSums& sums = *background.sums;
  // The preview row holding the content's top edge, floored. For example, content.y = 3000 on a
  // 4000-high canvas with a 1066-row preview gives row 799.
  const std::uint32_t top = layout.content.y * sums.preview_height / sums.canvas_height;
  // The overlay spans only the rows from top to the preview's bottom, at full preview width.
  const std::uint32_t rows_count = sums.preview_height - top;

  auto raster = std::make_shared<RgbRaster>(fresh_raster<RGB8>(sums.preview_width, rows_count));
  auto rows = parallel_rows(rows_count, token, [&](std::uint32_t r) -> Result<void> {
    overlay_row(layers, background, top + r, raster->row(r));
    return {};
  });
  if (!rows) return std::unexpected(rows.error());
  if (auto r = is_superseded(token); !r) return std::unexpected(r.error());

  auto encoded = encode_rgb_png(*raster);
  if (!encoded) return std::unexpected(encoded.error());
  auto overlay = std::make_shared<Overlay>();
  overlay->raster = std::move(raster);
  // The rect is in preview pixels, placing the overlay within the background preview.
  overlay->rect = {0, top, sums.preview_width, rows_count};
  overlay->png = std::move(encoded->png);
  overlay->id = encoded->id;
  return SharedOverlay(std::move(overlay));
}

}  // namespace veltrano::engine
