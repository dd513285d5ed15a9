// `open_photo`: the user chooses one photo; unless it is no regular file, its
// shooting information is read through ExifTool without any lock, and then
// the session is reset for it.
// Missing or unreadable shooting information never stops the open: it becomes
// the photo's warning, and the footer stays empty for the user to fill in.
#include <utility>

#include "veltrano/backend/commands.hpp"
#include "veltrano/engine/file_descriptor.hpp"
#include "veltrano/engine/metadata.hpp"
#include "veltrano/engine/unicode.hpp"

namespace veltrano::backend {
namespace {

struct ShootingInformation {
  model::FooterText footer;
  std::optional<std::string> warning;
};

ShootingInformation read_shooting_information(const ExecutableFolder& executable_folder,
                                              const std::filesystem::path& photo) {
  const auto metadata = [&]() -> Outcome<engine::PhotoMetadata> {
    auto tool = exiftool_path(executable_folder);
    if (!tool) return std::unexpected(tool.error());
    auto read = engine::read_photo_metadata(*tool, photo);
    if (!read) return engine_failure(read.error());
    return std::move(*read);
  }();
  if (!metadata) return {{}, metadata.error() + std::string(metadata_warning_suffix)};
  return {engine::footer_from_metadata(*metadata), metadata->Warning};
}

// The new photo starts with no previews and a fresh counter; the old counter
// is raised so that every render still running for the previous photo finds
// itself superseded.
void reset_for_photo(Session& state, std::filesystem::path photo) {
  state.generation += 1;
  state.revision += 1;
  state.committed_preview = nullptr;
  state.source_cache = nullptr;
  state.pending_preview = nullptr;
  state.committed_revision = 0;
  state.cancel_watermark->fetch_add(1, std::memory_order_acq_rel);
  state.cancel_watermark = std::make_shared<CancelCounter>(0);
  state.photo_path = std::move(photo);
}

}  // namespace

Outcome<std::optional<model::PhotoRecord>> open_photo_task(DialogService& dialogs, SessionMutex& session,
                                                           const ExecutableFolder& executable_folder) {
  auto choice = dialogs.pick_file({FileFilter{"照片", {"jpg", "jpeg", "png"}}});
  if (!choice) return std::unexpected(choice.error());
  if (!*choice) return std::nullopt;
  std::filesystem::path photo = std::move(**choice);
  // A named pipe, a device or a folder is refused before ExifTool runs, which
  // would wait on a device until its time-out, or read a whole folder.
  if (auto file = engine::open_regular_file(photo); !file) return engine_failure(file.error());

  ShootingInformation information = read_shooting_information(executable_folder, photo);

  auto guard = session.lock();
  if (!guard) return std::unexpected(guard.error());
  Session& state = **guard;
  // The record holds text: what is not UTF-8 in the name shows as U+FFFD.
  std::string name = engine::unicode::lossy_utf8(photo.filename().string());
  reset_for_photo(state, std::move(photo));
  return model::PhotoRecord{state.generation, std::move(name), std::move(information.footer),
                            std::move(information.warning)};
}

}  // namespace veltrano::backend
