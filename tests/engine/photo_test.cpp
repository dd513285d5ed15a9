// Photo loading: formats by content, limits and their order, orientation,
// CMYK inks, colour profiles, transparency onto white, damaged files, and
// what is no regular file.
#include "veltrano/engine/photo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lcms2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>

#include "engine/fixtures.hpp"

namespace veltrano::engine {
namespace {

namespace fx = veltrano::fixtures;
using fx::png_color::grey;
using fx::png_color::grey_alpha;
using fx::png_color::rgb;
using fx::png_color::rgba;

// Deterministic bytes: the same size and seed always give the same sequence, so a failing case
// repeats exactly; each byte keeps the low 8 bits of one 32-bit mt19937 draw, and the default seed
// 7 is shared by every caller that does not pass its own.
fx::Bytes noise(std::size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  fx::Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

// An 8-bit RGB PNG with the given ancillary chunks; the pixels are three bytes per pixel, row by
// row, so 2 × 1 takes 6 bytes.
fx::Bytes rgb_png(std::uint32_t width, std::uint32_t height, fx::Bytes pixels,
                  std::vector<fx::PngChunk> ancillary = {}) {
  return fx::png(width, height, rgb, std::move(pixels), std::move(ancillary));
}

// Each test gets its own TempDir, so files written by one test never meet another's; tests choose
// the file name, which lets them pair any content with any extension.
class LoadPhoto : public ::testing::Test {
 protected:
  // The name defaults to a PNG name even for JPEG bytes; the loader goes by content, as
  // AcceptsOnlyPngAndJpegByContent checks, so the name only matters to tests that give one on
  // purpose.
  Result<SharedPhoto> load(const fx::Bytes& bytes, const std::string& name = "photo.png") {
    return load_photo(dir_.write(name, bytes));
  }

  // Owns the folder that every load in the test reads from.
  fx::TempDir dir_;
};

// ASSERT_FALSE inside a void helper returns only from the helper, not from the test, so callers
// still guard `result.error()` with `if (!result)` before using it.
void expect_error(const Result<SharedPhoto>& result, ErrorKind kind, const std::string& label) {
  ASSERT_FALSE(result.has_value()) << label;
  EXPECT_EQ(result.error().kind, kind) << label << ": " << fmt_engine_error(result.error());
}

// Refusal is by the file's first bytes: GIF, WebP, BMP, text, an empty file and a cut PNG
// signature all fail under image extensions, while real PNG and JPEG bytes load under the wrong
// extension or none.
TEST_F(LoadPhoto, AcceptsOnlyPngAndJpegByContent) {
  const struct {
    std::string name;
    fx::Bytes bytes;
  } others[] = {
      {"a.jpg", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}},
      {"b.png", {'R', 'I', 'F', 'F', 20, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '}},
      {"c.jpeg", {'B', 'M', 60, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0}},
      {"d.png", {'h', 'e', 'l', 'l', 'o'}},
      {"e.jpg", {}},
      {"f.png", {0x89, 'P', 'N', 'G'}},  // a signature cut short
  };
  for (const auto& other : others) {
    auto result = load(other.bytes, other.name);
    expect_error(result, ErrorKind::UnsupportedFormat, other.name);
    // Needed because expect_error's assertion does not end the test; without it a loaded result
    // would have its error read.
    if (!result) {
      EXPECT_EQ(fmt_engine_error(result.error()), "当前仅接受 JPEG 或 PNG 输入");
    }
  }

  // 2 × 1 RGB: six bytes, two pixels.
  const fx::Bytes png = rgb_png(2, 1, {1, 2, 3, 4, 5, 6});
  const fx::Bytes jpeg = fx::jpeg();
  for (const auto& [bytes, name] : {std::pair{png, "png.jpg"}, std::pair{jpeg, "jpeg.png"}, std::pair{jpeg, "noext"}}) {
    auto result = load(bytes, name);
    // The streamed message is built only when the assertion fails, so `result.error()` is called
    // only on a failed result.
    ASSERT_TRUE(result.has_value()) << name << ": " << fmt_engine_error(result.error());
  }
}

TEST_F(LoadPhoto, MissingFileIsIoWithTheSystemText) {
  // Loaded through load_photo directly, since the point is that nothing was written.
  auto result = load_photo(dir_.path() / "absent.jpg");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::Io);
  // The kind is Io, and the message ends in the system's own text for the missing file.
  EXPECT_EQ(fmt_engine_error(result.error()), "文件操作失败：No such file or directory");
}

// Both refusals come from the header: the 16-bit grey case holds no pixel data at all, yet fails
// as UnsupportedDepth, and a 16-bit APNG fails as AnimatedPng, so the animation check runs before
// the depth check.
TEST_F(LoadPhoto, RefusesAnimationAndSixteenBitsBeforeDecoding) {
  const struct {
    std::string label;
    fx::Bytes bytes;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"apng", rgb_png(2, 2, {}, {fx::actl_chunk()}), ErrorKind::AnimatedPng,
       "当前仅支持静态 PNG，不支持 APNG 动画"},
      {"16-bit rgb", fx::png(2, 2, rgb, {}, {}, 16), ErrorKind::UnsupportedDepth,
       "不支持 16 位或浮点图像，请先转换为 8 位 JPEG 或 PNG"},
      {"16-bit grey, no pixel data", fx::png_header_only(2, 2, grey, 16), ErrorKind::UnsupportedDepth,
       "不支持 16 位或浮点图像，请先转换为 8 位 JPEG 或 PNG"},
      {"16-bit apng", fx::png(2, 2, rgba, {}, {fx::actl_chunk()}, 16), ErrorKind::AnimatedPng,
       "当前仅支持静态 PNG，不支持 APNG 动画"},
  };
  for (const auto& c : cases) {
    auto result = load(c.bytes);
    expect_error(result, c.kind, c.label);
    if (!result) {
      EXPECT_EQ(fmt_engine_error(result.error()), c.message) << c.label;
    }
  }
}

// A small valid JPEG whose frame header is rewritten to claim other sides; its scan still holds
// the original pixels, so any refusal of a large claim has to come from the header.
fx::Bytes jpeg_claiming(std::uint32_t width, std::uint32_t height) {
  fx::Bytes jpeg = fx::jpeg();
  fx::set_jpeg_size(jpeg, width, height);
  return jpeg;
}

// The side limit wins over the pixel limit: 64250 × 64250 fails as Image, not TooLarge, while
// 20000 × 20000 passes the side check and fails as TooLarge, and 10000 × 8001, that is 80,010,000
// pixels, is TooLarge with both sides in range.
TEST_F(LoadPhoto, SideLimitIsTheDecodersAndPixelLimitIsTooLarge) {
  const struct {
    std::string label;
    fx::Bytes bytes;
    ErrorKind kind;
  } cases[] = {
      {"png 20001 x 100", fx::png_header_only(20001, 100), ErrorKind::Image},
      {"png 100 x 20001", fx::png_header_only(100, 20001), ErrorKind::Image},
      {"jpeg 20001 x 100", jpeg_claiming(20001, 100), ErrorKind::Image},
      {"png 1 KB claiming 64250 x 64250", fx::png_header_only(64250, 64250), ErrorKind::Image},
      {"jpeg claiming 64250 x 64250", jpeg_claiming(64250, 64250), ErrorKind::Image},
      {"png 10000 x 8001", fx::png_header_only(10000, 8001), ErrorKind::TooLarge},
      {"jpeg 10000 x 8001", jpeg_claiming(10000, 8001), ErrorKind::TooLarge},
      {"png 20000 x 20000", fx::png_header_only(20000, 20000, rgba), ErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    auto result = load(c.bytes);
    expect_error(result, c.kind, c.label);
    // The limit is named, so the refusal came from the header, not from a failed allocation.
    if (!result && c.kind == ErrorKind::Image) {
      EXPECT_NE(result.error().detail.find("limit"), std::string::npos);
    }
  }
}

// Source 3 x 2, pixels A B C / D E F, each one grey level.
constexpr std::uint8_t A = 10, B = 40, C = 70, D = 100, E = 130, F = 160;

// One grey level per pixel, expecting R, G and B to be equal; the raster's data is taken as whole
// triples.
std::vector<std::uint8_t> greys(const RgbRaster& raster) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < raster.data.size(); i += 3) {
    EXPECT_TRUE(raster.data[i] == raster.data[i + 1] && raster.data[i] == raster.data[i + 2]);
    out.push_back(raster.data[i]);
  }
  return out;
}

// The source under each orientation, in order from 1 to 8.
const struct {
  // Listed in orientation order, so orientation n is at index n − 1, as
  // TheFirstExifSegmentWithAnOrientationDecides relies on.
  std::uint16_t orientation;
  // The width after orienting; the six pixels give the height, 3 wide means 2 high and 2 wide
  // means 3 high.
  std::uint32_t width;
  std::vector<std::uint8_t> pixels;
} oriented_sources[] = {
    {1, 3, {A, B, C, D, E, F}}, {2, 3, {C, B, A, F, E, D}}, {3, 3, {F, E, D, C, B, A}},
    {4, 3, {D, E, F, A, B, C}}, {5, 2, {A, D, B, E, C, F}}, {6, 2, {D, A, E, B, F, C}},
    {7, 2, {F, C, E, B, D, A}}, {8, 2, {C, F, B, E, A, D}},
};

// The source as a grey JPEG, stored at the highest quality.
fx::JpegImage source_jpeg() {
  // Grey at the highest quality keeps each level within a few steps of its value, which is why
  // later checks allow a difference of 3.
  fx::JpegImage jpeg;
  jpeg.width = 3;
  jpeg.height = 2;
  jpeg.components = 1;
  jpeg.quality = 100;
  jpeg.pixels = {A, B, C, D, E, F};
  return jpeg;
}

// Every orientation in both byte orders, from a lossless PNG, so the grey levels must match
// exactly.
TEST_F(LoadPhoto, AppliesEveryExifOrientationFromPng) {
  for (bool little_endian : {true, false}) {
    for (const auto& c : oriented_sources) {
      auto result = load(fx::png(3, 2, grey, {A, B, C, D, E, F},
                                  {{"eXIf", fx::exif_tiff(c.orientation, little_endian)}}));
      ASSERT_TRUE(result.has_value()) << c.orientation;
      const RgbRaster& raster = *(*result)->raster;
      EXPECT_EQ(raster.width, c.width) << c.orientation;
      // Six pixels in all: a width of 3 gives a height of 2, a width of 2 gives 3.
      EXPECT_EQ(raster.height, 6 / c.width) << c.orientation;
      EXPECT_EQ(greys(raster), c.pixels) << "orientation " << c.orientation << (little_endian ? " II" : " MM");
    }
  }
}

// Every integer type in both byte orders, from a PNG's eXIf and a JPEG's
// APP1, the orientation and the number of values moving on at each case (so
// that values beyond the entry's own 4 bytes are read where it points).
TEST_F(LoadPhoto, ReadsTheOrientationOfEveryIntegerType) {
  // TIFF type codes of the integer types, signed and unsigned, with names only for the failure
  // labels.
  const struct {
    std::uint16_t type;
    const char* name;
  } types[] = {{1, "BYTE"}, {3, "SHORT"}, {4, "LONG"}, {6, "SBYTE"}, {8, "SSHORT"}, {9, "SLONG"}};
  fx::JpegImage jpeg = source_jpeg();
  // Advances once per case, so orientation and value count change from one case to the next
  // instead of repeating with the type.
  int step = 0;
  for (const auto& type : types) {
    for (bool little_endian : {true, false}) {
      for (bool from_jpeg : {false, true}) {
        // Index 1 + step % 7 runs from 1 to 7, orientations 2 to 8, never 1, so a misread value
        // always shows in the pixels; step 0 gives orientation 2, step 6 gives 8, step 7 gives 2
        // again.
        const auto& expected = oriented_sources[1 + step % 7];
        // Counts of 1 to 3; a SHORT with count 3 takes 6 bytes and a LONG with count 2 takes 8,
        // more than the entry's 4-byte field, so the value is stored where the entry points.
        const std::uint32_t count = 1 + step % 3;
        ++step;
        const fx::Bytes tiff = fx::exif_tiff_typed(type.type, expected.orientation, little_endian, count);
        // Set on every case; it only takes effect when the JPEG branch builds the file.
        jpeg.exif_tiff = tiff;
        auto result = from_jpeg ? load(fx::make_jpeg(jpeg), "photo.jpg")
                                : load(fx::png(3, 2, grey, {A, B, C, D, E, F}, {{"eXIf", tiff}}));
        const std::string label = fmt::format("{} x{} = {} {} {}", type.name, count, expected.orientation,
                                              little_endian ? "II" : "MM", from_jpeg ? "jpeg" : "png");
        ASSERT_TRUE(result.has_value()) << label;
        const RgbRaster& raster = *(*result)->raster;
        EXPECT_EQ(raster.width, expected.width) << label;
        const std::vector<std::uint8_t> pixels = greys(raster);
        ASSERT_EQ(pixels.size(), expected.pixels.size()) << label;
        // The JPEG cases are lossy, so each level may differ by up to 3.
        for (std::size_t i = 0; i < pixels.size(); ++i) EXPECT_NEAR(pixels[i], expected.pixels[i], 3) << label;
      }
    }
  }
}

// With orientation 6 a stored 16 × 8 becomes 8 × 16, and the red half must end on the stored top's
// new side.
TEST_F(LoadPhoto, JpegOrientationSixSwapsTheSides) {
  // Stored 16 x 8: the top half red, the bottom half blue.
  fx::Bytes pixels;
  for (int y = 0; y < 8; ++y) {
    // The top four rows have red 230 and blue 10, the bottom rows red 10 and blue 230, since blue
    // is 240 minus red.
    const std::uint8_t red = y < 4 ? 230 : 10;
    for (int x = 0; x < 16; ++x) pixels.insert(pixels.end(), {red, 10, std::uint8_t(240 - red)});
  }
  for (bool little_endian : {true, false}) {
    auto result = load(fx::jpeg(16, 8, 3, pixels, fx::exif_tiff(6, little_endian)), "photo.jpg");
    ASSERT_TRUE(result.has_value());
    const RgbRaster& raster = *(*result)->raster;
    ASSERT_EQ(raster.width, 8u);
    ASSERT_EQ(raster.height, 16u);
    // Turned a quarter clockwise, the stored top lies on the right.
    EXPECT_GT(raster.at(7, 8)[0], 180);
    EXPECT_LT(raster.at(7, 8)[2], 80);
    EXPECT_LT(raster.at(0, 8)[0], 80);
    EXPECT_GT(raster.at(0, 8)[2], 180);
  }
}

// Each block below is unreadable or gives no valid orientation; the load must still succeed with
// the pixels exactly as stored.
TEST_F(LoadPhoto, UnreadableExifLeavesThePhotoAsStored) {
  // Writes the directory offset into bytes 4 to 7, lowest byte first.
  auto with_ifd_offset = [](std::uint32_t offset) {
    fx::Bytes tiff = fx::exif_tiff(6);
    tiff[4] = std::uint8_t(offset);
    tiff[5] = std::uint8_t(offset >> 8);
    tiff[6] = std::uint8_t(offset >> 16);
    tiff[7] = std::uint8_t(offset >> 24);
    return tiff;
  };
  // Bytes 8 and 9 are the directory's entry count; 0xffff claims 65,535 entries in a block that
  // holds one.
  fx::Bytes huge_count = fx::exif_tiff(6);
  huge_count[8] = huge_count[9] = 0xff;
  huge_count[10] = 0x00;  // the one entry present is another tag
  fx::Bytes cut_value = fx::exif_tiff(6);
  cut_value.resize(19);  // the entry ends inside its value
  fx::Bytes no_values = fx::exif_tiff(6);
  // Byte 14 is the first byte of the entry's value count, so the entry ends up holding no values.
  no_values[14] = 0;
  // SHORT × 3 is 6 bytes, stored past the entry; dropping the last 6 bytes of the block removes
  // exactly those values.
  fx::Bytes values_beyond_the_block = fx::exif_tiff_typed(3, 6, true, 3);
  values_beyond_the_block.resize(values_beyond_the_block.size() - 6);
  // Orientations 0 and 9 lie outside 1..8; the two huge offsets point far beyond the block; {'I',
  // 'I', 42, 0} is a byte-order mark and magic with no directory offset at all.
  const fx::Bytes blocks[] = {fx::exif_tiff(0), fx::exif_tiff(9), with_ifd_offset(0xfffffff0u),
                              with_ifd_offset(0x7fffffffu), huge_count, cut_value, no_values,
                              values_beyond_the_block, {'I', 'I', 42, 0},
                              // negative, or 6 only in some of its bytes, or not an integer type
                              fx::exif_tiff_typed(6, -6), fx::exif_tiff_typed(8, -250, false),
                              fx::exif_tiff_typed(9, 0x80000006), fx::exif_tiff_typed(4, 0x10006),
                              fx::exif_tiff_typed(4, 0x06000000, false), fx::exif_tiff_typed(5, 6)};
  for (const auto& block : blocks) {
    auto result = load(fx::png(3, 2, grey, {A, B, C, D, E, F}, {{"eXIf", block}}));
    ASSERT_TRUE(result.has_value()) << fmt_engine_error(result.error());
    EXPECT_EQ(greys(*(*result)->raster), (std::vector<std::uint8_t>{A, B, C, D, E, F}));
  }
}

// What ExifTool reads as the file's orientation (-n), empty when it reads none.
std::string exiftool_orientation(const std::filesystem::path& file) {
  // -n asks for the number, -s3 for the bare value and the doubled -q silences warnings; stderr
  // joins stdout so that any error text ends up in the compared string and makes the check fail.
  const std::string command = "/usr/bin/exiftool -q -q -n -s3 -Orientation '" + file.string() + "' 2>&1";
  std::FILE* out = ::popen(command.c_str(), "r");
  // A text no case expects, so a missing tool fails the comparison instead of the test crashing.
  if (out == nullptr) return "(exiftool did not start)";
  std::string text;
  char buffer[256];
  // Reads to the end of the output, whatever its length.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  ::pclose(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The first Exif block in a JPEG's APP1 markers, after its "Exif\0\0".
fx::Bytes first_exif_block(const fx::Bytes& jpeg) {
  // The length field is big-endian, counts itself but not the marker; with length 48 the segment
  // spans at to at + 50, and the block runs from at + 10, after the marker, the length and
  // "Exif\0\0", to at + 50, 40 bytes.
  const std::size_t at = fx::jpeg_marker(jpeg, 0xe1);
  const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
  return fx::Bytes(jpeg.begin() + at + 4 + 6, jpeg.begin() + at + 2 + length);
}

// A camera may write Exif in more than one segment. The first one that holds
// an orientation decides, whatever its value (one outside 1..8 counts as 1);
// a later one is looked at only when those before it hold none that can be
// read. That is how ExifTool, which fills the footer, reads such a file, and
// each case asks it to confirm.
TEST_F(LoadPhoto, TheFirstExifSegmentWithAnOrientationDecides) {
  // The test needs ExifTool at this exact path; without it the test fails at once with a hint
  // rather than comparing against nothing.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/exiftool")) << "Debian's libimage-exiftool-perl is not installed";
  fx::Bytes without_tag = fx::exif_tiff(6);
  without_tag[10] = 0x00;  // the one entry is ImageWidth instead
  without_tag[11] = 0x01;
  // Cut at 19 bytes, the directory ends inside its one entry.
  fx::Bytes cut_directory = fx::exif_tiff(6);
  cut_directory.resize(19);
  fx::Bytes value_beyond_the_block = fx::exif_tiff_typed(3, 6, true, 3);
  value_beyond_the_block.resize(value_beyond_the_block.size() - 6);
  // ExifTool's own block: orientation 1 among other tags of the first directory.
  const std::filesystem::path written = dir_.write("exiftool.jpg", fx::jpeg());
  // ExifTool writes orientation 1 together with Make and Model, so the orientation is one entry
  // among several in a block laid out by ExifTool, not by the fixture.
  ASSERT_EQ(std::system(("/usr/bin/exiftool -q -overwrite_original -n -Orientation=1 -Make=Maker -Model=Camera '" +
                         written.string() + "'")
                            .c_str()),
            0);
  const fx::Bytes by_exiftool = first_exif_block(fx::read_file(written));

  // exiftool_reads is what ExifTool prints for the file, empty when it finds no orientation;
  // loads_as is the orientation the loader has to apply.
  const struct {
    std::string label;
    std::vector<fx::Bytes> blocks;  // in file order
    bool png;
    std::string exiftool_reads;
    std::uint8_t loads_as;
  } cases[] = {
      {"1, then 6", {fx::exif_tiff(1), fx::exif_tiff(6)}, false, "1", 1},
      {"6, then 1", {fx::exif_tiff(6), fx::exif_tiff(1)}, false, "6", 6},
      {"ExifTool's 1, then 6", {by_exiftool, fx::exif_tiff(6)}, false, "1", 1},
      {"none, then 1, then 6", {without_tag, fx::exif_tiff(1), fx::exif_tiff(6)}, false, "1", 1},
      {"9, then 6", {fx::exif_tiff(9), fx::exif_tiff(6)}, false, "9", 1},
      {"0, then 6", {fx::exif_tiff(0), fx::exif_tiff(6)}, false, "0", 1},
      {"big-endian 3, then 6", {fx::exif_tiff(3, false), fx::exif_tiff(6)}, false, "3", 3},
      {"no orientation tag, then 6", {without_tag, fx::exif_tiff(6)}, false, "6", 6},
      {"empty, then 6", {{}, fx::exif_tiff(6)}, false, "6", 6},
      {"no TIFF header, then 6", {{'n', 'o', 't', ' ', 't', 'i', 'f', 'f'}, fx::exif_tiff(6)}, false, "6", 6},
      {"directory cut short, then 6", {cut_directory, fx::exif_tiff(6)}, false, "6", 6},
      {"value beyond the block, then 6", {value_beyond_the_block, fx::exif_tiff(6)}, false, "6", 6},
      // PNG allows one eXIf chunk; a later one is never read.
      {"png 1, then 6", {fx::exif_tiff(1), fx::exif_tiff(6)}, true, "1", 1},
      {"png no orientation tag, then 6", {without_tag, fx::exif_tiff(6)}, true, "", 1},
  };
  for (const auto& c : cases) {
    fx::Bytes bytes;
    // A PNG gets every block as its own eXIf chunk; a JPEG gets the first block in its Exif
    // segment and the rest as later segments, in file order. Each case has at least two blocks, so
    // front() exists.
    if (c.png) {
      std::vector<fx::PngChunk> chunks;
      for (const fx::Bytes& block : c.blocks) chunks.emplace_back("eXIf", block);
      bytes = fx::png(3, 2, grey, {A, B, C, D, E, F}, chunks);
    } else {
      fx::JpegImage jpeg = source_jpeg();
      jpeg.exif_tiff = c.blocks.front();
      jpeg.later_exif_tiffs.assign(c.blocks.begin() + 1, c.blocks.end());
      bytes = fx::make_jpeg(jpeg);
    }
    const std::filesystem::path file = dir_.write(c.png ? "two.png" : "two.jpg", bytes);
    // EXPECT rather than ASSERT, so the loader's result is still checked when ExifTool disagrees.
    EXPECT_EQ(exiftool_orientation(file), c.exiftool_reads) << c.label;
    auto result = load_photo(file);
    ASSERT_TRUE(result.has_value()) << c.label << ": " << fmt_engine_error(result.error());
    // The table is in orientation order, hence loads_as − 1; a value of 9 or 0 is expected to load
    // as 1.
    const auto& expected = oriented_sources[c.loads_as - 1];
    const RgbRaster& raster = *(*result)->raster;
    EXPECT_EQ(raster.width, expected.width) << c.label;
    const std::vector<std::uint8_t> pixels = greys(raster);
    ASSERT_EQ(pixels.size(), expected.pixels.size()) << c.label;
    bool as_expected = true;
    // The bytes are promoted to int before subtracting, so a negative difference reaches std::abs
    // intact.
    for (std::size_t i = 0; i < pixels.size(); ++i) as_expected &= std::abs(pixels[i] - expected.pixels[i]) <= 3;
    EXPECT_TRUE(as_expected) << c.label << ": loaded as another orientation than " << int{c.loads_as};
  }
}

// A named pipe, a device or a folder in the photo's place is refused at once.
// Opening a pipe could wait for ever for a writer, so the loads run apart
// with a generous deadline, after which each pipe is given a writer that
// frees a waiting load: a regression fails the test instead of hanging it.
TEST_F(LoadPhoto, WhatIsNoRegularFileIsRefusedAtOnce) {
  namespace fs = std::filesystem;
  // A FIFO with no writer: opening it for reading would block until one appears.
  const fs::path pipe = dir_.path() / "pipe.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "folder.jpg");
  fs::create_symlink(pipe, dir_.path() / "pipe link.jpg");
  // /dev/null is a character device; through the link, the refusal must name the link, not its
  // target.
  fs::create_symlink("/dev/null", dir_.path() / "null.png");
  // A directory fails with the system's own directory text rather than the not-a-regular-file
  // message the other cases give.
  fs::create_symlink(dir_.path() / "folder.jpg", dir_.path() / "folder link.png");
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {pipe, "文件操作失败：pipe.jpg 不是普通文件"},
      {dir_.path() / "pipe link.jpg", "文件操作失败：pipe link.jpg 不是普通文件"},
      {"/dev/zero", "文件操作失败：zero 不是普通文件"},
      {dir_.path() / "null.png", "文件操作失败：null.png 不是普通文件"},
      {dir_.path() / "folder.jpg", "文件操作失败：Is a directory"},
      {dir_.path() / "folder link.png", "文件操作失败：Is a directory"},
  };
  std::vector<std::future<Result<SharedPhoto>>> loads;
  // Each load runs on its own thread, so one blocked open cannot stop the others from answering;
  // the cases array outlives every future, so capturing an element by reference holds.
  for (const auto& c : cases) loads.push_back(std::async(std::launch::async, [&c] { return load_photo(c.path); }));
  // One deadline for all loads, so 60 seconds bounds the wait in total rather than per load.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::size_t i = 0; i < loads.size(); ++i) {
    const bool answered = loads[i].wait_until(deadline) == std::future_status::ready;
    EXPECT_TRUE(answered) << cases[i].path << " kept the load waiting";
    // Opening a FIFO for writing with O_NONBLOCK succeeds only while a reader has it open, so
    // these opens succeed exactly when a load is waiting and then release it; this loop must end
    // before the futures are destroyed, since their destructors wait.
    while (loads[i].wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    auto result = loads[i].get();
    // The kind is Io for every case, pipe, device, link or directory.
    expect_error(result, ErrorKind::Io, cases[i].path);
    if (!result) {
      EXPECT_EQ(fmt_engine_error(result.error()), cases[i].message) << cases[i].path;
    }
  }
}

// Parses the profile with Little CMS; bytes it cannot parse count as not RGB, and a parsed profile
// is always closed again.
bool is_rgb_profile(const Bytes& icc) {
  cmsHPROFILE profile = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (profile == nullptr) return false;
  const bool rgb_space = cmsGetColorSpace(profile) == cmsSigRgbData;
  cmsCloseProfile(profile);
  return rgb_space;
}

// 96 × 64 × 3 = 18,432 bytes of noise, so any change of a single byte on the way through would
// show in the comparison.
TEST_F(LoadPhoto, WithoutProfileThePixelsStayExactly) {
  // Large enough that the file is read through several buffer fills.
  const fx::Bytes pixels = noise(96 * 64 * 3);
  auto result = load(rgb_png(96, 64, pixels));
  ASSERT_TRUE(result.has_value());
  const LoadedPhoto& photo = **result;
  // With no profile the photo is marked as assumed sRGB, still carries an RGB profile to report,
  // and has no blur thumbnail after loading.
  EXPECT_TRUE(photo.assumed_srgb);
  EXPECT_EQ(photo.raster->data, pixels);
  EXPECT_TRUE(is_rgb_profile(photo.icc_profile));
  EXPECT_EQ(photo.blur_thumbnail.get(), nullptr);
}

// A wide-gamut profile must change the pixels, and to exactly what the fixture's reference
// conversion gives; the same profile in a JPEG must also be used rather than assumed away.
TEST_F(LoadPhoto, ConvertsAnEmbeddedRgbProfileToSrgb) {
  const fx::Bytes profile = fx::wide_rgb_profile();
  const fx::Bytes pixels = {200, 100, 50, 20, 220, 40, 128, 128, 128, 0, 0, 255};
  auto result = load(rgb_png(4, 1, pixels, {fx::iccp_chunk(profile)}));
  ASSERT_TRUE(result.has_value()) << fmt_engine_error(result.error());
  EXPECT_FALSE((*result)->assumed_srgb);
  EXPECT_NE((*result)->raster->data, pixels);
  EXPECT_EQ((*result)->raster->data, fx::converted_in_one_call(pixels, profile));
  EXPECT_TRUE(is_rgb_profile((*result)->icc_profile));

  auto jpeg = load(fx::jpeg_with_icc(profile), "photo.jpg");
  ASSERT_TRUE(jpeg.has_value()) << fmt_engine_error(jpeg.error());
  EXPECT_FALSE((*jpeg)->assumed_srgb);
}

// A grey JPEG without a profile loads as equal RGB levels near 90; with a grey profile the same
// pixels are refused, since only RGB profiles are accepted.
TEST_F(LoadPhoto, GreyJpegLoadsWithoutProfileAndFailsWithGreyProfile) {
  const fx::Bytes pixels(8 * 8, 90);
  auto plain = load(fx::jpeg(8, 8, 1, pixels), "grey.jpg");
  ASSERT_TRUE(plain.has_value()) << fmt_engine_error(plain.error());
  EXPECT_TRUE((*plain)->assumed_srgb);
  for (std::uint8_t value : greys(*(*plain)->raster)) EXPECT_NEAR(value, 90, 2);

  // No Exif block, then the grey profile.
  auto profiled = load(fx::jpeg(8, 8, 1, pixels, std::nullopt, fx::grey_profile()), "grey.jpg");
  expect_error(profiled, ErrorKind::BadColorProfile, "grey profile");
  if (!profiled) {
    EXPECT_EQ(fmt_engine_error(profiled.error()), "照片的颜色配置无效或不是 RGB，请先转换为 sRGB");
  }
}

// Three flat blocks of 16 x 16 (YCCK subsamples its colour in blocks of that
// size), given as ink amounts C, M, Y, K, and the RGB each one gives.
const struct {
  // Inks as amounts from 0 to 255, each block's expected RGB beside it.
  std::uint8_t inks[4];
  // Block 0 traced: cyan 200 with black 30 gives 55 · 225 / 255 ≈ 48.5, so 49; magenta 50 gives
  // 205 · 225 / 255 ≈ 180.9, so 181; yellow 0 gives 225. Block 2: 235 · 55 / 255 ≈ 50.7, so 51.
  std::uint8_t rgb[3];
} ink_blocks[] = {
    {{200, 50, 0, 30}, {49, 181, 225}},  // (255 − ink) · (255 − 30) / 255
    {{0, 180, 220, 0}, {255, 75, 35}},
    {{20, 20, 20, 200}, {51, 51, 51}},
};

// Three 16-pixel-wide blocks across a 48 × 16 image, four bytes per pixel; inverted stores 255 −
// ink, as the Adobe-marked case expects.
fx::JpegImage four_component_jpeg(bool inverted) {
  fx::JpegImage image;
  image.width = 48;
  image.height = 16;
  image.components = 4;
  image.quality = 100;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // x / 16 picks the block: columns 0 to 15 use block 0, 16 to 31 block 1, 32 to 47 block 2.
      for (std::uint8_t ink : ink_blocks[x / 16].inks) image.pixels.push_back(inverted ? 255 - ink : ink);
    }
  }
  return image;
}

