// Text shaping and glyph rasterising: HarfBuzz shapes each script run of a
// text, libunibreak finds the line-break opportunities (UAX #14), the greedy
// breaker fills lines of the buffer's width, and FreeType renders each glyph's
// CFF outline into an 8-bit coverage mask at a quarter-pixel horizontal offset.
//
// Each line is one line height high; its baseline lies where the font's
// typographic ascent and descent, centred in the line, put it (for this
// program's CJK font the ideographic em box sits in the middle of the line).
#include "veltrano/engine/font_system.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <optional>
#include <tuple>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <harfbuzz/hb.h>
#include <linebreak.h>

#include "veltrano/engine/unicode.hpp"

namespace veltrano::engine {
namespace {

// Turns a C release function into a unique_ptr deleter, so each handle type below frees itself
// with the matching library call when its owner goes out of scope.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
// The FreeType release calls return an error code, so these wrappers give them the void(T*) shape
// that Deleter needs; the HarfBuzz destroy functions already fit.
void free_ft_library(FT_LibraryRec_* p) { FT_Done_FreeType(p); }
void free_ft_face(FT_FaceRec_* p) { FT_Done_Face(p); }
using LibraryPtr = std::unique_ptr<FT_LibraryRec_, Deleter<FT_LibraryRec_, free_ft_library>>;
using FacePtr = std::unique_ptr<FT_FaceRec_, Deleter<FT_FaceRec_, free_ft_face>>;
using HbFontPtr = std::unique_ptr<hb_font_t, Deleter<hb_font_t, hb_font_destroy>>;
using HbBufferPtr = std::unique_ptr<hb_buffer_t, Deleter<hb_buffer_t, hb_buffer_destroy>>;

// Returns null when FreeType cannot start; every caller checks before use.
LibraryPtr new_library() {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return nullptr;
  return LibraryPtr(library);
}

// Opens face 0 of a font held in memory; FreeType reads the bytes in place, so they must outlive
// the returned face. Returns null on any FreeType error.
FacePtr open_face(FT_Library library, std::span<const std::uint8_t> bytes) {
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
    return nullptr;
  }
  return FacePtr(face);
}

// Folds only ASCII letters; other bytes, including every byte of a multi-byte character, must
// match exactly.
bool equal_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_run_neutral(hb_script_t script) {
  return script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED || script == HB_SCRIPT_UNKNOWN;
}

struct ScriptRun {
  std::size_t begin = 0;
  std::size_t end = 0;
  hb_script_t script = HB_SCRIPT_COMMON;
};

// Neutral characters (spaces, digits, punctuation, marks) join the run around them.
std::vector<ScriptRun> script_runs(std::string_view text) {
  hb_unicode_funcs_t* funcs = hb_unicode_funcs_get_default();
  std::vector<ScriptRun> runs;
  // The run starts as Common at byte 0, and the first strong script seen is adopted, so leading
  // neutrals belong to the first real run. Example: "12 abc " followed by Han text gives a Latin
  // run over bytes 0 to 7, neutrals included, and a Han run from byte 7.
  ScriptRun run;
  for (std::size_t pos = 0; pos < text.size();) {
    // start is the byte where this character begins; next_scalar moves pos past it, so the
    // continue below still advances.
    std::size_t start = pos;
    hb_script_t script = hb_unicode_script(funcs, unicode::next_scalar(text, pos));
    if (is_run_neutral(script) || script == run.script) continue;
    if (is_run_neutral(run.script)) {
      run.script = script;
    } else {
      // A new strong script closes the current run just before this character, so neutrals between
      // two scripts stay with the earlier run.
      run.end = start;
      runs.push_back(run);
      run = {start, 0, script};
    }
  }
  // The last run reaches the end and takes trailing neutrals. Text of neutrals only becomes one
  // Common run, and empty text gives no run.
  run.end = text.size();
  if (run.end > run.begin) runs.push_back(run);
  return runs;
}

// Byte offsets at which a new line may start, ascending, the text's end last.
std::vector<std::size_t> break_offsets(std::string_view text, const std::string& locale) {
  static std::once_flag init;
  // libunibreak must be initialised before its first use; call_once does this once even when
  // several threads shape at the same time.
  std::call_once(init, init_linebreak);
  // One entry per byte: libunibreak marks a character's break status on its last byte, so offset i
  // + 1 is the byte just after the character.
  std::vector<char> breaks(text.size());
  set_linebreaks_utf8(reinterpret_cast<const utf8_t*>(text.data()), text.size(), locale.c_str(),
                      breaks.data());
  std::vector<std::size_t> offsets;
  // The last byte is skipped because the text end is appended below in every case, so the list is
  // never empty and always ends with text.size().
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    // A line separator inside the text is only an opportunity: each text is one paragraph.
    if (breaks[i] == LINEBREAK_MUSTBREAK || breaks[i] == LINEBREAK_ALLOWBREAK) offsets.push_back(i + 1);
  }
  offsets.push_back(text.size());
  return offsets;
}

