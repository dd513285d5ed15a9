// The bodies of the page's commands, apart from the dispatcher that decodes
// their arguments and starts them. Every body answers a value or a message;
// none throws on an ordinary failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrano/backend/paths.hpp"
#include "veltrano/backend/platform.hpp"
#include "veltrano/backend/session.hpp"
#include "veltrano/engine/render.hpp"
#include "veltrano/model/records.hpp"

namespace veltrano::backend {

inline constexpr std::string_view stale_preview_message = "设置已改变，请重新预览";
inline constexpr std::string_view no_preview_message = "请先生成预览";
inline constexpr std::string_view photo_switched_message = "照片已切换，请重新预览";
inline constexpr std::string_view no_photo_message = "请先选择照片";

// ---- The preview protocol --------------------------------------------------

// Raises the counter to `request_id` when `generation` is the current one.
Outcome<void> cancel_preview_body(SessionMutex& session, std::uint64_t generation, std::uint64_t request_id);

// Moves the pending preview into the committed slot, if nothing changed since it was started.
Outcome<void> commit_preview_task(SessionMutex& session, std::uint64_t generation, std::uint64_t revision);

// The preview the raster commands serve for `revision`: pending, else committed.
Outcome<engine::SharedPreview> current_preview(SessionMutex& session, std::uint64_t revision);

Outcome<engine::Bytes> preview_image_task(SessionMutex& session, std::uint64_t revision);
Outcome<engine::Bytes> preview_overlay_task(SessionMutex& session, std::uint64_t revision);
Outcome<engine::Bytes> preview_layer_task(SessionMutex& session, std::uint64_t revision, std::uint64_t index);

// ---- Opening photos and rendering previews -------------------------------

inline constexpr std::string_view metadata_warning_suffix = "；可点击“文字/Logo设置”手动填写";

// No record when the dialog is cancelled.
Outcome<std::optional<model::PhotoRecord>> open_photo_task(DialogService& dialogs, SessionMutex& session,
                                                           const ExecutableFolder& executable_folder);

struct RenderArguments {
  std::uint64_t generation = 0;
  std::uint64_t requestId = 0;
  model::FooterText footer;
  std::uint8_t barPercent = 0;
  std::uint8_t jpegQuality = 0;
  model::Positions positions;
  model::FrameStyle frameStyle = model::FrameStyle::bar;
  model::Palette palette = model::Palette::light;
  model::FrameOptions frameOptions;
  std::optional<model::TextOptions> textOptions;  // none: the default text options
};

Outcome<model::PreviewRecord> render_preview_task(SessionMutex& session, const RenderArguments& arguments);

model::PreviewRecord build_preview_record(const engine::RenderedPreview& preview, std::uint64_t revision);

// ---- Export ----------------------------------------------------------------

inline constexpr std::string_view unsupported_format_message = "不支持的导出格式";

// "jpg" and "png" only, byte for byte.
bool is_export_format(std::string_view format);

// The photo's stem, "_watermark.", the format.
std::string proposed_export_name(const std::filesystem::path& photo, std::string_view format);

// `chosen` with the extension of its file name replaced by (or extended with) `format`.
std::filesystem::path with_export_extension(const std::filesystem::path& chosen, std::string_view format);

// The written path as text, or none when the dialog is cancelled.
Outcome<std::optional<std::string>> export_current_task(DialogService& dialogs, SessionMutex& session,
                                                        std::uint64_t revision, std::string_view format);

// ---- About -----------------------------------------------------------------

// "licenses" opens the folder beside the program, "website" the maker's site.
Outcome<void> open_about_resource(Opener& opener, const ExecutableFolder& executable_folder, std::string_view resource);

// A file:// URI of an absolute path, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace veltrano::backend