// Plain CMYK, Adobe-marked CMYK, YCCK and progressive YCCK must all reach the same RGB, and all
// count as assumed sRGB.
TEST_F(LoadPhoto, CmykAndYcckJpegsTurnFromInksIntoRgb) {
  fx::JpegImage adobe = four_component_jpeg(true);
  fx::JpegImage plain = four_component_jpeg(false);
  plain.adobe_marker = false;
  fx::JpegImage ycck = adobe;
  ycck.ycck = true;
  fx::JpegImage progressive_ycck = ycck;
  progressive_ycck.progressive = true;
  const struct {
    std::string label;
    fx::JpegImage image;
  } cases[] = {
      {"cmyk with Adobe's marker, stored as 255 - ink", adobe},
      {"cmyk without it, stored as the ink", plain},
      {"ycck", ycck},
      {"progressive ycck", progressive_ycck},
  };
  for (const auto& c : cases) {
    auto result = load(fx::make_jpeg(c.image), "cmyk.jpg");
    ASSERT_TRUE(result.has_value()) << c.label << ": " << fmt_engine_error(result.error());
    const LoadedPhoto& photo = **result;
    EXPECT_TRUE(photo.assumed_srgb) << c.label;
    ASSERT_EQ(photo.raster->width, 48u) << c.label;
    ASSERT_EQ(photo.raster->height, 16u) << c.label;
    for (std::uint32_t block = 0; block < 3; ++block) {
      // Sampled at each block's centre, 8 pixels from its edges, where the subsampled colour is
      // flat.
      const std::uint8_t* pixel = photo.raster->at(block * 16 + 8, 8);
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(pixel[i], ink_blocks[block].rgb[i], 2) << c.label << ", block " << block << ", channel " << i;
      }
    }
  }
}

