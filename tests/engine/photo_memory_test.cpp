// A photo file costs memory for its pixels, not for what it declares or for
// what the decoder has no use for: a PNG of a few hundred bytes whose
// ancillary chunk claims a gigabyte must fail without that gigabyte ever
// being allocated, and a photo whose text or private chunks or APP segments
// would take gigabytes loads without them. Measured as the growth of the
// peak resident size in a child process of its own.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/fixtures.hpp"
#include "veltrano/engine/photo.hpp"

namespace veltrano::engine {
namespace {

using namespace fixtures;

long peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 2 × 2 PNG with the chunk `type` placed before the image data, whose
// length field says 1 GiB while only `data` follows.
Bytes png_with_overlong_chunk(const std::string& type, const Bytes& data) {
  Bytes chunk = png_chunk({type, data});
  chunk[0] = 0x40;  // the length's high byte: 0x40000000 + data.size()
  Bytes good = png(2, 2, png_color::rgb);
  Bytes out(good.begin(), good.begin() + 33);  // signature and IHDR
  append(out, chunk);
  out.insert(out.end(), good.begin() + 33, good.end());
  return out;
}

TEST(LoadPhotoMemoryDeathTest, AChunkDeclaringMoreThanTheFileHoldsCostsNoMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes xmp;
  append(xmp, std::string_view("XML:com.adobe.xmp\0\0\0\0\0", 22));
  append(xmp, "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  const struct {
    std::string type;
    Bytes data;
  } cases[] = {{"iTXt", xmp}, {"eXIf", exif_tiff(6)}, {"zTXt", {'C', 0, 0, 0x78, 0x9c}}};
  for (const auto& c : cases) {
    TempDir folder;
    const auto path = folder.write("claims.png", png_with_overlong_chunk(c.type, c.data));
    EXPECT_EXIT(
        {
          const long before = peak_resident_kib();
          const bool loaded = load_photo(path).has_value();
          const long grown_kib = peak_resident_kib() - before;
          std::_Exit(!loaded && grown_kib < 128 * 1024 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << c.type;
  }
}

// Whether loading `path` succeeds while the peak resident size grows by less
// than `limit_kib`; in a child process, so that the peak is this load's.
void expect_loads_within(const std::filesystem::path& path, long limit_kib, const std::string& label) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const long before = peak_resident_kib();
        const bool loaded = load_photo(path).has_value();
        const long grown_kib = peak_resident_kib() - before;
        std::_Exit(loaded && grown_kib < limit_kib ? 0 : 1);
      },
      testing::ExitedWithCode(0), "")
      << label;
}

// A decode may take 512 MiB; these texts would take more once inflated.
constexpr std::size_t text_chunks = 70;
constexpr std::size_t inflated_text_bytes = 7'900'000;

// A 640 × 427 PNG with `count` copies of `chunk` before its image data.
Bytes png_with_chunks(const Bytes& chunk, std::size_t count) {
  const Bytes good = png(640, 427, png_color::rgb);
  Bytes out(good.begin(), good.begin() + 33);  // signature and IHDR
  for (std::size_t i = 0; i < count; ++i) append(out, chunk);
  out.insert(out.end(), good.begin() + 33, good.end());
  return out;
}

TEST(LoadPhotoMemoryDeathTest, TextChunksThatInflateToGigabytesAreNeitherInflatedNorKept) {
  const Bytes compressed = zlib_compress(Bytes(inflated_text_bytes, 'a'));
  Bytes ztxt;
  append(ztxt, std::string_view("Comment\0\0", 9));  // keyword, compression method
  append(ztxt, compressed);
  Bytes itxt;
  // Keyword, compressed, method, no language, no translated keyword.
  append(itxt, std::string_view("XML:com.adobe.xmp\0\1\0\0\0", 22));
  append(itxt, compressed);
  const struct {
    std::string type;
    const Bytes& data;
  } cases[] = {{"zTXt", ztxt}, {"iTXt", itxt}};
  for (const auto& c : cases) {
    TempDir folder;
    const Bytes file = png_with_chunks(png_chunk({c.type, c.data}), text_chunks);
    ASSERT_LT(file.size(), 1'000'000u);
    expect_loads_within(folder.write("texts.png", file), 64 * 1024, c.type);
  }
}

// `good` with `count` APP segments of the largest size put in at `at`
// (just after SOI by default), written to `path` as it is made, since it is
// as large as what it holds.
const std::filesystem::path& jpeg_with_segments(const std::filesystem::path& path, std::uint8_t marker,
                                                std::string_view prefix, std::size_t count,
                                                const Bytes& good = jpeg(640, 427), std::size_t at = 2) {
  Bytes segment = {0xff, marker, 0xff, 0xff};
  append(segment, prefix);
  segment.resize(2 + 0xffff);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(at));
  for (std::size_t i = 0; i < count; ++i) {
    out.write(reinterpret_cast<const char*>(segment.data()), static_cast<std::streamsize>(segment.size()));
  }
  out.write(reinterpret_cast<const char*>(good.data()) + at, static_cast<std::streamsize>(good.size() - at));
  return path;
}

TEST(LoadPhotoMemoryDeathTest, AppSegmentsTheDecoderDoesNotUseAreNotKept) {
  // 100 MiB of segments that are neither Exif, XMP nor an ICC profile.
  const struct {
    std::uint8_t marker;
    std::string_view prefix;
  } cases[] = {{0xe1, "Vendor"}, {0xe2, std::string_view("FPXR\0", 5)}};
  for (const auto& c : cases) {
    TempDir folder;
    expect_loads_within(jpeg_with_segments(folder.path() / "segments.jpg", c.marker, c.prefix, 1600), 32 * 1024,
                        "APP" + std::to_string(c.marker - 0xe0));
  }
}

// Once the header is read, what the decoder uses of the APP segments is
// known: those between the scans of a progressive file, or before the end of
// any file, are skipped, and the profile stays the header's.
TEST(LoadPhotoMemoryDeathTest, AppSegmentsAfterTheHeaderAreSkipped) {
  JpegImage image;
  image.width = 640;
  image.height = 427;
  image.pixels = photo_like_pixels(640, 427);
  image.icc = wide_rgb_profile();
  image.progressive = true;
  const Bytes progressive = make_jpeg(image);
  image.progressive = false;
  const Bytes baseline = make_jpeg(image);
  // 300 segments of 64 KiB, each claiming to be segment 1 of 2 of a profile.
  const std::string_view chain_start("ICC_PROFILE\0\1\2", 14);
  const struct {
    std::string label;
    const Bytes& jpeg;
    std::size_t at;
  } cases[] = {
      {"between the scans of a progressive file", progressive, jpeg_after_first_scan(progressive)},
      {"before the end of a baseline file", baseline, baseline.size() - 2},
  };
  TempDir folder;
  std::vector<std::filesystem::path> paths;
  for (const auto& c : cases) {
    paths.push_back(folder.path() / (std::to_string(paths.size()) + ".jpg"));
    expect_loads_within(jpeg_with_segments(paths.back(), 0xe2, chain_start, 300, c.jpeg, c.at), 10 * 1024, c.label);
  }
  // Only after every child: a load here raises this process's peak, which
  // each child, running this test again up to its own case, would start from.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto with_segments = load_photo(paths[i]);
    auto without = load_photo(folder.write("plain.jpg", cases[i].jpeg));
    ASSERT_TRUE(with_segments.has_value() && without.has_value()) << cases[i].label;
    EXPECT_FALSE((*with_segments)->assumed_srgb) << cases[i].label;
    EXPECT_TRUE((*with_segments)->raster->data == (*without)->raster->data) << cases[i].label;
  }
}

