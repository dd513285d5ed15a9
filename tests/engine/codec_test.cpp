// The shared PNG wrappers: RGBA decoding of every 8-bit colour type and of
// 16-bit files, libpng's failures as text, and the encoder's round trip and
// sink failures. The engine's decoders: rows reported as they are finished,
// a discarding decode that fails exactly where a full one fails, and the PNG
// chunks the decoder skips or refuses.
#include "veltrano/engine/codec.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cerrno>
#include <memory>
#include <random>

#include "engine/fixtures.hpp"
#include "image_io.hpp"

namespace veltrano::engine {
namespace {

namespace fx = veltrano::fixtures;
using namespace fx::png_color;

TEST(DecodePngRgba, ExpandsEveryColourTypeToRgba) {
  // Two palette entries, red then blue; the tRNS chunk gives index 0 alpha 255 and index 1 alpha
  // 0.
  fx::Bytes palette_entries = {255, 0, 0, 0, 0, 255};
  // Each case pairs a fixture PNG with the RGBA bytes it must decode to. In the palette case, at
  // bit depth 1 the byte 0x40 holds indices 0 and 1, so the pixels come out as opaque red and then
  // fully transparent blue. In the 16-bit case, 0x1234, 0x5678 and 0x9abc keep only their high
  // bytes 0x12, 0x56 and 0x9a.
  const struct {
    std::string label;
    fx::Bytes png;
    Bytes rgba;
  } cases[] = {
      {"grey", fx::png(2, 1, grey, {7, 200}), {7, 7, 7, 255, 200, 200, 200, 255}},
      {"grey and alpha", fx::png(1, 1, grey_alpha, {9, 50}), {9, 9, 9, 50}},
      {"rgb", fx::png(1, 1, rgb, {1, 2, 3}), {1, 2, 3, 255}},
      {"rgba", fx::png(1, 1, rgba, {1, 2, 3, 4}), {1, 2, 3, 4}},
      {"16-bit rgb, high bytes kept", fx::png(1, 1, rgb, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, {}, 16),
       {0x12, 0x56, 0x9a, 255}},
      {"palette with transparency",
       fx::png(2, 1, palette, {0x40}, {{"PLTE", palette_entries}, {"tRNS", {255, 0}}}, 1),
       {255, 0, 0, 255, 0, 0, 255, 0}},
  };
  // The label travels with every assertion, and an ASSERT stops the test at the first case that
  // fails to decode.
  for (const auto& c : cases) {
    auto decoded = decode_png_rgba(c.png);
    ASSERT_TRUE(decoded.has_value()) << c.label << ": " << decoded.error();
    EXPECT_EQ(decoded->data, c.rgba) << c.label;
  }
}

// Only the truncation's message being non-empty is checked, since its wording depends on where
// libpng stops. The width limit's message is compared word for word.
TEST(DecodePngRgba, FailsWithLibpngsText) {
  fx::Bytes png = fx::png(4, 4, rgb);
  // Dropping the last 20 bytes cuts into the file's closing chunks, so libpng fails partway
  // through the read.
  png.resize(png.size() - 20);
  auto truncated = decode_png_rgba(png);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_FALSE(truncated.error().empty());

  // The second argument is a pair of limits; a 30-pixel width against a limit of 20 makes libpng
  // refuse the IHDR.
  auto too_wide = decode_png_rgba(fx::png(30, 1, rgb), {20, 20});
  ASSERT_FALSE(too_wide.has_value());
  EXPECT_EQ(too_wide.error(), "Image width exceeds user limit in IHDR");
}

TEST(EncodePng, RoundTripsRgbAndRgba) {
  const Bytes rgba_pixels = {1, 2, 3, 4, 250, 251, 252, 253};
  // The last argument is the channel count: 2 × 1 pixels of 4 channels here.
  auto rgba_png = encode_png_memory(rgba_pixels.data(), 2, 1, 4);
  ASSERT_TRUE(rgba_png.has_value());
  EXPECT_EQ(decode_png_rgba(*rgba_png)->data, rgba_pixels);

  const Bytes rgb_pixels = {9, 8, 7, 6, 5, 4};
  // One pixel wide and two rows high: 9, 8, 7 is the first row and 6, 5, 4 the second.
  auto rgb_png = encode_png_memory(rgb_pixels.data(), 1, 2, 3);
  ASSERT_TRUE(rgb_png.has_value());
  // Decoding always widens to RGBA, so the RGB round trip gains an alpha of 255 on each pixel.
  EXPECT_EQ(decode_png_rgba(*rgb_png)->data, (Bytes{9, 8, 7, 255, 6, 5, 4, 255}));
  std::vector<std::string> types;
  // The encoder writes exactly IHDR, one IDAT and IEND, with no ancillary chunks.
  for (const auto& chunk : fx::png_chunks(*rgb_png)) types.push_back(chunk.type);
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

// The sink returns an errno value; ENOSPC must come back as the system's own text for that code.
TEST(EncodePng, SinkFailureIsTheSystemsText) {
  const Bytes pixels(3 * 4, 0);
  const ByteSink full = [](const std::uint8_t*, std::size_t) { return ENOSPC; };
  auto written = encode_png(pixels.data(), 2, 2, 3, {}, full);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "No space left on device");
  // A two-channel encode through the same sink must fail as well; the 12-byte buffer is large
  // enough for it.
  EXPECT_FALSE(encode_png(pixels.data(), 2, 2, 2, {}, full).has_value());
}

// ---- the engine's decoders ----

fx::Bytes noise(std::size_t size, unsigned seed) {
  // A fixed seed keeps every case reproducible. Each byte is the low byte of one generator output.
  std::mt19937 random(seed);
  fx::Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

// An Adam7-interlaced RGB PNG, written by libpng.
fx::Bytes interlaced_png(std::uint32_t width, std::uint32_t height, const fx::Bytes& pixels) {
  fx::Bytes out;
  // The write callback appends each block that libpng hands over to `out`, which is reached
  // through the I/O pointer. No flush function is given.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto* bytes = static_cast<fx::Bytes*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + size);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  std::vector<png_bytep> rows(height);
  // The rows point into `pixels`, with a stride of width × 3. The const_cast is needed only
  // because libpng's API takes non-const rows. png_write_image writes the Adam7 passes itself from
  // these full rows.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(pixels.data()) + y * width * 3;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Result<std::unique_ptr<ImageDecoder>> open_decoder(MemorySource& source, const fx::Bytes& bytes) {
  // The bytes are used only to sniff the format. Anything that is not a PNG goes to the JPEG
  // decoder.
  return guess_format(bytes) == ImageFormat::Png ? open_png_decoder(source, {}) : open_jpeg_decoder(source, {});
}

struct DecoderCase {
  std::string label;
  fx::Bytes bytes;
  // Whether a full decode of `bytes` is expected to succeed.
  bool sound;
};

std::vector<DecoderCase> decoder_cases() {
  // 61 × 37 gives odd sizes that divide neither into JPEG blocks nor into Adam7 passes evenly. The
  // grey and CMYK cases draw their noise from their own seeds.
  const fx::Bytes pixels = noise(61 * 37 * 3, 2);
  const fx::Bytes png = fx::png(61, 37, rgb, pixels);
  const fx::Bytes interlaced = interlaced_png(61, 37, pixels);
  const fx::Bytes jpeg = fx::jpeg(61, 37, 3, pixels);
  const fx::Bytes grey_jpeg = fx::jpeg(61, 37, 1, noise(61 * 37, 3));
  fx::PngImage bad_crc;
  bad_crc.width = 61;
  bad_crc.height = 37;
  bad_crc.pixels = pixels;
  bad_crc.bad_idat_crc = true;
  // `no_end` starts as a copy of `bad_crc`. It restores the correct CRC and drops IEND, so the
  // missing IEND is its only fault.
  fx::PngImage no_end = bad_crc;
  no_end.bad_idat_crc = false;
  no_end.iend = false;
  const std::size_t scan = fx::jpeg_scan_start(jpeg);
  fx::Bytes jpeg_damaged = jpeg;
  // Sets 40 bytes of entropy data, from 40 to 79 bytes past the scan start, to 0xff. This assumes
  // the scan is longer than 80 bytes.
  for (std::size_t i = scan + 40; i < scan + 80; ++i) jpeg_damaged[i] = 0xff;
  // Drops the two-byte end-of-image marker.
  auto without_end = [](const fx::Bytes& bytes) { return fx::Bytes(bytes.begin(), bytes.end() - 2); };
  fx::JpegImage image;
  image.width = 61;
  image.height = 37;
  image.pixels = pixels;
  image.progressive = true;
  // One `image` is reused, with its flags switched between calls. Each make_jpeg sees the flags as
  // they stand at that call: progressive, then arithmetic, then four components with fresh
  // four-channel noise, then YCCK on top of those four components.
  const fx::Bytes progressive = fx::make_jpeg(image);
  image.progressive = false;
  image.arithmetic = true;
  const fx::Bytes arithmetic = fx::make_jpeg(image);
  image.arithmetic = false;
  image.components = 4;
  image.pixels = noise(61 * 37 * 4, 4);
  const fx::Bytes cmyk = fx::make_jpeg(image);
  image.ycck = true;
  const fx::Bytes ycck = fx::make_jpeg(image);
  return {
      {"png", png, true},
      {"png cut in its image data", fx::Bytes(png.begin(), png.begin() + png.size() / 2), false},
      {"png with a wrong image-data CRC", fx::make_png(bad_crc), false},
      {"png without IEND", fx::make_png(no_end), false},
      {"interlaced png", interlaced, true},
      {"interlaced png cut short", fx::Bytes(interlaced.begin(), interlaced.end() - 40), false},
      {"jpeg", jpeg, true},
      {"grey jpeg", grey_jpeg, true},
      {"jpeg cut in its scan", fx::Bytes(jpeg.begin(), jpeg.begin() + (scan + jpeg.size()) / 2), false},
      {"jpeg with damaged entropy data", jpeg_damaged, false},
      {"jpeg without its end marker", without_end(jpeg), true},
      {"progressive jpeg without its end marker", without_end(progressive), true},
      {"progressive jpeg cut between scans",
       fx::Bytes(progressive.begin(), progressive.begin() + fx::jpeg_last_scan(progressive)), false},
      // Arithmetic coding pads a cut segment with zeros and says nothing.
      {"arithmetic-coded jpeg", arithmetic, true},
      {"arithmetic-coded jpeg without its end marker", without_end(arithmetic), false},
      {"cmyk jpeg", cmyk, true},
      {"ycck jpeg", ycck, true},
      {"ycck jpeg cut in its scan", fx::Bytes(ycck.begin(), ycck.begin() + ycck.size() * 3 / 4), false},
  };
}

// For every case, a full decode and a discarding decode must agree on success, and when both fail
// they must report the same error. Each decoder reads from its own source.
TEST(ImageDecoder, DiscardingFailsExactlyWhereDecodingFails) {
  for (const DecoderCase& c : decoder_cases()) {
    MemorySource full_source(c.bytes), discarding_source(c.bytes);
    auto full = open_decoder(full_source, c.bytes);
    auto discarding = open_decoder(discarding_source, c.bytes);
    ASSERT_TRUE(full.has_value() && discarding.has_value()) << c.label;
    auto decoded = (*full)->decode();
    auto checked = (*discarding)->decode_discarding();
    EXPECT_EQ(decoded.has_value(), c.sound) << c.label;
    EXPECT_EQ(checked.has_value(), c.sound) << c.label;
    // The errors are compared only when both decodes fail. A mismatch in success alone is already
    // reported by the two checks above.
    if (!decoded && !checked) {
      EXPECT_EQ(decoded.error(), checked.error()) << c.label;
    }
  }
}

// The callback receives each finished run of rows as (first, count). `next` checks that runs
// arrive contiguously from row 0. `seen` copies the rows at report time, so a row that is changed
// after being reported makes `seen` differ from the final data.
TEST(ImageDecoder, ReportsEveryRowOnceInOrderWhenFinished) {
  for (const DecoderCase& c : decoder_cases()) {
    MemorySource source(c.bytes);
    auto decoder = open_decoder(source, c.bytes);
    ASSERT_TRUE(decoder.has_value()) << c.label;
    DecodedImage image;
    std::uint32_t next = 0;
    Bytes seen;  // the rows as they were when reported
    auto decoded = (*decoder)->decode_into(image, [&](std::uint32_t first, std::uint32_t count) {
      EXPECT_EQ(first, next) << c.label;
      next = first + count;
      // The stride is read from `image` inside the callback, so the image must be sized before the
      // first report.
      const std::size_t stride = std::size_t{image.width} * image.channels;
      seen.insert(seen.end(), image.data.begin() + first * stride, image.data.begin() + next * stride);
    });
    // Failed decodes still check the order of the rows they reported, but not that they covered
    // the whole image.
    if (!decoded) continue;
    EXPECT_EQ(next, image.height) << c.label;
    EXPECT_TRUE(seen == image.data) << c.label;
  }
}

// Ancillary chunks the decoder does not read are skipped, not held, so they
// take nothing of the decode's memory limit: here 1 MiB, which the pixels
// (384 KiB) and ten private chunks of 100 KB would pass if the chunks were
// kept. An unknown critical chunk cannot be skipped and fails.
TEST(PngDecoder, SkipsTheAncillaryChunksItDoesNotReadAndRefusesUnknownCriticalOnes) {
  const fx::Bytes pixels = noise(512 * 256 * 3, 5);
  auto with = [&](const std::vector<fx::PngChunk>& chunks) { return fx::png(512, 256, rgb, pixels, chunks); };
  // Builds `count` identical copies of one chunk.
  auto copies = [](const fx::PngChunk& chunk, std::size_t count) { return std::vector<fx::PngChunk>(count, chunk); };
  const fx::Bytes private_data(100'000, 9);
  fx::Bytes pcal = {'c', 'a', 'l', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 'm', 0, '1'};
  // Padded with '1' bytes to 100,000, so that a chunk type libpng itself knows is as large as the
  // private ones.
  pcal.resize(100'000, '1');
  const std::vector<fx::PngChunk> libpngs_own = {
      {"gAMA", {0, 0, 0xb1, 0x8f}}, {"cHRM", fx::Bytes(32, 0)}, {"sRGB", {0}}, {"sBIT", {8, 8, 8}},
      {"bKGD", fx::Bytes(6, 0)}, {"pHYs", fx::Bytes(9, 0)}, {"oFFs", fx::Bytes(9, 0)}, {"pCAL", pcal},
      {"sCAL", {1, '1', 0, '1'}}, {"tIME", {0x07, 0xe0, 1, 1, 0, 0, 0}},
      {"sPLT", {'p', 0, 8, 0, 0, 0, 0, 0, 0}}};
  // The third argument marks this chunk as written with a wrong CRC.
  fx::PngChunk bad_crc("prVt", private_data, true);

  const struct {
    std::string label;
    fx::Bytes png;
    std::string error;  // none: decodes to `pixels`
  } cases[] = {
      {"private chunks, safe to copy", with(copies({"prVt", private_data}, 10)), ""},
      {"private chunks, not safe to copy", with(copies({"prVT", private_data}, 10)), ""},
      {"libpng's own chunks that the decoder does not read", with(libpngs_own), ""},
      {"a private chunk with a wrong CRC", with({bad_crc}), "图像处理失败：prVt: CRC error"},
      {"an unknown critical chunk", with({{"CRIT", {1, 2, 3}}}), "图像处理失败：CRIT: unhandled critical chunk"},
  };
  for (const auto& c : cases) {
    MemorySource source(c.png);
    // Width and height limits of 20,000 each, and a memory limit of 1 << 20 = 1,048,576 bytes. The
    // pixels take 393,216 of these, and the ten chunks together would add 1,000,000 more if they
    // were kept.
    auto decoder = open_png_decoder(source, {20000, 20000, 1 << 20});
    // A failure at open is folded into the same Result, so a chunk refused while opening is
    // checked just like one refused while decoding.
    Result<DecodedImage> image = decoder ? (*decoder)->decode() : std::unexpected(decoder.error());
    if (c.error.empty()) {
      ASSERT_TRUE(image.has_value()) << c.label << ": " << fmt_engine_error(image.error());
      EXPECT_TRUE(image->data == pixels) << c.label;
    } else {
      ASSERT_FALSE(image.has_value()) << c.label;
      EXPECT_EQ(fmt_engine_error(image.error()), c.error) << c.label;
    }
  }
}

}  // namespace
}  // namespace veltrano::engine