// A CMYK profile is refused for both CMYK and YCCK storage, since the loader accepts only RGB
// profiles.
TEST_F(LoadPhoto, CmykJpegWithItsCmykProfileIsRefused) {
  for (bool ycck : {false, true}) {
    fx::JpegImage image = four_component_jpeg(true);
    image.ycck = ycck;
    image.icc = fx::cmyk_profile();
    auto result = load(fx::make_jpeg(image), "cmyk.jpg");
    expect_error(result, ErrorKind::BadColorProfile, ycck ? "ycck" : "cmyk");
    if (!result) {
      EXPECT_EQ(fmt_engine_error(result.error()), "照片的颜色配置无效或不是 RGB，请先转换为 sRGB");
    }
  }
}

// The two long texts are Little CMS's messages, passed through after the engine's own prefix.
TEST_F(LoadPhoto, BrokenProfilesAnswerTheirErrors) {
  const std::string empty = "颜色转换失败：Requested data is empty or does not exist.";
  const std::string unreadable =
      "颜色转换失败：Could not create the object.\nThe reason is not known, but it's usually caused by wrong input "
      "parameters.";
  fx::PngChunk bad_zlib = fx::iccp_chunk(fx::wide_rgb_profile());
  // Halving the iCCP chunk cuts its compressed profile, so inflating it fails; that case expects
  // only an Image error with some detail.
  bad_zlib.data.resize(bad_zlib.data.size() / 2);
  fx::Bytes bogus_icc_sequence = fx::jpeg_with_icc(fx::wide_rgb_profile());
  // Past the marker and its length (4 bytes) and "ICC_PROFILE\0" (12 bytes) lies the sequence
  // number; 3 with a count of 1 breaks the chain.
  bogus_icc_sequence[fx::jpeg_marker(bogus_icc_sequence, 0xe2) + 4 + 12] = 3;  // marker 3 of 1

  const struct {
    std::string label;
    fx::Bytes bytes;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"grey profile on an rgb png", rgb_png(1, 1, {}, {fx::iccp_chunk(fx::grey_profile())}),
       ErrorKind::BadColorProfile, "照片的颜色配置无效或不是 RGB，请先转换为 sRGB"},
      {"png profile of zero bytes", rgb_png(1, 1, {}, {fx::iccp_chunk({})}), ErrorKind::ColorConversion, empty},
      {"jpeg profile of zero bytes", fx::jpeg_with_icc({}), ErrorKind::ColorConversion, empty},
      {"garbage png profile", rgb_png(1, 1, {}, {fx::iccp_chunk(noise(300))}), ErrorKind::ColorConversion,
       unreadable},
      {"garbage jpeg profile", fx::jpeg_with_icc(noise(300)), ErrorKind::ColorConversion, unreadable},
      {"damaged compressed png profile", rgb_png(1, 1, {}, {bad_zlib}), ErrorKind::Image, ""},
      {"jpeg profile markers out of sequence", bogus_icc_sequence, ErrorKind::Image,
       "图像处理失败：Corrupt JPEG data: bad ICC marker"},
  };
  for (const auto& c : cases) {
    auto result = load(c.bytes);
    expect_error(result, c.kind, c.label);
    // Cases with a fixed message must match it exactly; those without must still give a non-empty
    // detail.
    if (!result && !c.message.empty()) {
      EXPECT_EQ(fmt_engine_error(result.error()), c.message) << c.label;
    }
    if (!result && c.message.empty()) {
      EXPECT_FALSE(result.error().detail.empty()) << c.label;
    }
  }
}

