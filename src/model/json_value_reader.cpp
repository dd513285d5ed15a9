// The reader of parsed JSON values (command arguments) and the argument
// readers of the commands.
//
// A parsed value is walked lazily into the same events as JSON text, so the
// same reading rules apply; only what the readers look at is visited. Objects
// yield their keys in the parsed value's own order (byte order of the keys),
// and each key once. Argument failures become the one invalid-argument text.
#include <fmt/format.h>

#include <vector>

#include "json_events.hpp"

namespace veltrano::model {
namespace json_detail {
namespace {

using json = nlohmann::json;

class ValueEvents final : public EventSource {
 public:
  // Only a pointer to the root is kept, so the caller must keep that value alive for as long as
  // this source is read.
  explicit ValueEvents(const json& root) : root_(&root) {}

  // Events are made lazily. Repeated peeks return the same event until next takes it, so a reader
  // can look ahead without consuming anything.
  const Event& peek() override {
    if (!ready_) {
      produce();
      ready_ = true;
    }
    return slot_;
  }
  // Moves the peeked event out and clears ready_, so the following peek produces a fresh one.
  // produce resets slot_ first, so the moved-from state is never seen.
  Event next() override {
    peek();
    ready_ = false;
    return std::move(slot_);
  }
  bool from_text() const override { return false; }
  // A parsed value has no byte offsets, so messages get no line and column.
  std::string locate(std::string message, const Event&) const override { return message; }

 private:
  // One frame for each open object or array, with `it` at the member still to be given.
  struct Frame {
    const json* container;
    json::const_iterator it;
    // For the object {"a":1} this gives the key "a" (value_next set), then the value 1 (it
    // advanced, value_next cleared), and then it equals end, so end_object follows.
    bool value_next = false;  // objects: the key of `it` has been given
  };

  // The root is emitted exactly once and root_ is then cleared. After that, events come from the
  // innermost open container.
  void produce() {
    slot_ = Event{};
    if (root_ != nullptr) {
      const json* root = root_;
      root_ = nullptr;
      emit(*root);
      return;
    }
    // Once every container is closed, each later read gets the default-constructed Event.
    if (stack_.empty()) return;  // end
    Frame& top = stack_.back();
    // An exhausted container gives its closing event and is popped, which resumes its parent.
    if (top.it == top.container->end()) {
      slot_.kind = top.container->is_object() ? EventKind::end_object : EventKind::end_array;
      stack_.pop_back();
      return;
    }
    if (top.container->is_object() && !top.value_next) {
      slot_.kind = EventKind::key;
      slot_.text = top.it.key();
      top.value_next = true;
      return;
    }
    // The value is taken and the iterator advanced before emit, because emit may push_back onto
    // stack_. That can reallocate the vector and leave `top` dangling.
    const json& value = *top.it;
    ++top.it;
    top.value_next = false;
    emit(value);  // may push a frame: `top` is not used after this
  }

  // Maps the value's type to an event kind and payload. Objects and arrays also push a frame at
  // cbegin, so their members come on later produce calls. Floats carry no source text here.
  void emit(const json& value) {
    switch (value.type()) {
      case json::value_t::null:
        slot_.kind = EventKind::null;
        break;
      case json::value_t::boolean:
        slot_.kind = EventKind::boolean;
        slot_.boolean = value.get<bool>();
        break;
      case json::value_t::number_integer:
        slot_.kind = EventKind::integer;
        slot_.integer = value.get<json::number_integer_t>();
        break;
      case json::value_t::number_unsigned:
        slot_.kind = EventKind::unsigned_integer;
        slot_.unsigned_integer = value.get<json::number_unsigned_t>();
        break;
      case json::value_t::number_float:
        slot_.kind = EventKind::floating;
        slot_.floating = value.get<json::number_float_t>();
        break;
      case json::value_t::string:
        slot_.kind = EventKind::string;
        slot_.text = value.get_ref<const json::string_t&>();
        break;
      case json::value_t::object:
      case json::value_t::array:
        slot_.kind = value.is_object() ? EventKind::begin_object : EventKind::begin_array;
        slot_.size = value.size();
        stack_.push_back({&value, value.cbegin()});
        break;
      case json::value_t::binary:
      case json::value_t::discarded:
        slot_.kind = EventKind::other;
        break;
    }
  }

