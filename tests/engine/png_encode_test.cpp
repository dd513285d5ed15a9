// The banded PNG encoder: what it writes decodes, with libpng made strict
// about every CRC and the zlib stream's Adler-32, and with ImageMagick, to
// exactly the pixels given, whatever the size against the band height.
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "engine/fixtures.hpp"
#include "image_io.hpp"
#include "veltrano/engine/codec.hpp"
#include "veltrano/engine/work.hpp"

// Memory as a system that has none left refuses it, on the pool's threads
// only and while `refuse_on_pool` is set. Defined in the test program, these
// come before the library's.
namespace {
std::atomic<bool> refuse_on_pool{false};

void* allocate(std::size_t size) {
  if (refuse_on_pool.load(std::memory_order_relaxed) && veltrano::engine::on_render_pool_thread()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
// Not inlined, where the compiler would take free() after new for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace veltrano::engine {
namespace {

namespace fx = veltrano::fixtures;

struct StrictDecode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = -1;
  Bytes pixels;
  std::optional<Bytes> icc;
  std::string problem;  // libpng's first error or warning, empty when none
};

struct Reader {
  const Bytes* png;
  std::size_t at = 0;
  std::string problem;
};

// Everything that may longjmp lives here.
bool read_strictly(png_structp png, png_infop info, StrictDecode& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_benign_errors(png, 0);
  png_set_option(png, PNG_IGNORE_ADLER32, 0);  // the option is a flag: 0 checks
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.color_type = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) != 8 || png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    png_error(png, "not 8-bit non-interlaced");
  }
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) != 0) {
    out.icc = Bytes(profile, profile + profile_size);
  }
  const std::size_t stride = png_get_rowbytes(png, info);
  out.pixels.resize(stride * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) png_read_row(png, out.pixels.data() + y * stride, nullptr);
  // The rest of the zlib stream, its Adler-32 and IEND.
  png_read_end(png, info);
  return true;
}

StrictDecode decode_strictly(const Bytes& bytes) {
  StrictDecode out;
  Reader reader{&bytes, 0, {}};
  auto problem = [](png_structp png, png_const_charp message) {
    auto* r = static_cast<Reader*>(png_get_error_ptr(png));
    if (r->problem.empty()) r->problem = message;
  };
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader,
                                           [](png_structp png, png_const_charp message) {
                                             auto* r = static_cast<Reader*>(png_get_error_ptr(png));
                                             if (r->problem.empty()) r->problem = message;
                                             png_longjmp(png, 1);
                                           },
                                           problem);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &reader, [](png_structp png, png_bytep data, png_size_t size) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->png->size() - r->at < size) png_error(png, "read past the end");
    std::copy_n(r->png->data() + r->at, size, data);
    r->at += size;
  });
  if (!read_strictly(png, info, out) && reader.problem.empty()) reader.problem = "failed";
  png_destroy_read_struct(&png, &info, nullptr);
  if (reader.problem.empty() && reader.at != bytes.size()) reader.problem = "bytes after IEND";
  out.problem = reader.problem;
  return out;
}

// A smooth left part (the predicting filters win there) and noise on the right.
Bytes test_pixels(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
  Bytes pixels(std::size_t{width} * height * channels);
  std::mt19937 random(width * 31 + height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = pixels.data() + (std::size_t{y} * width + x) * channels;
      for (std::uint32_t c = 0; c < channels; ++c) {
        p[c] = x < width / 2 ? static_cast<std::uint8_t>(x * (c + 1) + y * 3) : static_cast<std::uint8_t>(random());
      }
    }
  }
  return pixels;
}

std::size_t idat_chunks(const Bytes& png) {
  std::size_t count = 0;
  for (const auto& chunk : fx::png_chunks(png)) count += chunk.type == "IDAT";
  return count;
}

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

// 1 × 1; one row, also one wider than a band; one column; fewer rows than a
// band; many bands whose last is short; many bands of rows much wider.
constexpr Size sizes[] = {{1, 1}, {700, 1}, {60000, 1}, {1, 3000}, {50, 5}, {1000, 997}, {200, 5003}, {4099, 301}};