// A profile's APP2 segments may come in any order, but their numbers must run
// from 1 to the count that each of them gives, each number once.
TEST_F(LoadPhoto, IccChainsAreJoinedByNumberAndABrokenOneFailsWithLibjpegsText) {
  // The profile in three parts, the last one taking whatever remains after two thirds.
  const fx::Bytes profile = fx::wide_rgb_profile();
  const std::size_t third = profile.size() / 3;
  const fx::Bytes parts[] = {fx::Bytes(profile.begin(), profile.begin() + third),
                             fx::Bytes(profile.begin() + third, profile.begin() + 2 * third),
                             fx::Bytes(profile.begin() + 2 * third, profile.end())};
  const fx::Bytes pixels = noise(8 * 8 * 3);
  const fx::Bytes plain = fx::jpeg(8, 8, 3, pixels);
  // The same pixels with the profile in one piece, as the result every working chain has to
  // reproduce.
  auto reference = load(fx::jpeg(8, 8, 3, pixels, std::nullopt, profile), "reference.jpg");
  ASSERT_TRUE(reference.has_value()) << fmt_engine_error(reference.error());
  ASSERT_FALSE((*reference)->assumed_srgb);

  // 254 empty segments, then segment 255 carrying the whole profile: 255 is the largest count a
  // one-byte field can give.
  std::vector<fx::Bytes> all_255(255);
  for (std::uint8_t number = 1; number <= 254; ++number) all_255[number - 1] = fx::icc_segment(number, 255, {});
  all_255[254] = fx::icc_segment(255, 255, profile);
  // A 256th segment numbered 1 again, so one number occurs twice in a chain that already uses
  // every number.
  std::vector<fx::Bytes> chain_of_256 = all_255;
  chain_of_256.push_back(fx::icc_segment(1, 255, {}));

  const std::string bad_marker = "图像处理失败：Corrupt JPEG data: bad ICC marker";
  const fx::Bytes hundred(100, 7), fifty(50, 7);
  const struct {
    std::string label;
    std::vector<fx::Bytes> segments;
    std::string error;  // none: loads as the reference
  } cases[] = {
      {"three segments in order",
       {fx::icc_segment(1, 3, parts[0]), fx::icc_segment(2, 3, parts[1]), fx::icc_segment(3, 3, parts[2])}, ""},
      {"three segments out of order",
       {fx::icc_segment(3, 3, parts[2]), fx::icc_segment(1, 3, parts[0]), fx::icc_segment(2, 3, parts[1])}, ""},
      {"255 segments, most of them empty", all_255, ""},
      {"segment 1 of 2 alone", {fx::icc_segment(1, 2, hundred)}, bad_marker},
      {"a missing segment", {fx::icc_segment(1, 3, fifty), fx::icc_segment(3, 3, fifty)}, bad_marker},
      {"duplicate sequence numbers", {fx::icc_segment(1, 2, fifty), fx::icc_segment(1, 2, fifty)}, bad_marker},
      {"counts that differ", {fx::icc_segment(1, 2, fifty), fx::icc_segment(2, 3, fifty)}, bad_marker},
      {"sequence number 0", {fx::icc_segment(0, 1, fifty)}, bad_marker},
      {"count 0", {fx::icc_segment(1, 0, fifty)}, bad_marker},
      {"a number above the count", {fx::icc_segment(1, 1, fifty), fx::icc_segment(2, 1, fifty)}, bad_marker},
      {"256 segments", chain_of_256, bad_marker},
  };
  for (const auto& c : cases) {
    auto result = load(fx::jpeg_with_segments_at(plain, c.segments), "chain.jpg");
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.label << ": " << fmt_engine_error(result.error());
      // A joined chain must give exactly the pixels of the one-piece profile.
      EXPECT_TRUE((*result)->raster->data == (*reference)->raster->data) << c.label;
    } else {
      ASSERT_FALSE(result.has_value()) << c.label;
      EXPECT_EQ(fmt_engine_error(result.error()), c.error) << c.label;
    }
  }

  // A file that ends inside a chain fails for its end.
  const fx::Bytes cut = fx::jpeg_with_segments_at(fx::Bytes(plain.begin(), plain.begin() + 2),
                                                  {fx::icc_segment(1, 2, hundred)});
  auto result = load(cut, "cut.jpg");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt_engine_error(result.error()), "图像处理失败：Premature end of JPEG file");
}

