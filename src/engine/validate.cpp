// The three validators of a set of render settings, and the length and
// character rule of their texts. Rules run in a fixed order and the first
// failing one wins.
#include <cmath>

#include "veltrano/engine/geometry.hpp"
#include "veltrano/engine/unicode.hpp"

namespace veltrano::engine {
namespace {

using model::LayerField;

// Counted in scalars as scalar_count gives them, not in bytes, so 512 three-byte characters (1536
// bytes) still pass.
constexpr std::size_t max_text_chars = 512;
constexpr std::size_t max_custom_texts = 8;

// Depends on custom1 to custom8 being declared consecutively in LayerField.
bool is_custom_field(LayerField field) { return field >= LayerField::custom1 && field <= LayerField::custom8; }

// NaN and infinities fail isfinite; 0 and 1 themselves pass, while -0.01 or 1.01 are refused.
bool is_fraction(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

}  // namespace

bool within_limits(std::string_view text) {
  return unicode::scalar_count(text) <= max_text_chars && !unicode::has_control(text);
}

Result<void> validate_text_options(const model::TextOptions& options) {
  if (options.logo.widthPercent < 2 || options.logo.widthPercent > 30) {
    return fail(ErrorKind::InvalidLogo, "Logo 宽度须为 2–30%");
  }
  if (!within_limits(options.copyright.text)) {
    return fail(ErrorKind::TextLayout, "版权署名最多 512 字，不能含换行或控制字符");
  }
  if (options.copyright.enabled && unicode::trim_white_space(options.copyright.text).empty()) {
    return fail(ErrorKind::TextLayout, "请输入版权署名，或取消勾选");
  }
  if (options.fontSize && (*options.fontSize < 8 || *options.fontSize > 512)) {
    return fail(ErrorKind::TextLayout, "字号须为 8–512 px");
  }
  // More than eight entries fail without any being looked at; otherwise the loop stops at the
  // first entry with a non-custom key or an over-limit text.
  bool custom_ok = options.custom.size() <= max_custom_texts;
  for (auto it = options.custom.begin(); custom_ok && it != options.custom.end(); ++it) {
    custom_ok = is_custom_field(it->first) && within_limits(it->second);
  }
  if (!custom_ok) {
    return fail(ErrorKind::TextLayout, "自定义文字最多 8 条，每条最多 512 字，不能含换行或控制字符");
  }
  return {};
}

Result<void> validate_positions(const model::Positions& positions) {
  for (const auto& [field, position] : positions) {
    if (!is_fraction(position.x) || !is_fraction(position.y)) {
      return fail(ErrorKind::TextLayout, "文字位置超出画布，请重新拖动或恢复默认位置");
    }
  }
  return {};
}

Result<void> validate_frame_options(const model::FrameOptions& o) {
  // The fields are unsigned bytes, so only upper bounds are checked, except that the shadow size
  // must also be at least 1.
  if (o.topPercent > 50 || o.leftPercent > 50 || o.rightPercent > 50 || o.blurMarginPercent > 50 ||
      o.blurStrength > 100) {
    return fail(ErrorKind::InvalidFrame, "边距须为 0–50%，模糊强度须为 0–100");
  }
  if (o.cornerPercent > 25 || o.shadowSizePercent < 1 || o.shadowSizePercent > 10 || o.shadowOpacity > 100) {
    return fail(ErrorKind::InvalidFrame, "圆角须为 0–25%，阴影大小须为 1–10%，深浅须为 0–100%");
  }
  return {};
}

}  // namespace veltrano::engine
