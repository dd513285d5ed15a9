// The records answered to the page, written compactly with every key in order.
#include <gtest/gtest.h>

#include <string>

#include "veltrano/model/json.hpp"

namespace veltrano::model {
namespace {

CanvasLayout square_layout() {
  CanvasLayout layout;
  layout.width = 1000;
  layout.height = 1100;
  layout.photo = {0, 0, 1000, 1000};
  layout.footer = {0, 1000, 1000, 100};
  layout.content = {0, 1000, 1000, 100};
  return layout;
}

PreviewRecord preview(std::optional<OverlayAsset> overlay, std::vector<LayerAsset> layers, bool assumed_srgb) {
  PreviewRecord record;
  record.geometry = square_layout();
  record.backgroundId = 5;
  record.overlay = overlay;
  record.previewWidth = 500;
  record.previewHeight = 550;
  record.photoLeft = 0;
  record.photoWidth = 1000;
  record.barHeight = 100;
  record.layers = std::move(layers);
  record.revision = 18446744073709551615u;
  record.width = 1000;
  record.height = 1100;
  record.assumedSrgb = assumed_srgb;
  return record;
}

constexpr const char* square_geometry =
    R"({"width":1000,"height":1100,"photo":{"x":0,"y":0,"width":1000,"height":1000},)"
    R"("footer":{"x":0,"y":1000,"width":1000,"height":100},"content":{"x":0,"y":1000,"width":1000,"height":100},)"
    R"("cornerRadius":0.0,"shadowExtent":0,"shadowOpacity":0})";

TEST(PreviewRecordJson, WithoutOverlayOrLayers) {
  EXPECT_EQ(serialize_preview_record(preview(std::nullopt, {}, true)),
            std::string(R"({"geometry":)") + square_geometry +
                R"(,"backgroundId":5,"overlay":null,"previewWidth":500,"previewHeight":550,"photoLeft":0,)"
                R"("photoWidth":1000,"barHeight":100,"layers":[],"revision":18446744073709551615,"width":1000,)"
                R"("height":1100,"colorNotice":"原图无 ICC，按 sRGB 处理"})");
}

TEST(PreviewRecordJson, OverlayLayersAndNotice) {
  const std::string written = serialize_preview_record(
      preview(OverlayAsset{7, 0, 500, 500, 50},
              {{8, LayerField::title, 10, 1010, 200, 40}, {9, LayerField::logo, 900, 1020, 60, 60}}, false));
  EXPECT_NE(written.find(R"("overlay":{"assetId":7,"x":0,"y":500,"width":500,"height":50},"previewWidth":500)"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("layers":[{"assetId":8,"field":"title","x":10,"y":1010,"width":200,"height":40},)"
                         R"({"assetId":9,"field":"logo","x":900,"y":1020,"width":60,"height":60}],"revision")"),
            std::string::npos)
      << written;
  EXPECT_TRUE(written.ends_with(R"("colorNotice":"已转换为 sRGB"})")) << written;
}

TEST(PreviewRecordJson, CanvasLayoutWithCornersAndShadow) {
  CanvasLayout layout = square_layout();
  layout.cornerRadius = 12.5f;
  layout.shadowExtent = 30;
  layout.shadowOpacity = 255;
  std::string out;
  serialize_canvas_layout(out, layout);
  EXPECT_TRUE(out.ends_with(R"("cornerRadius":12.5,"shadowExtent":30,"shadowOpacity":255})")) << out;
}

TEST(PhotoRecordJson, FooterAndWarning) {
  PhotoRecord record;
  record.generation = 2;
  record.name = "IMG \"1\".jpg";
  record.footer = {"T", "Cam", "", "", "2024", ""};
  EXPECT_EQ(serialize_photo_record(record),
            R"({"generation":2,"name":"IMG \"1\".jpg","footer":{"title":"T","camera":"Cam","lens":"",)"
            R"("exposure":"","date":"2024","signature":""},"warning":null})");
  record.footer = {};
  record.warning = "缺少拍摄信息读取工具 ExifTool；可点击“文字/Logo设置”手动填写";
  EXPECT_EQ(
      serialize_photo_record(record),
      R"({"generation":2,"name":"IMG \"1\".jpg","footer":{"title":"","camera":"","lens":"",)"
      R"("exposure":"","date":"","signature":""},"warning":"缺少拍摄信息读取工具 ExifTool；可点击“文字/Logo设置”手动填写"})");
}

TEST(PhotoRecordJson, AnswerParsesAsJson) {
  PhotoRecord record;
  record.name = std::string("a\x01\xFF.jpg");
  const auto parsed = nlohmann::json::parse(serialize_photo_record(record));
  EXPECT_EQ(parsed["name"], "a\x01\xEF\xBF\xBD.jpg");
}

}  // namespace
}  // namespace veltrano::model