// Warnings that libjpeg gives about a file's headers leave its pixels as
// they are, so the file loads; each is named here by what provokes it.
TEST_F(LoadPhoto, JpegHeaderWarningsPass) {
  const fx::Bytes pixels = noise(16 * 16 * 3);
  const fx::Bytes plain = fx::jpeg(16, 16, 3, pixels);
  auto reference = load(plain, "reference.jpg");
  ASSERT_TRUE(reference.has_value());

  // Three bytes put in just before the frame header's marker, where libjpeg expects the marker
  // itself.
  const std::size_t frame = fx::jpeg_marker(plain, 0xc0);
  const fx::Bytes extraneous = fx::jpeg_with_segments_at(plain, {{0x12, 0x34, 0x56}}, frame);
  fx::Bytes jfif_2 = plain;
  // The JFIF segment must follow the SOI directly for the offset below to land on its version.
  ASSERT_EQ(fx::jpeg_marker(jfif_2, 0xe0), 2u);
  // 2 skips the SOI, 4 the marker and length, 5 the "JFIF\0", reaching the major version byte.
  jfif_2[2 + 4 + 5] = 2;  // major version, after "JFIF\0"
  // Without JFIF's segment, Adobe's decides the colours; transform 7 is none it knows.
  const std::size_t jfif_end = 2 + 2 + (std::size_t{plain[4]} << 8 | plain[5]);
  // The SOI, then an Adobe segment in place of the JFIF one, then the rest of the file after JFIF.
  fx::Bytes adobe_7(plain.begin(), plain.begin() + 2);
  fx::append(adobe_7, fx::jpeg_segment(0xee, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 7}));
  adobe_7.insert(adobe_7.end(), plain.begin() + static_cast<std::ptrdiff_t>(jfif_end), plain.end());
  fx::Bytes not_sequential = plain;
  not_sequential[fx::jpeg_scan_start(plain) - 1] = 0x01;  // successive approximation in a baseline scan

  const struct {
    std::string label;
    fx::Bytes bytes;
  } cases[] = {
      {"extraneous bytes before a marker", extraneous},
      {"JFIF version 2", jfif_2},
      {"an unknown Adobe transform", adobe_7},
      {"progressive parameters in a sequential scan", not_sequential},
  };
  for (const auto& c : cases) {
    auto result = load(c.bytes, "warned.jpg");
    ASSERT_TRUE(result.has_value()) << c.label << ": " << fmt_engine_error(result.error());
    // Each warning must leave the pixels exactly as in the unaltered file.
    EXPECT_TRUE((*result)->raster->data == (*reference)->raster->data) << c.label;
  }
}

