// The command table and the decoding of each command's arguments, in their
// fixed order; the first key that is missing or does not decode is named in
// the answer and ends the command before any of its work.
#include "veltrano/backend/dispatcher.hpp"

#include <array>
#include <exception>
#include <utility>

#include "veltrano/backend/commands.hpp"
#include "veltrano/backend/styles.hpp"
#include "veltrano/model/json.hpp"

namespace veltrano::backend {
namespace {

using SharedBackend = std::shared_ptr<const Backend>;

// The JSON answer "null" is what a command gives when it succeeds with nothing to return.
// open_photo and export_current also give it when their dialog returns no choice.
Answer null_answer() { return Answer::json_text("null"); }

// On success the answer is null_answer(). On failure it carries the outcome's error text.
Answer answer_of(const Outcome<void>& outcome) { return outcome ? null_answer() : Answer::error(outcome.error()); }

// Takes the outcome by value, so the encoded bytes and the error text can be moved into the answer
// instead of copied.
Answer answer_of(Outcome<engine::Bytes> outcome) {
  return outcome ? Answer::raw_bytes(std::move(*outcome)) : Answer::error(std::move(outcome.error()));
}

// A style list is answered as the compact serialization from model::serialize_style_list_compact.
Answer answer_of(const Outcome<std::vector<model::Style>>& outcome) {
  return outcome ? Answer::json_text(model::serialize_style_list_compact(*outcome)) : Answer::error(outcome.error());
}

template <class T>
model::JsonResult<T> argument(const InvokeRequest& request, std::string_view key) {
  // Reads `key` from the request's JSON arguments as T through model::required_argument, which is
  // also given the command's name.
  return model::required_argument<T>(request.args, request.command, key);
}

// Moves a decoded argument into `out`, or answers its error and gives false.
template <class T, class U>
bool take(const InvokeRequest& request, model::JsonResult<T> decoded, U& out) {
  // A failed decode is answered here, so callers only return. Callers chain take with ||, so the
  // first bad key stops the chain. For example, if render_preview lacks "barPercent", the answer
  // names that key and "jpegQuality" and the later keys are never decoded.
  if (!decoded) {
    request.respond(Answer::error(std::move(decoded.error())));
    return false;
  }
  // U only has to accept a moved T.
  out = std::move(*decoded);
  return true;
}

// Runs `work` (giving an Answer) on the blocking pool and answers its result.
template <class Work>
void on_blocking_pool(const Backend& backend, const Responder& respond, Work work) {
  // The responder is copied into the task and also given to answering_failures. work is moved into
  // a mutable lambda, so it may change its own captures when called.
  backend.runtime.spawn_blocking(
      answering_failures(respond, [respond, work = std::move(work)]() mutable { respond(work()); }));
}

// ---- Inline commands (main thread) ------------------------------------------

void cancel_preview(const SharedBackend& backend, InvokeRequest& request) {
  // Both ids are decoded before the session is touched. The zeros are only placeholders.
  std::uint64_t generation = 0, request_id = 0;
  if (!take(request, argument<std::uint64_t>(request, "generation"), generation) ||
      !take(request, argument<std::uint64_t>(request, "requestId"), request_id)) {
    return;
  }
  // cancel_preview_body raises the cancel counter only when the generation is still current. A
  // cancel for an older photo is still answered with null.
  request.respond(answer_of(cancel_preview_body(*backend->session, generation, request_id)));
}

// Runs on the calling thread. open_about_resource accepts only "licenses" or "website" and refuses
// any other name.
void open_about(const SharedBackend& backend, InvokeRequest& request) {
  std::string resource;
  if (!take(request, argument<std::string>(request, "resource"), resource)) return;
  request.respond(answer_of(open_about_resource(backend->opener, backend->executable_folder, resource)));
}

// ---- Commands on a runtime worker ---------------------------------------------

void commit_preview(const SharedBackend& backend, InvokeRequest& request) {
  std::uint64_t generation = 0, revision = 0;
  if (!take(request, argument<std::uint64_t>(request, "generation"), generation) ||
      !take(request, argument<std::uint64_t>(request, "revision"), revision)) {
    return;
  }
  // commit_preview_task refuses if the generation, the revision or the cancel counter has moved
  // since the pending render began, and also while no pending preview exists.
  request.respond(answer_of(commit_preview_task(*backend->session, generation, revision)));
}

void preview_image(const SharedBackend& backend, InvokeRequest& request) {
  std::uint64_t revision = 0;
  if (!take(request, argument<std::uint64_t>(request, "revision"), revision)) return;
  // preview_image_task checks the revision against the session, then copies or encodes the
  // background outside the lock.
  request.respond(answer_of(preview_image_task(*backend->session, revision)));
}

void preview_overlay(const SharedBackend& backend, InvokeRequest& request) {
  std::uint64_t revision = 0;
  if (!take(request, argument<std::uint64_t>(request, "revision"), revision)) return;
  // Answers the footer bar's PNG, or an error when the preview has no overlay.
  request.respond(answer_of(preview_overlay_task(*backend->session, revision)));
}

void preview_layer(const SharedBackend& backend, InvokeRequest& request) {
  std::uint64_t revision = 0, index = 0;
  if (!take(request, argument<std::uint64_t>(request, "revision"), revision) ||
      !take(request, argument<std::uint64_t>(request, "index"), index)) {
    return;
  }
  // An index at or past the layer count is refused inside preview_layer_task. It is never used to
  // index out of range.
  request.respond(answer_of(preview_layer_task(*backend->session, revision, index)));
}

// ---- Blocking commands: decoded on a worker, run on the blocking pool ---------

void open_photo(const SharedBackend& backend, InvokeRequest& request) {
  // open_photo takes no arguments. The whole task, file dialog and ExifTool included, runs on the
  // blocking pool. The shared backend is captured so Backend lives until the task ends.
  on_blocking_pool(*backend, request.respond, [backend] {
    auto record = open_photo_task(backend->dialogs, *backend->session, backend->executable_folder);
    if (!record) return Answer::error(std::move(record.error()));
    // An empty record means the dialog ended without a choice, so the answer is null, not an
    // error.
    if (!*record) return null_answer();
    return Answer::json_text(model::serialize_photo_record(**record));
  });
}

void render_preview(const SharedBackend& backend, InvokeRequest& request) {
  RenderArguments arguments;
  const nlohmann::json& args = request.args;
  // All ten arguments are decoded in this order on the runtime worker. Only a fully decoded set is
  // moved to the blocking pool.
  if (!take(request, argument<std::uint64_t>(request, "generation"), arguments.generation) ||
      !take(request, argument<std::uint64_t>(request, "requestId"), arguments.requestId) ||
      !take(request, model::footer_argument(args), arguments.footer) ||
      !take(request, argument<std::uint8_t>(request, "barPercent"), arguments.barPercent) ||
      !take(request, argument<std::uint8_t>(request, "jpegQuality"), arguments.jpegQuality) ||
      !take(request, model::positions_argument(args), arguments.positions) ||
      !take(request, model::frame_style_argument(args), arguments.frameStyle) ||
      !take(request, model::palette_argument(args), arguments.palette) ||
      !take(request, model::frame_options_argument(args), arguments.frameOptions) ||
      !take(request, model::text_options_argument(args), arguments.textOptions)) {
    return;
  }
  on_blocking_pool(*backend, request.respond, [backend, arguments = std::move(arguments)] {
    auto record = render_preview_task(*backend->session, arguments);
    if (!record) return Answer::error(std::move(record.error()));
    return Answer::json_text(model::serialize_preview_record(*record));
  });
}

void export_current(const SharedBackend& backend, InvokeRequest& request) {
  std::uint64_t revision = 0;
  std::string format;
  if (!take(request, argument<std::uint64_t>(request, "revision"), revision) ||
      !take(request, argument<std::string>(request, "format"), format)) {
    return;
  }
  // Only "jpg" and "png" pass. Any other format is refused here, before any save dialog can open.
  if (!is_export_format(format)) {
    request.respond(Answer::error(std::string(unsupported_format_message)));
    return;
  }
  on_blocking_pool(*backend, request.respond, [backend, revision, format = std::move(format)] {
    auto written = export_current_task(backend->dialogs, *backend->session, revision, format);
    if (!written) return Answer::error(std::move(written.error()));
    // No chosen file gives null. Otherwise the written path is answered as a JSON string.
    if (!*written) return null_answer();
    std::string json;
    model::serialize_string(json, **written);
    return Answer::json_text(std::move(json));
  });
}

void list_styles(const SharedBackend& backend, InvokeRequest& request) {
  // The data folder is worked out on every call. list_styles_task receives it as an Outcome, so a
  // failed executable-folder lookup reaches that task.
  on_blocking_pool(*backend, request.respond, [backend] { return answer_of(list_styles_task(data_dir(backend->executable_folder))); });
}

void save_style(const SharedBackend& backend, InvokeRequest& request) {
  model::Style style;
  bool replace = false;
  // The style is decoded before "replace", so a bad style is the error named even when "replace"
  // is also missing.
  if (!take(request, model::style_argument(request.args), style) ||
      !take(request, argument<bool>(request, "replace"), replace)) {
    return;
  }
  on_blocking_pool(*backend, request.respond, [backend, style = std::move(style), replace] {
    return answer_of(save_style_task(data_dir(backend->executable_folder), style, replace));
  });
}

void rename_style(const SharedBackend& backend, InvokeRequest& request) {
  std::string old_name, new_name;
  if (!take(request, argument<std::string>(request, "oldName"), old_name) ||
      !take(request, argument<std::string>(request, "newName"), new_name)) {
    return;
  }
  on_blocking_pool(*backend, request.respond,
                   [backend, old_name = std::move(old_name), new_name = std::move(new_name)] {
                     // Both names are moved into the task. Whether a name is valid or already
                     // taken is decided by rename_style_task.
                     return answer_of(rename_style_task(data_dir(backend->executable_folder), old_name, new_name));
                   });
}

// ---- The table ------------------------------------------------------------------

enum class Runs { at_once, as_task };

// One table row: the page's command name, where its body runs, and the body itself, which answers
// through the request's responder.
struct Command {
  std::string_view name;
  Runs runs;
  void (*body)(const SharedBackend&, InvokeRequest&);
};

// at_once bodies run on the calling thread. as_task bodies run on a runtime worker, and blocking
// ones then move to the blocking pool.
constexpr std::array<Command, 12> commands = {{
    {"open_photo", Runs::as_task, open_photo},
    {"render_preview", Runs::as_task, render_preview},
    {"cancel_preview", Runs::at_once, cancel_preview},
    {"commit_preview", Runs::as_task, commit_preview},
    {"preview_image", Runs::as_task, preview_image},
    {"preview_overlay", Runs::as_task, preview_overlay},
    {"preview_layer", Runs::as_task, preview_layer},
    {"export_current", Runs::as_task, export_current},
    {"list_styles", Runs::as_task, list_styles},
    {"save_style", Runs::as_task, save_style},
    {"rename_style", Runs::as_task, rename_style},
    {"open_about_resource", Runs::at_once, open_about},
}};

}  // namespace

// Scans the whole table without stopping, so if two rows share a name, the later row wins. False
// means the command is unknown and is left to the caller. True means a body ran or was queued,
// even if it answered with an error.
bool invoke_handler(const SharedBackend& backend, InvokeRequest request) {
  const Command* command = nullptr;
  for (const Command& candidate : commands) {
    if (candidate.name == request.command) command = &candidate;
  }
  if (command == nullptr) return false;

  if (command->runs == Runs::at_once) {
    // answering_failures builds a wrapper around the body, and the trailing () runs it at once.
    answering_failures(request.respond, [&] { command->body(backend, request); })();
    return true;
  }
  // The responder is copied before the request is moved into the task. After the move,
  // request.respond would be read from a moved-from request.
  Responder respond = request.respond;
  auto body = command->body;
  backend->runtime.spawn(answering_failures(
      std::move(respond), [backend, body, request = std::move(request)]() mutable { body(backend, request); }));
  return true;
}

InvokeHandler make_invoke_handler(SharedBackend backend) {
  // Each call copies the shared backend, so queued tasks keep Backend alive after the handler
  // itself is gone.
  return [backend = std::move(backend)](InvokeRequest request) { return invoke_handler(backend, std::move(request)); };
}

InvokeHandler make_invoke_handler(PlatformServices& services) {
  // Each call creates a new SessionMutex. Handlers built separately share no photo or preview
  // state.
  return make_invoke_handler(std::make_shared<const Backend>(Backend{
      std::make_shared<SessionMutex>(), services.dialogs, services.opener, services.runtime, &executable_folder}));
}

}  // namespace veltrano::backend
