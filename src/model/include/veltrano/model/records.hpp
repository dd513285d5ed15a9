// The program's settings and records: render settings, saved styles and the
// records answered to the page. Plain values; copies are deep. Field order of
// every struct is the declared order of its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::model {

// Each enumeration is stored in one byte, and name_of uses the numeric value as an index into the
// matching names array, so enumerators and array entries must stay in the same order;
// FrameStyle::blur is 2 and names "blur".
enum class FrameStyle : std::uint8_t { bar, frame, blur };
enum class Palette : std::uint8_t { light, dark };
enum class LogoBrand : std::uint8_t { none, xiaomi, sony };
enum class ExportFormat : std::uint8_t { jpg, png };

// The sixteen text and logo layers, in their fixed order.
enum class LayerField : std::uint8_t {
  title,
  camera,
  lens,
  exposure,
  date,
  signature,
  custom1,
  custom2,
  custom3,
  custom4,
  custom5,
  custom6,
  custom7,
  custom8,
  copyright,
  logo,
};

// Must list the sixteen names in LayerField's order; adding a layer means growing the enum, this
// array and its size together.
inline constexpr std::array<std::string_view, 16> layer_field_names = {
    "title",   "camera",  "lens",    "exposure", "date",    "signature", "custom1",   "custom2",
    "custom3", "custom4", "custom5", "custom6",  "custom7", "custom8",   "copyright", "logo",
};
inline constexpr std::array<std::string_view, 3> frame_style_names = {"bar", "frame", "blur"};
inline constexpr std::array<std::string_view, 2> palette_names = {"light", "dark"};
inline constexpr std::array<std::string_view, 3> logo_brand_names = {"none", "xiaomi", "sony"};
inline constexpr std::array<std::string_view, 2> export_format_names = {"jpg", "png"};