// Glyphs [begin, end) of one break segment; its last `hanging` glyphs are white space.
struct Segment {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t hanging = 0;
};

// Greedy line filling over contiguous segments: a segment moves to a new line when its visible
// part would overflow, and a segment wider than a whole line is split between clusters. Trailing
// white space hangs: it advances the pen but is not counted in a line's width.
class LineBreaker {
 public:
  LineBreaker(std::vector<LayoutGlyph>& glyphs, std::optional<float> width, TextWrap wrap)
      : glyphs_(glyphs), width_(width), wrap_(wrap) {}

  // Example with width 100: after "hello " the pen is 60 and the visible width 50; adding "world"
  // of 45 gives 105 > 100, so the line closes at width 50 and "world" starts the next line at 45.
  // The hanging space counts against the fit but not in the recorded width.
  void add(const Segment& segment) {
    std::size_t content_end = segment.end - segment.hanging;
    float content = advance_of(segment.begin, content_end);
    bool has_content = content_end > segment.begin;
    if (has_content && !line_empty() && wraps() && pen_ + content > *width_) finish(segment.begin);
    if (line_empty() && wraps() && content > *width_) {
      add_by_clusters(segment.begin, content_end);
    } else if (has_content) {
      pen_ += content;
      visible_ = pen_;
    }
    // Hanging white space is added after the fit test, so it may run past the width without
    // forcing a break.
    pen_ += advance_of(content_end, segment.end);
    next_ = segment.end;
  }

  struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;
    float width = 0;
  };

  std::vector<Line> finish_all() {
    // Closes the last line only if it holds glyphs, so an empty glyph list gives no line.
    if (!line_empty()) finish(next_);
    return std::move(lines_);
  }

 private:
  // Only word_or_glyph with a set width breaks; otherwise every glyph lands on one line.
  bool wraps() const { return wrap_ == TextWrap::word_or_glyph && width_.has_value(); }
  bool line_empty() const { return next_ == start_; }

  float advance_of(std::size_t begin, std::size_t end) const {
    float sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += glyphs_[i].advance;
    return sum;
  }

  // A word wider than the line: break it between clusters, at least one per line.
  void add_by_clusters(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end;) {
      // Glyphs sharing a cluster value stay together, so a ligature or a base with its marks is
      // never split. A line closes only when it already holds something, so one cluster wider than
      // the line still gets a line of its own.
      std::size_t j = i + 1;
      while (j < end && glyphs_[j].cluster == glyphs_[i].cluster) ++j;
      float cluster = advance_of(i, j);
      if (!line_empty() && pen_ + cluster > *width_) finish(i);
      pen_ += cluster;
      visible_ = pen_;
      next_ = j;
      i = j;
    }
  }

  void finish(std::size_t end) {
    // Records glyphs [start_, end) with the visible width; the glyph at end starts the next line
    // with pen and width at zero.
    lines_.push_back({start_, end, visible_});
    start_ = next_ = end;
    pen_ = visible_ = 0;
  }

  std::vector<LayoutGlyph>& glyphs_;
  std::optional<float> width_;
  TextWrap wrap_;
  std::size_t start_ = 0;
  std::size_t next_ = 0;
  float pen_ = 0;
  float visible_ = 0;
  std::vector<Line> lines_;
};

}  // namespace

