// The brand logo layer at the left end of the bar. Each embedded logo is
// decoded once per process into a cell that is filled at most once (the first
// complete store wins; a failed decode leaves it empty for the next render).
// The logo is sized from the photo's shorter side, must fit the content
// rectangle, sits m = ⌈2.5 % of the shorter side⌉ right of its left edge and
// is centred vertically. A previous layer with the same key (brand, size,
// tint) is taken over with its raster and asset id; otherwise the logo is
// scaled with Lanczos-3 and, for the Sony word mark, tinted to the text grey.
#include "veltrano/engine/logo.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "veltrano/engine/codec.hpp"
#include "veltrano/engine/geometry.hpp"
#include "veltrano/engine/resize.hpp"
#include "veltrano/engine/slot.hpp"
#include "veltrano/resources/logo_sony.hpp"
#include "veltrano/resources/logo_xiaomi.hpp"

namespace veltrano::engine {
namespace {

constexpr const char* logo_does_not_fit = "Logo 无法完整放入底栏，请减小 Logo 或增加底栏高度";

using LogoCell = OnceSlot<RgbaRaster>;

LogoCell& logo_cell(model::LogoBrand brand) {
  // Never destroyed: renders still running while the program exits read them.
  static LogoCell& xiaomi = *new LogoCell;
  static LogoCell& sony = *new LogoCell;
  return brand == model::LogoBrand::sony ? sony : xiaomi;
}

std::span<const std::uint8_t> logo_png(model::LogoBrand brand) {
  return brand == model::LogoBrand::sony ? resources::logo_sony() : resources::logo_xiaomi();
}

Result<SharedRgba> decoded_logo(model::LogoBrand brand) {
  LogoCell& cell = logo_cell(brand);
  if (SharedRgba stored = cell.get()) return stored;
  auto decoded = decode_png_rgba(logo_png(brand));
  if (!decoded) return fail(ErrorKind::Image, std::move(decoded.error()));
  // Two first uses at once may both decode; the cell keeps the first store.
  return cell.fill(std::make_shared<const RgbaRaster>(std::move(*decoded)));
}

// Left edge m = ⌈0.025·S⌉ into the free width (flush right when it is smaller),
// centred in the free height; the fractions in 32-bit floating point.
Point default_place(const TextRegion& region, std::uint32_t free_width, std::uint32_t free_height) {
  const auto margin = static_cast<float>(text_margin(region));
  const float fx = std::min(margin / static_cast<float>(std::max<std::uint32_t>(free_width, 1)), 1.0f);
  const float fy = 0.5f;
  return {region.x + saturate_u32(std::round(static_cast<float>(free_width) * fx)),
          region.y + saturate_u32(std::round(static_cast<float>(free_height) * fy))};
}

}  // namespace

std::string fmt_logo_brand(model::LogoBrand brand) {
  switch (brand) {
    case model::LogoBrand::xiaomi:
      return "Xiaomi";
    case model::LogoBrand::sony:
      return "Sony";
    case model::LogoBrand::none:
      break;
  }
  return "None";
}

Result<std::optional<Layer>> build_logo_layer(const TextRegion& region, const model::LogoOptions& logo,
                                              std::uint8_t grey, const std::vector<Layer>& previous) {
  if (logo.brand == model::LogoBrand::none) return std::nullopt;

  auto decoded = decoded_logo(logo.brand);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const RgbaRaster& full = **decoded;

  const std::uint32_t w = std::max<std::uint32_t>(1, ceil_percent(region.shorter_side(), logo.widthPercent));
  const std::uint64_t scaled = std::uint64_t{full.height} * w;
  const std::uint64_t h = scaled / full.width + (scaled % full.width != 0 ? 1 : 0);
  if (w > region.width || h > region.height) return fail(ErrorKind::InvalidLogo, logo_does_not_fit);
  const auto height = static_cast<std::uint32_t>(h);

  const Point place = default_place(region, region.width - w, region.height - height);
  const std::uint8_t tint = logo.brand == model::LogoBrand::sony ? grey : 0;
  std::string key = fmt::format("logo/{}/{}/{}/{}", fmt_logo_brand(logo.brand), w, height, tint);

  if (const Layer* cached = find_cached_text_item(previous, model::LayerField::logo, key)) {
    Layer reused = *cached;
    reused.position = place;
    reused.default_position = place;
    return reused;
  }

  RgbaRaster raster = resize_lanczos3(full, w, height);
  if (logo.brand == model::LogoBrand::sony) {
    for (std::size_t i = 0; i < raster.data.size(); i += 4) {
      raster.data[i] = raster.data[i + 1] = raster.data[i + 2] = tint;
    }
  }
  return new_layer(model::LayerField::logo, place.x, place.y, std::move(raster), std::move(key));
}

}  // namespace veltrano::engine
