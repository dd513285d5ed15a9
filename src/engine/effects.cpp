// One row of a background piece. Each pixel starts from the background (the
// source sampled bilinearly, or the plain colour); within the shadow's reach
// it is darkened by a Gaussian fall-off of the signed distance to the rounded
// photo rectangle, and inside the photo's corners the photo is blended over
// it by that rectangle's coverage. All of it in 32-bit floats in the order
// written here, each result rounded half away from zero and clamped.
#include "effects.hpp"

#include <algorithm>
#include <cmath>

namespace veltrano::engine {
namespace {

void sample_source(const RgbRaster& source, const SampleEntry& column, const SampleEntry& row, std::uint8_t* out) {
  const std::uint8_t* p00 = source.at(column.i0, row.i0);
  const std::uint8_t* p01 = source.at(column.i0, row.i1);
  const std::uint8_t* p10 = source.at(column.i1, row.i0);
  const std::uint8_t* p11 = source.at(column.i1, row.i1);
  const float fx = column.frac;
  const float fy = row.frac;
  for (int c = 0; c < 3; ++c) {
    const float a = static_cast<float>(p00[c]) * (1.0f - fy) + static_cast<float>(p01[c]) * fy;
    const float b = static_cast<float>(p10[c]) * (1.0f - fy) + static_cast<float>(p11[c]) * fy;
    out[c] = round_to_byte(b * fx + a * (1.0f - fx));
  }
}

}  // namespace

void compose_canvas_row(const CanvasRowInputs& inputs, std::uint32_t y, std::uint32_t x, std::uint32_t width,
                        std::uint8_t* out) {
  const model::CanvasLayout& layout = inputs.layout;
  const model::LayoutRect& photo = layout.photo;
  const float rho = layout.cornerRadius;
  const std::int64_t s = layout.shadowExtent;
  const float extent = static_cast<float>(layout.shadowExtent);
  const float opacity = static_cast<float>(layout.shadowOpacity);

  // Beyond this box neither shadow nor photo reaches.
  const std::int64_t reach_left = std::max<std::int64_t>(std::int64_t{photo.x} - s, 0);
  const std::int64_t reach_top = std::max<std::int64_t>(std::int64_t{photo.y} - s, 0);
  const std::int64_t reach_right = std::int64_t{photo.x} + photo.width + s;
  const std::int64_t reach_bottom = std::int64_t{photo.y} + photo.height + s;
  const bool row_reached = y >= reach_top && y < reach_bottom;
  const bool row_in_photo = y >= photo.y && y < photo.bottom();

  const float half_width = static_cast<float>(photo.width) / 2.0f;
  const float half_height = static_cast<float>(photo.height) / 2.0f;
  const float qy = rho - half_height +
                   std::fabs(static_cast<float>(std::int64_t{y} - photo.y) + 0.5f - half_height);

  for (std::uint32_t i = 0; i < width; ++i, out += 3) {
    const std::uint32_t X = x + i;
    std::uint8_t bg[3];
    if (inputs.source) {
      sample_source(*inputs.source, inputs.tables->columns[X], inputs.tables->rows[y], bg);
    } else {
      std::copy(inputs.plain.begin(), inputs.plain.end(), bg);
    }
    if (!row_reached || X < reach_left || X >= reach_right) {
      std::copy(bg, bg + 3, out);
      continue;
    }

    const float qx = rho - half_width +
                     std::fabs(static_cast<float>(std::int64_t{X} - photo.x) + 0.5f - half_width);
    const float d = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - rho;
    const bool in_photo = row_in_photo && X >= photo.x && X < photo.right();
    const float coverage = in_photo ? std::clamp(0.5f - d, 0.0f, 1.0f) : 0.0f;

    if (s > 0 && coverage < 1.0f && d < extent) {
      const float t = std::max(d, 0.0f) / (extent / 3.0f);
      const float factor = 1.0f + std::exp(-0.5f * (t * t)) * opacity / -100.0f;
      for (int c = 0; c < 3; ++c) bg[c] = round_to_byte(static_cast<float>(bg[c]) * factor);
    }

    if (coverage > 0.0f) {
      const std::uint8_t* p = inputs.photo->at(X - photo.x, y - photo.y);
      for (int c = 0; c < 3; ++c) {
        out[c] = round_to_byte(static_cast<float>(p[c]) * coverage + static_cast<float>(bg[c]) * (1.0f - coverage));
      }
    } else {
      std::copy(bg, bg + 3, out);
    }
  }
}

}  // namespace veltrano::engine