// Alpha 0 turns white, alpha 255 keeps the colour, and black at alpha 128 on white gives 187, not
// 128: a white share of 127/255 in linear light is encoded as sRGB 187; alpha 64 gives 224 and 192
// gives 136 the same way.
TEST_F(LoadPhoto, CompositesTransparencyOntoWhiteInLinearLight) {
  const fx::Bytes pixels = {0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 64, 0, 0, 0, 192, 10, 200, 30, 255, 10, 200, 30, 128};
  auto result = load(fx::png(6, 1, rgba, pixels));
  ASSERT_TRUE(result.has_value());
  // The partly covered colour is checked against the table's rows, indexed as alpha · 256 +
  // channel value.
  EXPECT_EQ((*result)->raster->data, (fx::Bytes{255, 255, 255, 187, 187, 187, 224, 224, 224, 136, 136, 136, 10, 200,
                                                30, white_blend_table()[128 * 256 + 10],
                                                white_blend_table()[128 * 256 + 200],
                                                white_blend_table()[128 * 256 + 30]}));

  // Grey with alpha follows the same table: 0 at alpha 128 gives 187, while 77 at full alpha stays
  // 77.
  auto grey_with_alpha = load(fx::png(2, 1, grey_alpha, {0, 128, 77, 255}));
  ASSERT_TRUE(grey_with_alpha.has_value());
  EXPECT_EQ(greys(*(*grey_with_alpha)->raster), (std::vector<std::uint8_t>{187, 77}));
}

