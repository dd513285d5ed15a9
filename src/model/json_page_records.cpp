// The compact writers of the records answered to the page: PhotoRecord and
// PreviewRecord with its parts. Every key is written, in declared order, with
// no white space; only `warning` and `overlay` can be null.
#include <fmt/format.h>

#include "veltrano/model/json.hpp"

namespace veltrano::model {
namespace {

// Writes the members of one compact object.
class Members {
 public:
  // The constructor writes the opening brace at once and the destructor writes the closing one, so
  // one Members object brackets exactly one JSON object.
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  // Copying is refused because each copy's destructor would append another `}` to the same string.
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;
  ~Members() { out_ += '}'; }

  // Puts a comma before every key but the first, then the quoted name and a colon, with the name
  // written without escaping. It returns the output string itself, so a nested writer can append
  // the value directly after `"name":`.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  // Formats the value with fmt's default `{}`, for example 12 as `12`.
  template <class N>
  void number(std::string_view name, N value) {
    fmt::format_to(std::back_inserter(key(name)), "{}", value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// The destructor appends `}`, so the object is finished only once `m` goes out of scope, which
// here is the end of the function.
void serialize_layout_rect(std::string& out, const LayoutRect& rect) {
  Members m(out);
  m.number("x", rect.x);
  m.number("y", rect.y);
  m.number("width", rect.width);
  m.number("height", rect.height);
}

// The corner radius is written by serialize_f32 instead of the generic `{}` formatting that
// `number` uses.
void serialize_canvas_layout_corner_radius(std::string& out, float corner_radius) { serialize_f32(out, corner_radius); }

void serialize_canvas_layout_shadow_opacity(std::string& out, std::uint8_t shadow_opacity) {
  // The cast makes the byte format as a decimal integer from 0 to 255.
  fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(shadow_opacity));
}

void serialize_canvas_layout(std::string& out, const CanvasLayout& layout) {
  Members m(out);
  m.number("width", layout.width);
  m.number("height", layout.height);
  // Each nested rectangle is written straight into the output after its key, giving for example
  // `"photo":{"x":...}`.
  serialize_layout_rect(m.key("photo"), layout.photo);
  serialize_layout_rect(m.key("footer"), layout.footer);
  serialize_layout_rect(m.key("content"), layout.content);
  serialize_canvas_layout_corner_radius(m.key("cornerRadius"), layout.cornerRadius);
  m.number("shadowExtent", layout.shadowExtent);
  serialize_canvas_layout_shadow_opacity(m.key("shadowOpacity"), layout.shadowOpacity);
}

void serialize_overlay_asset(std::string& out, const OverlayAsset& overlay) {
  Members m(out);
  m.number("assetId", overlay.assetId);
  m.number("x", overlay.x);
  m.number("y", overlay.y);
  m.number("width", overlay.width);
  m.number("height", overlay.height);
}

void serialize_layer_asset(std::string& out, const LayerAsset& layer) {
  Members m(out);
  m.number("assetId", layer.assetId);
  serialize_layer_field_compact(m.key("field"), layer.field);
  m.number("x", layer.x);
  m.number("y", layer.y);
  m.number("width", layer.width);
  m.number("height", layer.height);
}

// Commas go only between elements; an empty vector gives `[]`.
void serialize_preview_layers(std::string& out, const std::vector<LayerAsset>& layers) {
  out += '[';
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (i > 0) out += ',';
    serialize_layer_asset(out, layers[i]);
  }
  out += ']';
}

// One of two fixed notice strings is chosen by whether sRGB was assumed.
void serialize_preview_color_notice(std::string& out, bool assumed_srgb) {
  serialize_string(out, assumed_srgb ? color_notice_assumed : color_notice_converted);
}

std::string serialize_photo_record(const PhotoRecord& record) {
  std::string out;
  {
    Members m(out);
    m.number("generation", record.generation);
    serialize_string(m.key("name"), record.name);
    serialize_footer_text(m.key("footer"), record.footer);
    // The key is written first and its value follows as either a string or the literal `null`.
    std::string& warning = m.key("warning");
    if (record.warning) {
      serialize_string(warning, *record.warning);
    } else {
      warning += "null";
    }
  }
  return out;
}

std::string serialize_preview_record(const PreviewRecord& record) {
  std::string out;
  {
    Members m(out);
    serialize_canvas_layout(m.key("geometry"), record.geometry);
    m.number("backgroundId", record.backgroundId);
    // As with `warning`, a missing overlay is written as `null` instead of an object.
    std::string& overlay = m.key("overlay");
    if (record.overlay) {
      serialize_overlay_asset(overlay, *record.overlay);
    } else {
      overlay += "null";
    }
    m.number("previewWidth", record.previewWidth);
    m.number("previewHeight", record.previewHeight);
    m.number("photoLeft", record.photoLeft);
    m.number("photoWidth", record.photoWidth);
    m.number("barHeight", record.barHeight);
    serialize_preview_layers(m.key("layers"), record.layers);
    m.number("revision", record.revision);
    m.number("width", record.width);
    m.number("height", record.height);
    serialize_preview_color_notice(m.key("colorNotice"), record.assumedSrgb);
  }
  return out;
}

}  // namespace veltrano::model
