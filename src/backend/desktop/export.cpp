// `export_current`: writes the committed preview to a file chosen in a save
// dialog. The dialog is shown without the session lock, so the preview is
// checked again afterwards; the lock is then held for the whole write, so no
// commit or open can change what is being written.
#include "veltrano/engine/export.hpp"

#include <cctype>

#include "veltrano/backend/commands.hpp"
#include "veltrano/engine/unicode.hpp"

namespace veltrano::backend {
namespace {

constexpr std::string_view wait_for_preview_message = "请等待当前设置的预览完成";
constexpr std::string_view changed_message = "设置已改变，请重新导出";

// A name without a file name part ("." and ".." included) has an empty stem.
std::string file_name_of(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name == "." || name == "..") name.clear();
  return name;
}

// The name up to its last ".", unless that point is its first character.
std::string stem_of(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string upper_case(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

struct ExportSource {
  std::filesystem::path photo;
};

Outcome<ExportSource> check_committed(SessionMutex& session, std::uint64_t revision) {
  auto guard = session.lock();
  if (!guard) return std::unexpected(guard.error());
  Session& state = **guard;
  if (state.committed_revision != revision || !state.committed_preview) return refuse(wait_for_preview_message);
  if (!state.photo_path) return refuse(no_photo_message);
  return ExportSource{*state.photo_path};
}

}  // namespace

bool is_export_format(std::string_view format) { return format == "jpg" || format == "png"; }

// A name that is not UTF-8 is proposed as text, each ill-formed sequence as U+FFFD.
std::string proposed_export_name(const std::filesystem::path& photo, std::string_view format) {
  return engine::unicode::lossy_utf8(stem_of(file_name_of(photo))) + "_watermark." + std::string(format);
}

std::filesystem::path with_export_extension(const std::filesystem::path& chosen, std::string_view format) {
  std::string name = file_name_of(chosen);
  if (name.empty()) return chosen;
  return chosen.parent_path() / (stem_of(name) + "." + std::string(format));
}

Outcome<std::optional<std::string>> export_current_task(DialogService& dialogs, SessionMutex& session,
                                                        std::uint64_t revision, std::string_view format) {
  auto source = check_committed(session, revision);
  if (!source) return std::unexpected(source.error());

  std::optional<std::filesystem::path> start_folder;
  if (source->photo.has_parent_path()) start_folder = source->photo.parent_path();
  auto choice = dialogs.save_file(proposed_export_name(source->photo, format),
                                  {FileFilter{upper_case(format), {std::string(format)}}}, start_folder);
  if (!choice) return std::unexpected(choice.error());
  if (!*choice) return std::nullopt;
  std::filesystem::path target = with_export_extension(**choice, format);

  auto guard = session.lock();
  if (!guard) return std::unexpected(guard.error());
  Session& state = **guard;
  if (state.committed_revision != revision) return refuse(changed_message);
  if (!state.committed_preview) return refuse(no_preview_message);
  // Held until the file is written and verified, on success and on failure.
  auto written = engine::export_image(*state.committed_preview, target, state.committed_jpeg_quality);
  if (!written) return engine_failure(written.error());
  return engine::unicode::lossy_utf8(written->string());
}

}  // namespace veltrano::backend
