// The export writer: drawing order of the export canvas, formats by
// extension, quality range, the verified read-back, numbered names that never
// replace a file, and no file left behind by any failure, a full disk included.
#include "veltrano/engine/export.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <string>

#include "engine/fixtures.hpp"
#include "veltrano/engine/codec.hpp"
#include "veltrano/engine/photo.hpp"

namespace veltrano::engine {
namespace {

namespace fs = std::filesystem;
namespace fx = veltrano::fixtures;

RgbRaster noise_canvas(std::uint32_t width, std::uint32_t height, unsigned seed = 3) {
  RgbRaster canvas(width, height);
  std::mt19937 random(seed);
  for (auto& byte : canvas.data) byte = static_cast<std::uint8_t>(random());
  return canvas;
}

const Bytes& srgb() {
  static const Bytes profile = [] {
    RgbRaster none(1, 1);
    return to_srgb(none, std::nullopt)->icc_profile;
  }();
  return profile;
}

class Export : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  fx::TempDir dir_;
};

// Each name in the list differs, so none is numbered and the returned path equals the requested
// one. The first byte tells the format apart: 0x89 opens the PNG signature and 0xff opens a JPEG's
// start-of-image marker.
TEST_F(Export, FormatFollowsTheExtensionInAnyCase) {
  const RgbRaster canvas = noise_canvas(5, 4);
  const struct {
    std::string name;
    bool png;
  } cases[] = {{"out.JPEG", false}, {"out.Png", true}, {"b.jpg", false}, {"c.jpeg", false}, {"d.PNG", true}};
  for (const auto& c : cases) {
    auto written = write_verified_image(canvas, srgb(), at(c.name), 90);
    ASSERT_TRUE(written.has_value()) << c.name << ": " << fmt_engine_error(written.error());
    EXPECT_EQ(*written, at(c.name));
    const Bytes bytes = fx::read_file(*written);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes[0], c.png ? 0x89 : 0xff) << c.name;
  }
}

// Two cases show that the quality check runs before the extension check: "out.webp" and "out.png"
// with quality 0 both give BadBarOrQuality. The accepted range is 1 to 100 for PNG too.
// "out.png.txt" and ".jpg" show that only a real last extension counts.
TEST_F(Export, RefusesOtherExtensionsAndQualitiesBeforeWriting) {
  const RgbRaster canvas = noise_canvas(2, 2);
  const struct {
    std::string name;
    std::uint8_t quality;
    ErrorKind kind;
  } cases[] = {
      {"out.webp", 90, ErrorKind::BadOutputExtension}, {"out", 90, ErrorKind::BadOutputExtension},
      {".jpg", 90, ErrorKind::BadOutputExtension},     {"out.", 90, ErrorKind::BadOutputExtension},
      {"out.\xff", 90, ErrorKind::BadOutputExtension}, {"out.png.txt", 90, ErrorKind::BadOutputExtension},
      {"out.png", 0, ErrorKind::BadBarOrQuality},      {"out.jpg", 0, ErrorKind::BadBarOrQuality},
      {"out.jpg", 101, ErrorKind::BadBarOrQuality},    {"out.webp", 0, ErrorKind::BadBarOrQuality},
  };
  for (const auto& c : cases) {
    auto written = write_verified_image(canvas, srgb(), at(c.name), c.quality);
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error().kind, c.kind) << c.name;
  }
  // No refusal may leave a file behind, not even an empty one.
  EXPECT_TRUE(dir_.names().empty());
}