// The alpha is turned with the pixels: after orientation 6 the transparent black, now on top, is
// white and the red stays red.
TEST_F(LoadPhoto, TransparencyFollowsTheOrientation) {
  // Stored 2 x 1: transparent black, then opaque red; turned clockwise: 1 x 2.
  auto result = load(fx::png(2, 1, rgba, {0, 0, 0, 0, 255, 0, 0, 255}, {{"eXIf", fx::exif_tiff(6)}}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)->raster->width, 1u);
  EXPECT_EQ((*result)->raster->data, (fx::Bytes{255, 255, 255, 255, 0, 0}));
}

// One table for the whole process, the same address on each call; the row for alpha 255 returns
// each value as it is and the row for alpha 0 is all white.
TEST(WhiteBlendTable, OpaqueKeepsAndTransparentIsWhite) {
  const WhiteBlendTable& table = white_blend_table();
  EXPECT_EQ(&table, &white_blend_table());
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(table[255 * 256 + c], c);
    EXPECT_EQ(table[c], 255);
  }
  EXPECT_EQ(table[128 * 256], 187);
  EXPECT_EQ(table[64 * 256], 224);
  EXPECT_EQ(table[192 * 256], 136);
}

// flatten_on_white covers only as many pixels as both the raster and the alpha hold.
TEST(FlattenOnWhite, StopsWhereRasterOrAlphaEnds) {
  RgbRaster raster(2, 1, 0);
  // One alpha value for two pixels: only the first turns white, the second stays black.
  flatten_on_white(raster, std::vector<std::uint8_t>{0});
  EXPECT_EQ(raster.data, (Bytes{255, 255, 255, 0, 0, 0}));
  // Four alpha values for two pixels: the extra two are ignored, the first pixel stays white at
  // alpha 255 and the second turns white at alpha 0.
  flatten_on_white(raster, std::vector<std::uint8_t>{255, 0, 0, 0});
  EXPECT_EQ(raster.data, (Bytes{255, 255, 255, 255, 255, 255}));
}

// With no profile to_srgb leaves the pixels untouched and still reports an RGB profile, the same
// as a whole load without one.
TEST(ToSrgb, WithoutProfileLeavesPixelsAndAssumesSrgb) {
  RgbRaster raster(1, 1, 42);
  auto result = to_srgb(raster, std::nullopt);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->assumed_srgb);
  EXPECT_EQ(raster.data, (Bytes{42, 42, 42}));
  EXPECT_TRUE(is_rgb_profile(result->icc_profile));
}

TEST_F(LoadPhoto, DamagedFilesAreImageErrors) {
  const fx::Bytes png = rgb_png(64, 64, noise(64 * 64 * 3));
  fx::Bytes png_truncated(png.begin(), png.begin() + png.size() / 2);
  fx::PngImage image;
  image.width = image.height = 64;
  image.pixels = noise(64 * 64 * 3);
  image.iend = false;
  fx::Bytes png_without_iend = fx::make_png(image);
  image.iend = true;
  image.bad_idat_crc = true;
  fx::Bytes png_bad_idat_crc = fx::make_png(image);
  fx::Bytes png_bad_ancillary_crc = rgb_png(4, 4, {}, {{"tEXt", {'a', 0, 'b'}, true}});
  fx::Bytes png_signature_only = fx::png_signature_bytes();

  fx::Bytes pixels = noise(64 * 64 * 3);
  const fx::Bytes jpeg = fx::jpeg(64, 64, 3, pixels);
  const std::size_t scan = fx::jpeg_scan_start(jpeg);
  // Cut halfway between the start of the scan data and the end of the file.
  fx::Bytes jpeg_truncated(jpeg.begin(), jpeg.begin() + (scan + jpeg.size()) / 2);
  fx::Bytes jpeg_header_only(jpeg.begin(), jpeg.begin() + scan);
  // The end marker put back after the cut, so the scan ends early but the file looks complete.
  fx::Bytes jpeg_early_end = jpeg_truncated;
  jpeg_early_end.insert(jpeg_early_end.end(), {0xff, 0xd9});
  fx::JpegImage arithmetic;
  arithmetic.width = arithmetic.height = 64;
  arithmetic.pixels = pixels;
  arithmetic.arithmetic = true;
  const fx::Bytes arithmetic_jpeg = fx::make_jpeg(arithmetic);
  const std::size_t arithmetic_scan = fx::jpeg_scan_start(arithmetic_jpeg);
  fx::Bytes arithmetic_truncated(arithmetic_jpeg.begin(),
                                 arithmetic_jpeg.begin() + (arithmetic_scan + arithmetic_jpeg.size()) / 2);
  // SOI, then an APP0 whose length of 2 covers only itself, then 0x55 filler up to 200 bytes.
  fx::Bytes jpeg_garbage = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x02};
  jpeg_garbage.resize(200, 0x55);

  const struct {
    std::string label;
    fx::Bytes bytes;
  } cases[] = {
      {"png cut in its image data", png_truncated},
      {"png without IEND", png_without_iend},
      {"png with a wrong image-data CRC", png_bad_idat_crc},
      {"png with a wrong ancillary CRC", png_bad_ancillary_crc},
      {"png signature alone", png_signature_only},
      {"jpeg cut in its scan", jpeg_truncated},
      {"jpeg cut after its headers", jpeg_header_only},
      {"jpeg ending early", jpeg_early_end},
      {"arithmetic-coded jpeg cut in its scan", arithmetic_truncated},
      {"jpeg of garbage", jpeg_garbage},
  };
  for (const auto& c : cases) {
    auto result = load(c.bytes);
    expect_error(result, ErrorKind::Image, c.label);
    if (!result) {
      // Every damaged file fails as Image with a detail that says something.
      EXPECT_FALSE(result.error().detail.empty()) << c.label;
    }
  }
}