// Reads the metadata with a library of its own and drops both on return; locals go in reverse
// order, so the face is done before its library. Non-scalable faces and faces without a family
// name are refused, and only the span is stored, with owner kept beside it.
bool FontDatabase::load_font_data(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner) {
  LibraryPtr library = new_library();
  if (!library) return false;
  FacePtr face = open_face(library.get(), bytes);
  if (!face || !FT_IS_SCALABLE(face.get()) || face->family_name == nullptr) return false;
  FontFaceInfo info;
  info.family = face->family_name;
  info.style = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0 ? FontStyle::italic : FontStyle::normal;
  info.weight = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0 ? 700 : 400;
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face.get(), FT_SFNT_OS2))) {
    // The style-flag guess of 700 or 400 stands only when the font has no OS/2 table; otherwise
    // its weight and width classes replace it.
    info.weight = os2->usWeightClass;
    info.stretch = os2->usWidthClass;
  }
  info.bytes = bytes;
  info.owner = std::move(owner);
  faces_.push_back(std::move(info));
  return true;
}

// Only faces of the same family, compared without ASCII case, qualify; the tuples compare in
// order, so a style match beats any stretch or weight distance. Asking for normal 400 from italic
// 400 and normal 700 picks normal 700. Equal distances keep the earlier face; no family match
// gives nullopt.
std::optional<std::size_t> FontDatabase::query(const FontAttrs& attrs) const {
  std::optional<std::size_t> best;
  auto distance = [&](const FontFaceInfo& f) {
    return std::tuple(f.style != attrs.style, std::abs(int{f.stretch} - int{attrs.stretch}),
                      std::abs(int{f.weight} - int{attrs.weight}));
  };
  for (std::size_t i = 0; i < faces_.size(); ++i) {
    if (!equal_ascii_case(faces_[i].family, attrs.family)) continue;
    if (!best || distance(faces_[i]) < distance(faces_[*best])) best = i;
  }
  return best;
}

struct FontSystem::Impl {
  // ft is null when FreeType could not open the face; shape and rasterise then leave the face out.
  struct Face {
    FacePtr ft;
    HbFontPtr hb;
    float upem = 1000;
    float ascent = 0;   // font units, upward
    float descent = 0;  // font units, downward
    std::optional<std::uint32_t> size_bits;  // the size FreeType is set to
  };

  FontDatabase database;
  std::string locale;
  // Declared before faces, so it is built first and destroyed after every face that uses it.
  LibraryPtr library = new_library();
  std::vector<Face> faces;  // one per database face; no FreeType face when it failed to open

  Impl(FontDatabase db, std::string loc) : database(std::move(db)), locale(std::move(loc)) {
    // One Face is pushed per database face in the same order, so a database index also indexes
    // faces.
    for (const FontFaceInfo& info : database.faces()) faces.push_back(open(info));
  }

