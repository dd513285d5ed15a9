// The path rules of the executable folder: "data" and ExifTool beside the program.
#include "veltrano/backend/paths.hpp"

#include <system_error>

#include "veltrano/engine/error.hpp"

namespace veltrano::backend {

namespace fs = std::filesystem;

fs::path data_dir_in(const fs::path& executable_folder) { return executable_folder / "data"; }

Outcome<fs::path> data_dir(const ExecutableFolder& executable_folder) {
  auto folder = executable_folder();
  if (!folder) return std::unexpected(folder.error());
  return data_dir_in(*folder);
}

Outcome<fs::path> exiftool_path_in(const fs::path& executable_folder) {
  fs::path tool = executable_folder / "tools/exiftool/exiftool";
  std::error_code error;
  // Follows links: a launcher link to the real tool counts as the tool.
  if (!fs::is_regular_file(tool, error)) return refuse(missing_exiftool_message);
  return tool;
}

Outcome<fs::path> exiftool_path(const ExecutableFolder& executable_folder) {
  auto folder = executable_folder();
  if (!folder) return std::unexpected(folder.error());
  return exiftool_path_in(*folder);
}

std::string at_path_text(int code, const fs::path& path) {
  return engine::system_error_text(code) + " at path \"" + path.string() + "\"";
}

}  // namespace veltrano::backend