// A file that lacks only its end marker has every row's data, so it loads
// with the pixels of the whole file; cut any sooner, it fails.
TEST_F(LoadPhoto, JpegWithoutItsEndMarkerLoadsLikeTheWholeFile) {
  fx::JpegImage rgb;
  rgb.width = 45;
  rgb.height = 37;
  rgb.pixels = fx::photo_like_pixels(45, 37);
  fx::JpegImage grey = rgb;
  grey.components = 1;
  grey.pixels = noise(45 * 37);
  fx::JpegImage progressive = rgb;
  progressive.progressive = true;
  fx::JpegImage scan_per_component = rgb;
  for (int c = 0; c < 3; ++c) scan_per_component.scans.push_back({1, {c}, 0, 63, 0, 0});
  fx::JpegImage restarts = rgb;
  // A restart marker after each row, so the cut below can fall between restart intervals.
  restarts.restart_rows = 1;
  fx::JpegImage ycck = four_component_jpeg(true);
  ycck.ycck = true;
  fx::JpegImage exif = rgb;
  exif.exif_tiff = fx::exif_tiff(6);
  exif.icc = fx::wide_rgb_profile();
  const struct {
    std::string label;
    fx::JpegImage image;
  } cases[] = {
      {"baseline", rgb},
      {"grey", grey},
      {"progressive", progressive},
      {"one scan per component", scan_per_component},
      {"restart markers", restarts},
      {"ycck", ycck},
      {"orientation and profile", exif},
  };
  for (const auto& c : cases) {
    const fx::Bytes whole = fx::make_jpeg(c.image);
    // make_jpeg ends in the end marker, so dropping the last two bytes removes exactly that marker
    // and nothing of the scan.
    ASSERT_EQ(whole[whole.size() - 2], 0xff);
    ASSERT_EQ(whole[whole.size() - 1], 0xd9);
    auto expected = load(whole, "whole.jpg");
    auto without_end = load(fx::Bytes(whole.begin(), whole.end() - 2), "cut.jpg");
    ASSERT_TRUE(expected.has_value()) << c.label;
    ASSERT_TRUE(without_end.has_value()) << c.label << ": " << fmt_engine_error(without_end.error());
    // Without its end marker the file must give the same size and the same pixels as the whole
    // file.
    EXPECT_EQ((*without_end)->raster->width, (*expected)->raster->width) << c.label;
    EXPECT_TRUE((*without_end)->raster->data == (*expected)->raster->data) << c.label;

    // Cut anywhere before the last scan's data ends: inside the last scan,
    // between scans (one scan per component) or at its header.
    const std::size_t last_scan = fx::jpeg_last_scan(whole);
    // Cuts at the last scan's start, 20 bytes into it, halfway to the end and 4 bytes from the
    // end, which leaves the last 2 bytes of scan data out.
    for (std::size_t end : {last_scan, last_scan + 20, (last_scan + whole.size()) / 2, whole.size() - 4}) {
      auto cut = load(fx::Bytes(whole.begin(), whole.begin() + end), "cut.jpg");
      expect_error(cut, ErrorKind::Image, c.label + " cut at " + std::to_string(end));
      if (!cut) {
        EXPECT_EQ(fmt_engine_error(cut.error()), "图像处理失败：Premature end of JPEG file") << c.label;
      }
    }
  }
}

// The detail must be exactly this text, naming the 500-scan limit, rather than a failure from
// decoding so many scans.
TEST_F(LoadPhoto, ProgressiveJpegWithEndlessScansIsRefused) {
  auto result = load(fx::jpeg_with_505_scans(), "scans.jpg");
  expect_error(result, ErrorKind::Image, "505 scans");
  if (!result) {
    EXPECT_EQ(result.error().detail, "Progressive JPEG image has more than 500 scans");
  }
}

// Random damage may load or fail, but a failure must be one of the kinds listed, never Io or
// UnsupportedFormat, and the process must survive every case.
TEST_F(LoadPhoto, RandomlyDamagedFilesLoadOrFailCleanly) {
  const fx::Bytes png = rgb_png(24, 24, noise(24 * 24 * 3), {fx::iccp_chunk(fx::wide_rgb_profile()),
                                                             {"eXIf", fx::exif_tiff(6)}});
  const fx::Bytes jpeg = fx::jpeg(24, 24, 3, noise(24 * 24 * 3), fx::exif_tiff(8), fx::wide_rgb_profile());
  fx::JpegImage ycck;
  ycck.width = ycck.height = 24;
  ycck.components = 4;
  ycck.pixels = noise(24 * 24 * 4);
  ycck.ycck = ycck.progressive = true;
  // A fixed seed makes the same 300 damaged files every run; `random` here is this engine, not the
  // C library's function.
  std::mt19937 random(11);
  for (const fx::Bytes& original : {png, jpeg, fx::make_jpeg(ycck)}) {
    for (int round = 0; round < 100; ++round) {
      fx::Bytes damaged = original;
      // From 1 to 4 changed bytes, the count going round with the round number.
      const int flips = 1 + round % 4;
      for (int i = 0; i < flips; ++i) {
        // Keep the signature, so that the decoders see the damage.
        damaged[8 + random() % (damaged.size() - 8)] ^= static_cast<std::uint8_t>(1 + random() % 255);
      }
      // Every fifth round also cuts the file to a length of at least 8, keeping the signature.
      if (round % 5 == 0) damaged.resize(8 + random() % (damaged.size() - 8));
      auto result = load(damaged);
      if (!result) {
        const ErrorKind kind = result.error().kind;
        EXPECT_TRUE(kind == ErrorKind::Image || kind == ErrorKind::ColorConversion ||
                    kind == ErrorKind::BadColorProfile || kind == ErrorKind::UnsupportedDepth ||
                    kind == ErrorKind::TooLarge || kind == ErrorKind::AnimatedPng)
            << fmt_engine_error(result.error());
      }
    }
  }
}

}  // namespace
}  // namespace veltrano::engine
