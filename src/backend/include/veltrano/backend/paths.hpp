// Where the program finds what lies beside its executable: the data folder and
// ExifTool. Nothing here creates or caches anything; every call asks afresh, so
// a tool installed while the program runs is found by the next call.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "veltrano/backend/platform.hpp"
#include "veltrano/engine/error.hpp"

namespace veltrano::backend {

template <class T>
using Outcome = std::expected<T, std::string>;

// The failure of an Outcome: one of the fixed messages, or an engine error's display.
inline std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }
inline std::unexpected<std::string> engine_failure(const engine::EngineError& error) {
  return std::unexpected(engine::fmt_engine_error(error));
}

inline constexpr std::string_view missing_exiftool_message = "缺少拍摄信息读取工具 ExifTool";

// The executable folder itself is `executable_folder` of the platform header;
// the commands ask it through this, so that tests can place the program elsewhere.
using ExecutableFolder = std::function<Outcome<std::filesystem::path>()>;

// "data" under the executable folder; not created, not checked.
std::filesystem::path data_dir_in(const std::filesystem::path& executable_folder);
Outcome<std::filesystem::path> data_dir(const ExecutableFolder& executable_folder = backend::executable_folder);

// "tools/exiftool/exiftool" under the executable folder, which must name an
// existing regular file now; anything else (a folder too) counts as missing.
Outcome<std::filesystem::path> exiftool_path_in(const std::filesystem::path& executable_folder);
Outcome<std::filesystem::path> exiftool_path(const ExecutableFolder& executable_folder = backend::executable_folder);

// The system's text for `code`, then " at path " and the path in quotes.
std::string at_path_text(int code, const std::filesystem::path& path);

}  // namespace veltrano::backend