// Quality 1 is accepted for PNG and still stores the pixels exactly.
TEST_F(Export, PngHoldsTheCanvasExactlyAndTheProfileAlone) {
  const RgbRaster canvas = noise_canvas(40, 30);
  auto written = write_verified_image(canvas, srgb(), at("a.png"), 1);
  ASSERT_TRUE(written.has_value()) << fmt_engine_error(written.error());
  const Bytes bytes = fx::read_file(*written);
  std::vector<std::string> types;
  for (const auto& chunk : fx::png_chunks(bytes)) {
    // Runs of the same chunk type are folded into one entry, so several IDAT chunks count once.
    // The expected list then shows no other chunk types.
    if (types.empty() || types.back() != chunk.type) types.push_back(chunk.type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "iCCP", "IDAT", "IEND"}));
  EXPECT_EQ(fx::png_profile(bytes), std::optional<Bytes>(srgb()));
  auto decoded = decode_png_rgba(bytes);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->width, 40u);
  ASSERT_EQ(decoded->height, 30u);
  // The decoder answers RGBA, so pixel i starts at byte 4*i there and at byte 3*i in the canvas.
  for (std::size_t i = 0; i < canvas.data.size() / 3; ++i) {
    ASSERT_TRUE(std::equal(canvas.data.begin() + 3 * i, canvas.data.begin() + 3 * i + 3,
                           decoded->data.begin() + 4 * i)) << i;
  }
}

// A width and height that are not multiples of 8 check that the frame header holds the exact size.
TEST_F(Export, JpegCarriesTheSizeAndProfileAndNoXmp) {
  const RgbRaster canvas = noise_canvas(33, 17);
  auto written = write_verified_image(canvas, srgb(), at("a.jpg"), 100);
  ASSERT_TRUE(written.has_value()) << fmt_engine_error(written.error());
  const fx::JpegFacts facts = fx::read_jpeg_facts(fx::read_file(*written));
  EXPECT_EQ(facts.width, 33u);
  EXPECT_EQ(facts.height, 17u);
  EXPECT_EQ(facts.icc, std::optional<Bytes>(srgb()));
  // No APP1 segment at all means neither an EXIF block nor an XMP block was written.
  EXPECT_EQ(facts.app1_markers, 0);
  // The folder holds only the target, so no temporary file remains after the write.
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"a.jpg"}));
}

// An empty profile is passed. The file is written, then rejected on read-back with ExportVerify,
// and removed, for both formats.
TEST_F(Export, MissingProfileFailsTheReadBackAndLeavesNothing) {
  for (const char* name : {"a.png", "a.jpg"}) {
    auto written = write_verified_image(noise_canvas(4, 4), {}, at(name), 90);
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_EQ(written.error().kind, ErrorKind::ExportVerify) << name;
    EXPECT_EQ(fmt_engine_error(written.error()), "导出文件校验失败，请重新导出");
  }
  EXPECT_TRUE(dir_.names().empty());
}

// The four existing files must keep their bytes. The second write of a.jpg finds "a (2).jpg"
// already taken by the first and gets (3). The number goes before the last extension only, and the
// extension keeps its case.
TEST_F(Export, NumbersTheNameAndNeverReplaces) {
  const Bytes kept = {'k', 'e', 'e', 'p'};
  dir_.write("a.jpg", kept);
  dir_.write("a (1).jpg", kept);
  dir_.write("b.JPG", kept);
  dir_.write("c.tar.png", kept);
  const RgbRaster canvas = noise_canvas(3, 3);
  const struct {
    std::string target;
    std::string stored;
  } cases[] = {{"a.jpg", "a (2).jpg"}, {"a.jpg", "a (3).jpg"}, {"b.JPG", "b (1).JPG"}, {"c.tar.png", "c.tar (1).png"}};
  for (const auto& c : cases) {
    auto written = write_verified_image(canvas, srgb(), at(c.target), 80);
    ASSERT_TRUE(written.has_value()) << c.target;
    EXPECT_EQ(*written, at(c.stored));
  }
  for (const char* name : {"a.jpg", "a (1).jpg", "b.JPG", "c.tar.png"}) EXPECT_EQ(fx::read_file(at(name)), kept);
  // The 4 kept files plus 4 new ones make 8.
  EXPECT_EQ(dir_.names().size(), 8u);
}

