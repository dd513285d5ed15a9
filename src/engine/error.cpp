// Display texts of the engine's errors; the only place they are written.
#include "veltrano/engine/error.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace veltrano::engine {
namespace {

// Texts ending in "：" are followed directly by the error's detail.
constexpr std::array<std::string_view, 17> display_texts = {
    "预览已被更新的设置替代",
    "文件操作失败：",
    "图像处理失败：",
    "当前仅接受 JPEG 或 PNG 输入",
    "不支持 16 位或浮点图像，请先转换为 8 位 JPEG 或 PNG",
    "当前仅支持静态 PNG，不支持 APNG 动画",
    "输出文件扩展名必须是 .jpg、.jpeg 或 .png",
    "底栏比例必须在 1% 到 50% 之间，JPEG 质量必须在 1 到 100 之间",
    "图像尺寸超出限制：输入最多 8000 万像素，成品最多 1 亿像素，单边最多 20000 像素",
    "照片的颜色配置无效或不是 RGB，请先转换为 sRGB",
    "颜色转换失败：",
    "边框设置无效：",
    "Logo 设置无效：",
    "文字排版失败：",
    "拍摄信息读取失败：",
    "导出文件校验失败，请重新导出",
    "同名文件过多，请更换文件名后导出",
};

bool carries_detail(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io:
    case ErrorKind::Image:
    case ErrorKind::ColorConversion:
    case ErrorKind::InvalidFrame:
    case ErrorKind::InvalidLogo:
    case ErrorKind::TextLayout:
    case ErrorKind::Metadata:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string fmt_engine_error(const EngineError& error) {
  std::string text(display_texts[static_cast<std::size_t>(error.kind)]);
  if (carries_detail(error.kind)) text += error.detail;
  return text;
}

std::string system_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace veltrano::engine
