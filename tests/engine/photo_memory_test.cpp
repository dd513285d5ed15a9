// A photo file costs memory for what it holds, not for what it declares: a
// PNG of a few hundred bytes whose ancillary chunk claims a gigabyte must
// fail without that gigabyte ever being allocated. Measured as the growth of
// the peak resident size in a child process of its own.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

// Deliberately disabled until the PNG decoder caps libpng's own allocations;
// today each case allocates and clears the whole declared gigabyte.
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

}  // namespace
}  // namespace veltrano::engine