  Face open(const FontFaceInfo& info) {
    Face face;
    if (!library) return face;
    face.ft = open_face(library.get(), info.bytes);
    if (!face.ft) return face;
    // HarfBuzz also reads the font bytes in place. The font keeps its own reference to the face,
    // so releasing the local face and blob only drops this function's references.
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(info.bytes.data()),
                                     static_cast<unsigned>(info.bytes.size()), HB_MEMORY_MODE_READONLY,
                                     nullptr, nullptr);
    hb_face_t* hb_face = hb_face_create(blob, 0);
    face.hb = HbFontPtr(hb_font_create(hb_face));  // OpenType functions, scale = units per em
    // HarfBuzz's default scale is units per em, so hb_shape positions are in font units and get
    // scaled by size / upem.
    face.upem = static_cast<float>(hb_face_get_upem(hb_face));
    hb_face_destroy(hb_face);
    hb_blob_destroy(blob);
    face.ascent = static_cast<float>(face.ft->ascender);
    face.descent = static_cast<float>(-face.ft->descender);
    // OS/2 typographic ascent and descent replace FreeType's values only when they span a positive
    // height; descent is kept as a positive distance below the baseline.
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face.ft.get(), FT_SFNT_OS2));
        os2 != nullptr && os2->sTypoAscender - os2->sTypoDescender > 0) {
      face.ascent = os2->sTypoAscender;
      face.descent = -os2->sTypoDescender;
    }
    return face;
  }

  // Glyphs in logical order, positioned along one unbroken line.
  std::vector<LayoutGlyph> shape_runs(std::string_view text, std::size_t face_index, float size) {
    std::vector<LayoutGlyph> glyphs;
    const Face& face = faces[face_index];
    float scale = size / face.upem;
    // pen carries across runs, so x values continue along one line. Upem 1000 and size 20 give
    // scale 0.02, so an advance of 500 units is 10 pixels.
    float pen = 0;
    HbBufferPtr buffer(hb_buffer_create());
    for (const ScriptRun& run : script_runs(text)) {
      hb_buffer_clear_contents(buffer.get());
      // The whole text goes into the buffer with only the run selected, so shaping sees
      // neighbouring characters as context and each cluster is a byte offset into the whole text.
      hb_buffer_add_utf8(buffer.get(), text.data(), static_cast<int>(text.size()),
                         static_cast<unsigned>(run.begin), static_cast<int>(run.end - run.begin));
      hb_buffer_set_script(buffer.get(), run.script);
      // The font covers left-to-right scripts only; others end up as missing glyphs anyway.
      hb_buffer_set_direction(buffer.get(), HB_DIRECTION_LTR);
      hb_buffer_set_language(buffer.get(), hb_language_from_string(locale.c_str(), -1));
      hb_shape(face.hb.get(), buffer.get(), nullptr, 0);
      unsigned count = 0;
      const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer.get(), &count);
      const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer.get(), &count);
      for (unsigned i = 0; i < count; ++i) {
        LayoutGlyph glyph;
        glyph.glyph_id = info[i].codepoint;
        glyph.face = static_cast<std::uint16_t>(face_index);
        glyph.font_size = size;
        glyph.x = pen + static_cast<float>(pos[i].x_offset) * scale;
        // HarfBuzz offsets point upward while layout y grows downward, hence the minus.
        glyph.y = -static_cast<float>(pos[i].y_offset) * scale;
        glyph.advance = static_cast<float>(pos[i].x_advance) * scale;
        glyph.cluster = info[i].cluster;
        pen += glyph.advance;
        glyphs.push_back(glyph);
      }
    }
    return glyphs;
  }

  // Every character as a missing glyph of zero width, for a family nobody has.
  static std::vector<LayoutGlyph> missing_glyphs(std::string_view text, float size) {
    std::vector<LayoutGlyph> glyphs;
    for (std::size_t pos = 0; pos < text.size();) {
      LayoutGlyph glyph;
      // cluster is the byte where the character starts, read before next_scalar moves pos, so
      // breaking and white-space tests use the same offsets as for shaped glyphs.
      glyph.cluster = static_cast<std::uint32_t>(pos);
      glyph.font_size = size;
      unicode::next_scalar(text, pos);
      glyphs.push_back(glyph);
    }
    return glyphs;
  }
};

FontSystem::FontSystem(FontDatabase database, std::string locale)
    : impl_(std::make_unique<Impl>(std::move(database), std::move(locale))) {}
