// Text shaping and glyph rasterising over HarfBuzz, FreeType and libunibreak.
//
// A font database knows only the fonts given to it as bytes (never a system
// font); a font system owns the per-thread FreeType and HarfBuzz objects for
// them and is not thread-safe, so each thread keeps its own. A text buffer is
// one text shaped in one face (chosen by family name) and broken into lines;
// the draw routine reports every covered pixel of its glyphs with the coverage
// as alpha. A character the face lacks keeps glyph id 0: there is no fallback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrano::engine {

enum class FontStyle : std::uint8_t { normal, italic, oblique };

struct FontAttrs {
  std::string family;
  std::uint16_t weight = 400;
  FontStyle style = FontStyle::normal;
  std::uint16_t stretch = 5;  // OS/2 width class, 5 is normal
};

struct FontFaceInfo {
  std::string family;
  std::uint16_t weight = 400;
  FontStyle style = FontStyle::normal;
  std::uint16_t stretch = 5;
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> owner;  // keeps `bytes` alive; empty for static data
};

class FontDatabase {
 public:
  // Starts empty: no system font is ever loaded.
  FontDatabase() = default;

  // Adds the first face of `bytes`; false when the bytes are no font. The
  // bytes must live as long as `owner` (or the program, when it is empty).
  bool load_font_data(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner = {});

  const std::vector<FontFaceInfo>& faces() const { return faces_; }

  // The face of that family (ASCII case ignored) closest in style, stretch and weight.
  std::optional<std::size_t> query(const FontAttrs& attrs) const;

 private:
  std::vector<FontFaceInfo> faces_;
};

struct TextMetrics {
  float font_size = 0;
  float line_height = 0;
};

enum class TextWrap : std::uint8_t {
  none,
  // At line-break opportunities; a word wider than the line is broken between glyphs.
  word_or_glyph,
};

struct LayoutGlyph {
  std::uint32_t glyph_id = 0;
  std::uint16_t face = 0;
  float font_size = 0;
  float x = 0;        // from the line's start
  float y = 0;        // from the baseline, downward
  float advance = 0;
  std::uint32_t cluster = 0;  // byte offset of its characters in the text
};

struct LayoutLine {
  std::vector<LayoutGlyph> glyphs;
  float top = 0;       // from the buffer's top
  float height = 0;
  float width = 0;     // without white space hanging at its end
  float baseline = 0;  // from the buffer's top
};

class FontSystem;

struct TextBuffer {
  TextMetrics metrics;
  std::optional<float> width;  // none: unbounded
  TextWrap wrap = TextWrap::none;
  std::vector<LayoutLine> lines;  // none for an empty text
};

// Placed coverage of one glyph: `coverage` holds width × height bytes, row by
// row; the mask's top-left lies at (left, −top) from the glyph's origin.
struct GlyphImage {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> coverage;
};

struct GlyphKey {
  std::uint32_t glyph_id = 0;
  std::uint32_t size_bits = 0;
  std::uint16_t face = 0;
  std::uint8_t x_bin = 0;  // quarter-pixel horizontal offset, 0..3
  bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
  std::size_t operator()(const GlyphKey& k) const {
    return std::hash<std::uint64_t>{}((std::uint64_t{k.glyph_id} << 32 | k.size_bits) ^
                                      (std::uint64_t{k.face} << 2 | k.x_bin) * 0x9E3779B97F4A7C15ull);
  }
};

class FontSystem {
 public:
  FontSystem(FontDatabase database, std::string locale);
  ~FontSystem();
  FontSystem(FontSystem&&) noexcept;
  FontSystem& operator=(FontSystem&&) noexcept;

  const FontDatabase& database() const;
  const std::string& locale() const;

  // Shapes `text` in the face `attrs` names with full complex-script shaping
  // and no extra features, then breaks it into lines of at most `width`.
  TextBuffer shape(std::string_view text, const TextMetrics& metrics, std::optional<float> width,
                   TextWrap wrap, const FontAttrs& attrs);

  // An 8-bit coverage mask; empty when the glyph has no outline or cannot be loaded.
  GlyphImage rasterise(const GlyphKey& key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Each glyph rasterised once for the cache's lifetime.
class GlyphCache {
 public:
  const GlyphImage& get(FontSystem& system, const GlyphKey& key);

 private:
  std::unordered_map<GlyphKey, GlyphImage, GlyphKeyHash> images_;
};

struct GlyphColor {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// Where one glyph's mask goes: its key and its whole-pixel origin.
struct PlacedGlyph {
  GlyphKey key;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Whole-pixel origin and quarter-pixel bin of every glyph of the buffer laid
// out from (0, 0), each line offset by its baseline.
std::vector<PlacedGlyph> place_glyphs(const TextBuffer& buffer);

// Reports every pixel of non-zero coverage as paint(x, y, 1, 1, colour with
// the coverage as alpha).
template <class Paint>
void draw_text_buffer(const TextBuffer& buffer, FontSystem& system, GlyphCache& cache, GlyphColor color,
                      Paint&& paint) {
  for (const PlacedGlyph& glyph : place_glyphs(buffer)) {
    const GlyphImage& image = cache.get(system, glyph.key);
    const std::uint8_t* coverage = image.coverage.data();
    for (std::uint32_t row = 0; row < image.height; ++row) {
      for (std::uint32_t column = 0; column < image.width; ++column, ++coverage) {
        if (*coverage == 0) continue;
        GlyphColor pixel = color;
        pixel.a = *coverage;
        paint(glyph.x + image.left + static_cast<std::int32_t>(column),
              glyph.y - image.top + static_cast<std::int32_t>(row), 1u, 1u, pixel);
      }
    }
  }
}

}  // namespace veltrano::engine
