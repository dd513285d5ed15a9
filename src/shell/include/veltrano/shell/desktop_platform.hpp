// The desktop's own implementations of the backend's dialogs and opener:
// GTK's native file choosers and GIO's default handlers.
#pragma once

#include "veltrano/backend/platform.hpp"

namespace veltrano::shell {

// Each dialog is shown on the main thread while the calling thread waits for
// its answer; calling from the main thread itself is refused.
class GtkDialogService final : public backend::DialogService {
 public:
  Choice pick_file(const std::vector<backend::FileFilter>& filters) override;
  Choice save_file(const std::string& default_name, const std::vector<backend::FileFilter>& filters,
                   const std::optional<std::filesystem::path>& start_folder) override;
};

// Hands file:// and https:// addresses to the desktop's default handler;
// other schemes are refused. No shell is involved.
class GioOpener final : public backend::Opener {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override;
};

}  // namespace veltrano::shell