FontSystem::~FontSystem() = default;
FontSystem::FontSystem(FontSystem&&) noexcept = default;
FontSystem& FontSystem::operator=(FontSystem&&) noexcept = default;

const FontDatabase& FontSystem::database() const { return impl_->database; }
const std::string& FontSystem::locale() const { return impl_->locale; }

TextBuffer FontSystem::shape(std::string_view text, const TextMetrics& metrics, std::optional<float> width,
                             TextWrap wrap, const FontAttrs& attrs) {
  TextBuffer buffer{metrics, width, wrap, {}};
  if (text.empty()) return buffer;
  std::optional<std::size_t> face = impl_->database.query(attrs);
  // A family matching no face, or a face FreeType failed to open, gives zero-width missing glyphs
  // instead of shaped ones.
  bool usable = face && impl_->faces[*face].ft;
  std::vector<LayoutGlyph> glyphs =
      usable ? impl_->shape_runs(text, *face, metrics.font_size) : Impl::missing_glyphs(text, metrics.font_size);

  // Without a usable face the baseline sits at half the line height. Otherwise the
  // ascent-plus-descent box is centred: line height 30, size 20, upem 1000, ascent 880, descent
  // 120 give (30 − 20) / 2 + 17.6 = 22.6 below the line top.
  float baseline = metrics.line_height / 2;
  if (usable) {
    const Impl::Face& f = impl_->faces[*face];
    float scale = metrics.font_size / f.upem;
    baseline = (metrics.line_height - (f.ascent + f.descent) * scale) / 2 + f.ascent * scale;
  }

  // Break segments in glyph order; clusters are ascending because every run is left to right.
  std::vector<std::size_t> offsets = break_offsets(text, impl_->locale);
  LineBreaker breaker(glyphs, width, wrap);
  std::size_t next_offset = 0;
  Segment segment;
  // Adds the glyphs since the last close as one segment unless empty, then opens the next at the
  // same glyph, keeping segments contiguous as LineBreaker expects.
  auto close_segment = [&](std::size_t end) {
    segment.end = end;
    if (segment.end > segment.begin) breaker.add(segment);
    segment = {end, end, 0};
  };
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    // Every cluster is below text.size(), the last offset, so this never reads past the list; it
    // can pass several offsets at once when one cluster covers more than one break opportunity.
    while (glyphs[i].cluster >= offsets[next_offset]) {
      close_segment(i);
      ++next_offset;
    }
    std::size_t pos = glyphs[i].cluster;
    bool white = unicode::is_white_space(unicode::next_scalar(text, pos));
    // Any non-white glyph resets the count, so only white space at the segment's end hangs; a
    // glyph is judged by the first character of its cluster.
    segment.hanging = white ? segment.hanging + 1 : 0;
  }
  close_segment(glyphs.size());

  float line_start = 0;  // pen position where the current line begins
  std::size_t consumed = 0;
  for (const LineBreaker::Line& range : breaker.finish_all()) {
    // Sums the advances of every glyph before this line, so subtracting it starts each line at x =
    // 0; consumed never goes back because lines come in glyph order.
    for (; consumed < range.begin; ++consumed) line_start += glyphs[consumed].advance;
    LayoutLine line;
    line.top = static_cast<float>(buffer.lines.size()) * metrics.line_height;
    line.height = metrics.line_height;
    line.width = range.width;
    line.baseline = line.top + baseline;
    for (std::size_t i = range.begin; i < range.end; ++i) {
      LayoutGlyph glyph = glyphs[i];
      glyph.x -= line_start;
      line.glyphs.push_back(glyph);
    }
    buffer.lines.push_back(std::move(line));
  }
  return buffer;
}