// A PNG chunk of `size` zero bytes, the zeros left as a hole in the file.
void write_zero_chunk(std::ofstream& out, const std::string& type, std::uint32_t size) {
  Bytes header;
  put_u32be(header, size);
  append(header, type);
  out.write(reinterpret_cast<const char*>(header.data()), 8);
  static const Bytes zeros(65536, 0);
  uLong crc = crc32(0, header.data() + 4, 4);
  for (std::uint32_t done = 0; done < size;) {
    const std::uint32_t n = std::min<std::uint32_t>(size - done, static_cast<std::uint32_t>(zeros.size()));
    crc = crc32(crc, zeros.data(), n);
    done += n;
  }
  out.seekp(size, std::ios::cur);
  Bytes trailer;
  put_u32be(trailer, static_cast<std::uint32_t>(crc));
  out.write(reinterpret_cast<const char*>(trailer.data()), 4);
}

TEST(LoadPhotoMemoryDeathTest, PrivateChunksAreNotKept) {
  // 316 MB of chunks before the image data; libpng would keep such chunks.
  for (const std::string type : {"prVt", "prVT"}) {
    TempDir folder;
    const Bytes good = png(64, 48, png_color::rgb);
    const std::filesystem::path path = folder.path() / "chunks.png";
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(good.data()), 33);  // signature and IHDR
      for (int i = 0; i < 40; ++i) write_zero_chunk(out, type, 7'900'000);
      out.write(reinterpret_cast<const char*>(good.data()) + 33, static_cast<std::streamsize>(good.size() - 33));
    }
    expect_loads_within(path, 32 * 1024, type);
  }
}

}  // namespace
}  // namespace veltrano::engine