// No range check: the argument must be a declared enumerator, since a larger value would index
// past the array.
constexpr std::string_view name_of(LayerField v) { return layer_field_names[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(FrameStyle v) { return frame_style_names[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(Palette v) { return palette_names[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(LogoBrand v) { return logo_brand_names[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(ExportFormat v) { return export_format_names[static_cast<std::size_t>(v)]; }

// Maps one of the sixteen names to its field; no value for any other text.
std::optional<LayerField> layer_field_from_name(std::string_view name);

using Rgb = std::array<std::uint8_t, 3>;

struct CopyrightOptions {
  bool enabled = false;
  std::string text;
  bool operator==(const CopyrightOptions&) const = default;
};

// The one source of the default copyright line: disabled, "© 2026 <owner> · <domain>".
CopyrightOptions default_copyright_options();

struct LogoOptions {
  LogoBrand brand = LogoBrand::none;
  std::uint8_t widthPercent = 10;
  bool operator==(const LogoOptions&) const = default;
};

struct TextOptions {
  CopyrightOptions copyright = default_copyright_options();
  LogoOptions logo;
  // No value means no size was chosen; a given size must lie within 8–512 to pass validation.
  std::optional<std::uint32_t> fontSize;
  std::optional<Rgb> color;
  // Keyed by layer and ordered by enum value; validation accepts at most eight entries, only under
  // custom1 to custom8, each at most 512 scalars without control characters.
  std::map<LayerField, std::string> custom;
  bool operator==(const TextOptions&) const = default;
};

struct FrameOptions {
  // Every default here passes validate_frame_options: margins 6 and 10 are under 50, strength 50
  // under 100, corner 0 under 25, shadow size 3 within 1–10 and opacity 30 under 100.
  std::uint8_t topPercent = 6;
  std::uint8_t leftPercent = 6;
  std::uint8_t rightPercent = 6;
  std::uint8_t blurMarginPercent = 10;
  std::uint8_t blurStrength = 50;
  std::uint8_t cornerPercent = 0;
  bool shadow = false;
  std::uint8_t shadowSizePercent = 3;
  std::uint8_t shadowOpacity = 30;
  // Read and kept, never written, checked or used.
  std::uint8_t backgroundStrength = 30;
  bool operator==(const FrameOptions&) const = default;
};

struct Position {
  // Fractions of the canvas; validate_positions refuses any value that is not finite or lies
  // outside 0 to 1.
  float x = 0;
  float y = 0;
  bool operator==(const Position&) const = default;
};

using Positions = std::map<LayerField, Position>;

struct FooterText {
  std::string title;
  std::string camera;
  std::string lens;
  std::string exposure;
  std::string date;
  std::string signature;
  bool operator==(const FooterText&) const = default;
};

struct Settings {
  TextOptions textOptions;
  Positions positions;
  FrameStyle frameStyle = FrameStyle::bar;
  Palette palette = Palette::light;
  FrameOptions frameOptions;
  std::uint8_t barPercent = 0;
  std::uint8_t jpegQuality = 0;
  ExportFormat format = ExportFormat::jpg;
  std::string signature;
  bool operator==(const Settings&) const = default;
};

struct Style {
  std::string name;
  Settings settings;
  bool operator==(const Style&) const = default;
};

struct Library {
  std::uint32_t version = 0;
  std::vector<Style> styles;
  bool operator==(const Library&) const = default;
};

// A rectangle of the finished image, origin at its top left.
struct LayoutRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Edges are exclusive: {10, 20, 5, 5} has right 15 and bottom 25, and contains accepts x from 10
  // to 14 and y from 20 to 24.
  constexpr std::uint32_t right() const { return x + width; }
  constexpr std::uint32_t bottom() const { return y + height; }
  constexpr bool is_empty() const { return width == 0 || height == 0; }
  constexpr bool contains(std::uint32_t px, std::uint32_t py) const {
    return px >= x && px < right() && py >= y && py < bottom();
  }
  // Overlap is the larger left and top against the smaller right and bottom: {0, 0, 10, 10} with
  // {5, 5, 10, 10} gives l 5, t 5, r 10, b 10, so {5, 5, 5, 5}.
  constexpr LayoutRect intersect(const LayoutRect& o) const {
    std::uint32_t l = x > o.x ? x : o.x;
    std::uint32_t t = y > o.y ? y : o.y;
    std::uint32_t r = right() < o.right() ? right() : o.right();
    std::uint32_t b = bottom() < o.bottom() ? bottom() : o.bottom();
    // Disjoint rectangles keep the computed corner with zero size: {0, 0, 4, 4} with {5, 5, 2, 2}
    // gives r 4 ≤ l 5 and so {5, 5, 0, 0}, which is_empty reports.
    if (r <= l || b <= t) return {l, t, 0, 0};
    return {l, t, r - l, b - t};
  }
  bool operator==(const LayoutRect&) const = default;
};

struct CanvasLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  LayoutRect photo;
  LayoutRect footer;
  LayoutRect content;
  float cornerRadius = 0;
  std::uint32_t shadowExtent = 0;
  std::uint8_t shadowOpacity = 0;
  bool operator==(const CanvasLayout&) const = default;
};

struct PhotoRecord {
  std::uint64_t generation = 0;
  std::string name;
  FooterText footer;
  std::optional<std::string> warning;
};

struct OverlayAsset {
  std::uint64_t assetId = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct LayerAsset {
  std::uint64_t assetId = 0;
  LayerField field = LayerField::title;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The two colour notices; assumedSrgb chooses which one a preview names.
inline constexpr std::string_view color_notice_assumed = "原图无 ICC，按 sRGB 处理";
inline constexpr std::string_view color_notice_converted = "已转换为 sRGB";

struct PreviewRecord {
  CanvasLayout geometry;
  std::uint64_t backgroundId = 0;
  std::optional<OverlayAsset> overlay;
  std::uint32_t previewWidth = 0;
  std::uint32_t previewHeight = 0;
  std::uint32_t photoLeft = 0;
  std::uint32_t photoWidth = 0;
  std::uint32_t barHeight = 0;
  std::vector<LayerAsset> layers;
  std::uint64_t revision = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // True when the photo had no ICC profile; written as one of the two notices.
  bool assumedSrgb = false;
};

}  // namespace veltrano::model