// The working folder is restored before any ASSERT can return early. Otherwise a failure would
// leave the process inside a folder that the fixture then deletes.
TEST_F(Export, WritesBesideARelativeTargetInTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  auto written = write_verified_image(noise_canvas(2, 2), srgb(), "plain.png", 50);
  fs::current_path(previous);
  ASSERT_TRUE(written.has_value()) << fmt_engine_error(written.error());
  // A relative target comes back relative, as it was given.
  EXPECT_EQ(*written, fs::path("plain.png"));
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"plain.png"}));
}

// a.png and "a (1)" through "a (9999)" make 10000 taken names. The writer gives up with
// TooManyNames instead of trying (10000), and writes nothing.
TEST_F(Export, TenThousandTakenNamesAreTooMany) {
  dir_.write("a.png", {});
  for (int i = 1; i <= 9999; ++i) dir_.write("a (" + std::to_string(i) + ").png", {});
  auto written = write_verified_image(noise_canvas(2, 2), srgb(), at("a.png"), 50);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ErrorKind::TooManyNames);
  EXPECT_EQ(fmt_engine_error(written.error()), "同名文件过多，请更换文件名后导出");
  EXPECT_EQ(dir_.names().size(), 10000u);
}

// The parent folder "missing" does not exist, so the move fails with Io and the ENOENT text. The
// temporary file is deleted as well, and no folder is created.
TEST_F(Export, PersistFailureDeletesTheTemporaryFile) {
  const fs::path temporary = dir_.write(".tmpAbc123", {1, 2, 3});
  auto moved = persist_without_overwrite(temporary, at("missing/out.png"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind, ErrorKind::Io);
  EXPECT_EQ(moved.error().detail, "No such file or directory");
  EXPECT_TRUE(dir_.names().empty());

  auto unwritable = write_verified_image(noise_canvas(2, 2), srgb(), at("missing/out.png"), 50);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().kind, ErrorKind::Io);
}