  const json* root_;
  std::vector<Frame> stack_;
  Event slot_;
  bool ready_ = false;
};

// No trailing-characters check is made, since a parsed value has nothing after its root.
template <class Read>
auto read_value(const json& value, Read read) {
  ValueEvents in(value);
  return read(in);
}

}  // namespace
}  // namespace json_detail

using json_detail::read_value;

// Each wrapper runs a shared record reader over the value's events, so an argument value obeys the
// same rules as the styles file.
JsonResult<TextOptions> text_options_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_text_options);
}
JsonResult<CopyrightOptions> copyright_options_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_copyright_options);
}
JsonResult<LogoOptions> logo_options_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_logo_options);
}
JsonResult<FrameOptions> frame_options_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_frame_options);
}
JsonResult<Position> position_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_position);
}
JsonResult<FooterText> footer_text_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_footer_text);
}
// Takes a key string, not a value, and hands it to layer_field_from_key.
JsonResult<LayerField> layer_field_from_value_key(std::string_view key) { return layer_field_from_key(key); }
JsonResult<Positions> positions_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_positions);
}
JsonResult<FrameStyle> frame_style_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_frame_style);
}
JsonResult<Palette> palette_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_palette);
}
JsonResult<LogoBrand> logo_brand_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_logo_brand);
}
JsonResult<ExportFormat> export_format_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_export_format);
}
JsonResult<Settings> settings_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_settings);
}
JsonResult<Style> style_from_value(const nlohmann::json& value) { return read_value(value, json_detail::read_style); }

JsonResult<std::uint8_t> u8_from_value(const nlohmann::json& value) { return read_value(value, json_detail::read_u8); }
JsonResult<std::uint32_t> u32_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_u32);
}
JsonResult<std::uint64_t> u64_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_u64);
}
JsonResult<std::string> string_from_value(const nlohmann::json& value) {
  return read_value(value, json_detail::read_string);
}
JsonResult<bool> bool_from_value(const nlohmann::json& value) { return read_value(value, json_detail::read_bool); }

// ---- Command arguments ---------------------------------------------------

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  // Example: key "palette", command "render_preview" and reason "x" give "invalid argument
  // `palette` of command `render_preview`: x".
  return fmt::format("invalid argument `{}` of command `{}`: {}", key, command, reason);
}

// Arguments that are not an object, such as null or an array, give nullptr just as a missing key
// does.
const nlohmann::json* find_argument(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto found = args.find(std::string(key));
  return found == args.end() ? nullptr : &*found;
}

namespace {
constexpr std::string_view render_preview = "render_preview";
}

JsonResult<FooterText> footer_argument(const nlohmann::json& args) {
  return required_argument_with(args, render_preview, "footer", footer_text_from_value);
}
JsonResult<FrameStyle> frame_style_argument(const nlohmann::json& args) {
  return required_argument_with(args, render_preview, "frameStyle", frame_style_from_value);
}
JsonResult<Palette> palette_argument(const nlohmann::json& args) {
  return required_argument_with(args, render_preview, "palette", palette_from_value);
}
JsonResult<FrameOptions> frame_options_argument(const nlohmann::json& args) {
  return required_argument_with(args, render_preview, "frameOptions", frame_options_from_value);
}
// textOptions is the only optional argument of render_preview, so its result wraps the options in
// std::optional.
JsonResult<std::optional<TextOptions>> text_options_argument(const nlohmann::json& args) {
  return optional_argument_with(args, render_preview, "textOptions", text_options_from_value);
}
JsonResult<Positions> positions_argument(const nlohmann::json& args) {
  return required_argument_with(args, render_preview, "positions", positions_from_value);
}
// This argument belongs to save_style, so the command name is written out here.
JsonResult<Style> style_argument(const nlohmann::json& args) {
  return required_argument_with(args, "save_style", "style", style_from_value);
}

}  // namespace veltrano::model