GlyphImage FontSystem::rasterise(const GlyphKey& key) {
  GlyphImage image;
  // An unknown face index or a face that failed to open gives an empty image.
  if (key.face >= impl_->faces.size() || !impl_->faces[key.face].ft) return image;
  Impl::Face& face = impl_->faces[key.face];
  FT_Face ft = face.ft.get();
  // FreeType keeps one size per face, so it is set only when the key's size differs from the last.
  // At 72 dpi a point is a pixel, and 26.6 means 64 units a pixel: size 13.5 gives 864, never
  // below 1.
  if (face.size_bits != key.size_bits) {
    float size = std::bit_cast<float>(key.size_bits);
    auto height = static_cast<FT_F26Dot6>(std::lround(size * 64));
    if (FT_Set_Char_Size(ft, 0, std::max<FT_F26Dot6>(height, 1), 72, 72) != 0) return image;
    face.size_bits = key.size_bits;
  }
  FT_Vector delta{static_cast<FT_Pos>(key.x_bin) * 16, 0};  // quarter pixels in 26.6
  // The transform stays on the face, so it is set for every glyph; x_bin 3 shifts by 48 units,
  // three quarters of a pixel.
  FT_Set_Transform(ft, nullptr, &delta);
  if (FT_Load_Glyph(ft, key.glyph_id, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT) != 0 ||
      FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) != 0) {
    return image;
  }
  const FT_Bitmap& bitmap = ft->glyph->bitmap;
  // Anything but an 8-bit grey mask, or a glyph with no ink such as a space, gives an empty image.
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.width == 0 || bitmap.rows == 0) return image;
  image.left = ft->glyph->bitmap_left;
  image.top = ft->glyph->bitmap_top;
  image.width = bitmap.width;
  image.height = bitmap.rows;
  image.coverage.resize(std::size_t{image.width} * image.height);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    // With a negative pitch the rows sit bottom first in memory, so top row r is read height − 1 −
    // r rows in; either way coverage is stored top down without padding.
    const unsigned char* source = bitmap.pitch >= 0
                                      ? bitmap.buffer + std::ptrdiff_t{bitmap.pitch} * row
                                      : bitmap.buffer - std::ptrdiff_t{bitmap.pitch} * (image.height - 1 - row);
    std::copy_n(source, image.width, image.coverage.data() + std::size_t{row} * image.width);
  }
  return image;
}

const GlyphImage& GlyphCache::get(FontSystem& system, const GlyphKey& key) {
  // Images are cached whether empty or not, so a failed glyph is rasterised only once per key.
  auto found = images_.find(key);
  if (found != images_.end()) return found->second;
  return images_.emplace(key, system.rasterise(key)).first->second;
}

std::vector<PlacedGlyph> place_glyphs(const TextBuffer& buffer) {
  std::vector<PlacedGlyph> placed;
  for (const LayoutLine& line : buffer.lines) {
    for (const LayoutGlyph& glyph : line.glyphs) {
      // Round to the nearest quarter pixel; the whole pixels move the mask, the quarter is drawn in.
      float quarters = std::round(glyph.x * 4);
      // Example: x 10.6 gives 42 quarters, whole 10 and x_bin 2, drawn at 10.5; x −0.3 gives −1
      // quarter, whole −1 and x_bin 3, drawn at −0.25, so x_bin always lies in 0..3.
      float whole = std::floor(quarters / 4);
      PlacedGlyph p;
      p.key.glyph_id = glyph.glyph_id;
      // The size is keyed by its exact bits, which rasterise casts back to the float.
      p.key.size_bits = std::bit_cast<std::uint32_t>(glyph.font_size);
      p.key.face = glyph.face;
      p.key.x_bin = static_cast<std::uint8_t>(quarters - whole * 4);
      p.x = static_cast<std::int32_t>(whole);
      // Vertical positions are rounded to whole pixels; only horizontal placement has
      // quarter-pixel steps.
      p.y = static_cast<std::int32_t>(std::round(line.baseline + glyph.y));
      placed.push_back(p);
    }
  }
  return placed;
}

}  // namespace veltrano::engine