// Runs `body` in a child process whose files may grow to `limit` bytes, with
// SIGXFSZ ignored so that writes past it fail with EFBIG; answers the child's
// exit code.
template <class Body>
int with_file_size_limit(rlim_t limit, Body body) {
  // The child ignores SIGXFSZ, because by default exceeding the limit would kill it. It sets both
  // the soft and the hard limit. Code 100 reports a failed setrlimit. _exit ends the child without
  // flushing stdio or running static destructors. A child killed by a signal makes the function
  // answer -1.
  pid_t child = fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 256x256 random noise is 196608 raw bytes and compresses poorly, even as JPEG at quality 100, so
// writing it passes the 16 KiB limit and fails with EFBIG. Each return code names which check
// failed. The parent then checks that neither the temporary file nor the target is left.
TEST_F(Export, FullDiskLeavesNeitherTemporaryNorTargetFile) {
  for (const char* name : {"full.png", "full.jpg"}) {
    const fs::path target = at(name);
    const int code = with_file_size_limit(16 * 1024, [&] {
      auto written = write_verified_image(noise_canvas(256, 256), srgb(), target, 100);
      if (written) return 1;
      if (written.error().kind != ErrorKind::Io) return 2;
      if (written.error().detail != "File too large") return 3;
      return 0;
    });
    EXPECT_EQ(code, 0) << name;
    EXPECT_TRUE(dir_.names().empty()) << name;
  }
}

// ---- the export canvas ----

std::shared_ptr<const RgbRaster> solid(std::uint32_t width, std::uint32_t height, model::Rgb colour) {
  // Each 3-byte pixel receives the colour's three channels.
  auto raster = std::make_shared<RgbRaster>(width, height);
  for (std::size_t i = 0; i < raster->data.size(); i += 3) std::copy(colour.begin(), colour.end(), &raster->data[i]);
  return raster;
}

// The first three bytes at raster.at(x, y) are the pixel's channels.
model::Rgb pixel(const RgbRaster& raster, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = raster.at(x, y);
  return {p[0], p[1], p[2]};
}

// This is an 8x6 canvas. The photo covers x 1..4 and y 1..3. The pieces are a white top row, a
// green raster at x 4..6 and y 1..2, and a dark piece clipped to x 6..7 and y 4..5. There is one
// 2x1 layer whose first pixel has alpha 128 and whose second has alpha 255.
RenderedPreview sample_preview() {
  RenderedPreview preview;
  preview.layout.width = 8;
  preview.layout.height = 6;
  preview.layout.photo = {1, 1, 4, 3};
  auto background = std::make_shared<CanvasBackground>();
  background->photo_raster = solid(4, 3, {10, 20, 30});
  background->pieces.push_back({{0, 0, 8, 1}, model::Rgb{255, 255, 255}});
  background->pieces.push_back({{4, 1, 3, 2}, solid(3, 2, {0, 200, 0})});  // over the photo's right column
  background->pieces.push_back({{6, 4, 5, 5}, model::Rgb{1, 2, 3}});      // reaches past the canvas
  preview.background = background;
  Layer layer;
  RgbaRaster text(2, 1);
  text.data = {200, 0, 0, 128, 200, 0, 0, 255};
  layer.raster = std::make_shared<const RgbaRaster>(std::move(text));
  layer.position = {1, 3};  // on the photo's last row
  preview.layers.push_back(layer);
  preview.icc_profile = srgb();
  return preview;
}

// At (0,5) nothing is drawn, so the canvas starts black. At (1,3) alpha 128 blends red over the
// photo's {10,20,30}, and at (2,3) alpha 255 gives the layer's colour unchanged.
TEST(FlattenForExport, PhotoThenPiecesThenLayersOnBlack) {
  const RgbRaster canvas = flatten_for_export(sample_preview());
  ASSERT_EQ(canvas.width, 8u);
  ASSERT_EQ(canvas.height, 6u);
  EXPECT_EQ(pixel(canvas, 0, 5), (model::Rgb{0, 0, 0}));        // nothing drawn there
  EXPECT_EQ(pixel(canvas, 3, 0), (model::Rgb{255, 255, 255}));  // plain piece
  EXPECT_EQ(pixel(canvas, 1, 1), (model::Rgb{10, 20, 30}));     // photo
  EXPECT_EQ(pixel(canvas, 4, 1), (model::Rgb{0, 200, 0}));      // piece replaces the photo
  EXPECT_EQ(pixel(canvas, 6, 2), (model::Rgb{0, 200, 0}));
  EXPECT_EQ(pixel(canvas, 7, 5), (model::Rgb{1, 2, 3}));        // clipped plain piece
  EXPECT_EQ(pixel(canvas, 4, 3), (model::Rgb{10, 20, 30}));     // photo below the piece
  EXPECT_EQ(pixel(canvas, 5, 3), (model::Rgb{0, 0, 0}));        // right of the photo
  EXPECT_EQ(pixel(canvas, 1, 3), (model::Rgb{blend_channel(200, 128, 10), blend_channel(0, 128, 20),
                                             blend_channel(0, 128, 30)}));
  EXPECT_EQ(pixel(canvas, 2, 3), (model::Rgb{200, 0, 0}));
}

// Three random 5x4 layers overlap each other, the photo and the white piece. The expected canvas
// is built by flattening without layers and then blending each whole layer in order with
// blend_layer_onto. A flatten that drew the layers in another order, or row by row in a different
// sequence, would differ.
TEST(FlattenForExport, OverlappingLayersBlendInLayerOrderOnEveryRow) {
  RenderedPreview preview = sample_preview();
  std::mt19937 random(5);
  const Point places[] = {{0, 0}, {2, 1}, {1, 2}};
  for (const Point& place : places) {
    RgbaRaster raster(5, 4);
    for (auto& byte : raster.data) byte = static_cast<std::uint8_t>(random());
    Layer layer;
    layer.raster = std::make_shared<const RgbaRaster>(std::move(raster));
    layer.position = place;
    preview.layers.push_back(layer);
  }
  // The drawing in turn: everything under the layers, then each layer whole.
  RenderedPreview unlayered = preview;
  unlayered.layers.clear();
  RgbRaster expected = flatten_for_export(unlayered);
  for (const Layer& layer : preview.layers) blend_layer_onto(expected, layer);
  EXPECT_EQ(flatten_for_export(preview).data, expected.data);
}

// The decoded PNG must match flatten_for_export pixel by pixel, with the alpha byte skipped.
TEST_F(Export, ExportImageStoresTheFlattenedCanvas) {
  const RenderedPreview preview = sample_preview();
  auto written = export_image(preview, at("final.png"), 90);
  ASSERT_TRUE(written.has_value()) << fmt_engine_error(written.error());
  auto decoded = decode_png_rgba(fx::read_file(*written));
  ASSERT_TRUE(decoded.has_value());
  const RgbRaster canvas = flatten_for_export(preview);
  for (std::size_t i = 0; i < canvas.data.size() / 3; ++i) {
    EXPECT_TRUE(std::equal(canvas.data.begin() + 3 * i, canvas.data.begin() + 3 * i + 3,
                           decoded->data.begin() + 4 * i)) << i;
  }
}

TEST_F(Export, StreamedExportHoldsTheFlattenedCanvasAcrossBands) {
  // Tall enough for several bands of drawing, with pieces and layers across their edges.
  std::mt19937 random(8);
  auto noise_raster = [&](std::uint32_t width, std::uint32_t height) {
    auto raster = std::make_shared<RgbRaster>(width, height);
    for (auto& byte : raster->data) byte = static_cast<std::uint8_t>(random());
    return raster;
  };
  RenderedPreview preview;
  preview.layout.width = 37;
  preview.layout.height = 203;
  preview.layout.photo = {3, 5, 30, 180};
  auto background = std::make_shared<CanvasBackground>();
  // The photo fills x 3..32 and y 5..184.
  background->photo_raster = noise_raster(30, 180);
  background->pieces.push_back({{0, 0, 37, 5}, model::Rgb{250, 240, 230}});
  // This raster piece sits inside the photo and replaces part of it.
  background->pieces.push_back({{3, 60, 6, 9}, noise_raster(6, 9)});
  // This dark band starts just below the photo, and the layer at y 190 lies fully over it.
  background->pieces.push_back({{0, 185, 37, 18}, model::Rgb{16, 16, 16}});
  preview.background = background;
  // The layers at y 120 and 125 overlap each other.
  for (const Point& place : {Point{2, 120}, Point{10, 125}, Point{0, 190}}) {
    RgbaRaster text(20, 12);
    for (auto& byte : text.data) byte = static_cast<std::uint8_t>(random());
    Layer layer;
    layer.raster = std::make_shared<const RgbaRaster>(std::move(text));
    layer.position = place;
    preview.layers.push_back(layer);
  }
  preview.icc_profile = srgb();

  auto written = export_image(preview, at("tall.png"), 90);
  ASSERT_TRUE(written.has_value()) << fmt_engine_error(written.error());
  auto decoded = decode_png_rgba(fx::read_file(*written));
  ASSERT_TRUE(decoded.has_value());
  const RgbRaster canvas = flatten_for_export(preview);
  Bytes rgb;
  // Alpha is stripped from each decoded pixel so that the whole buffer compares with the RGB
  // canvas at once.
  for (std::size_t i = 0; i < decoded->data.size(); i += 4) rgb.insert(rgb.end(), decoded->data.begin() + i, decoded->data.begin() + i + 3);
  EXPECT_TRUE(rgb == canvas.data);
}

}  // namespace
}  // namespace veltrano::engine