TEST(PngEncode, DecodesStrictlyToExactlyThePixelsGiven) {
  for (std::uint32_t channels : {3u, 4u}) {
    for (const Size& size : sizes) {
      SCOPED_TRACE(testing::Message() << size.width << " x " << size.height << " x " << channels);
      const Bytes pixels = test_pixels(size.width, size.height, channels);
      auto png = encode_png_memory(pixels.data(), size.width, size.height, channels);
      ASSERT_TRUE(png) << png.error();
      const StrictDecode decoded = decode_strictly(*png);
      ASSERT_EQ(decoded.problem, "");
      EXPECT_EQ(decoded.width, size.width);
      EXPECT_EQ(decoded.height, size.height);
      EXPECT_EQ(decoded.color_type, channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
      EXPECT_FALSE(decoded.icc);
      EXPECT_TRUE(decoded.pixels == pixels);
    }
  }
}

TEST(PngEncode, LargeImagesAreCutIntoBandsOnThePoolAndFromInsideIt) {
  const Bytes pixels = test_pixels(1000, 997, 3);
  Bytes outside;
  {
    auto png = encode_png_memory(pixels.data(), 1000, 997, 3);
    ASSERT_TRUE(png) << png.error();
    outside = std::move(*png);
  }
  EXPECT_GT(idat_chunks(outside), 8u);
  Bytes inside;
  run_on_render_pool([&] {
    auto png = encode_png_memory(pixels.data(), 1000, 997, 3);
    ASSERT_TRUE(png) << png.error();
    inside = std::move(*png);
  });
  EXPECT_EQ(inside, outside);
}

TEST(PngEncode, CarriesTheProfileAndWritesThroughTheSink) {
  const Bytes pixels = test_pixels(300, 200, 3);
  const Bytes profile = fx::wide_rgb_profile();
  Bytes written;
  auto done = encode_png(pixels.data(), 300, 200, 3, profile, [&](const std::uint8_t* data, std::size_t size) {
    written.insert(written.end(), data, data + size);
    return 0;
  });
  ASSERT_TRUE(done) << done.error();
  const StrictDecode decoded = decode_strictly(written);
  ASSERT_EQ(decoded.problem, "");
  EXPECT_EQ(decoded.icc, std::optional<Bytes>(profile));
  EXPECT_TRUE(decoded.pixels == pixels);
}

// The strict decoder above does refuse what it must: a wrong Adler-32 at the
// stream's end and a wrong CRC of any chunk.
TEST(PngEncode, StrictDecoderRefusesBadChecksums) {
  const Bytes pixels = test_pixels(1000, 997, 4);
  auto png = encode_png_memory(pixels.data(), 1000, 997, 4);
  ASSERT_TRUE(png) << png.error();
  const std::vector<fx::PngChunk> chunks = fx::png_chunks(*png);
  auto rebuilt = [&](auto&& change) {
    Bytes out(png->begin(), png->begin() + 8);
    std::size_t idat = 0;
    for (const fx::PngChunk& chunk : chunks) {
      fx::PngChunk copy = chunk;
      change(copy, chunk.type == "IDAT" ? idat++ : std::size_t{0});
      fx::append(out, fx::png_chunk(copy));
    }
    return out;
  };
  const std::size_t last_idat = idat_chunks(*png) - 1;
  EXPECT_EQ(decode_strictly(rebuilt([](fx::PngChunk&, std::size_t) {})).problem, "");
  const Bytes bad_adler = rebuilt([&](fx::PngChunk& c, std::size_t i) {
    if (c.type == "IDAT" && i == last_idat) c.data.back() ^= 1;
  });
  EXPECT_NE(decode_strictly(bad_adler).problem, "");
  for (const char* type : {"IHDR", "IDAT", "IEND"}) {
    const Bytes bad_crc = rebuilt([&](fx::PngChunk& c, std::size_t i) {
      if (c.type == type && i == 0) c.bad_crc = true;
    });
    EXPECT_NE(decode_strictly(bad_crc).problem, "") << type;
  }
}

TEST(PngEncode, ImageMagickReadsTheSamePixels) {
  fx::TempDir dir;
  for (std::uint32_t channels : {3u, 4u}) {
    const Bytes pixels = test_pixels(1000, 997, channels);
    auto png = encode_png_memory(pixels.data(), 1000, 997, channels);
    ASSERT_TRUE(png) << png.error();
    const auto file = dir.write("image.png", *png);
    const std::string command =
        "convert '" + file.string() + "' -depth 8 " + (channels == 4 ? "rgba" : "rgb") + ":- 2>&1";
    std::FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    Bytes read;
    std::uint8_t buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) read.insert(read.end(), buffer, buffer + n);
    EXPECT_EQ(::pclose(out), 0) << std::string(read.begin(), read.end());
    EXPECT_TRUE(read == pixels) << channels;
  }
}

// Out of memory on every pool thread: an encode made outside the pool, whose
// bands those threads encode while it waits, answers the error; the pool
// encodes again once memory is back.
TEST(PngEncode, AnEncodeWhoseBandsRunOutOfMemoryAnswersItsError) {
  auto pixels = std::make_shared<const Bytes>(test_pixels(1000, 997, 3));
  auto encode = [pixels] { return encode_png_memory(pixels->data(), 1000, 997, 3); };
  const auto first = encode();  // the pool is built, and its threads have their buffers
  ASSERT_TRUE(first) << first.error();

  // Shared with the caller, which is left behind if it never answers.
  struct Call {
    std::expected<Bytes, std::string> answer;
    std::promise<void> answered;
  };
  auto call = std::make_shared<Call>();
  auto answered = call->answered.get_future();
  refuse_on_pool = true;
  std::thread([call, encode] {
    call->answer = encode();
    call->answered.set_value();
  }).detach();
  const bool done = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  refuse_on_pool = false;
  ASSERT_TRUE(done) << "the encode still waits after a minute";
  ASSERT_FALSE(call->answer);
  EXPECT_EQ(call->answer.error(), "Insufficient memory");

  const auto again = encode();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
}

TEST(PngEncode, RefusesWhatIsNoPngImage) {
  const Bytes pixels(16, 0);
  for (auto [width, height, channels] :
       {std::tuple{2u, 2u, 2u}, {0u, 2u, 3u}, {2u, 0u, 4u}, {1000001u, 1u, 3u}, {1u, 1000001u, 4u}}) {
    EXPECT_FALSE(encode_png_memory(pixels.data(), width, height, channels)) << width << " " << height << " " << channels;
  }
}

}  // namespace
}  // namespace veltrano::engine
