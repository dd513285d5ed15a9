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

namespace veltrano::backend {

template <class T>
using Outcome = std::expected<T, std::string>;

inline constexpr std::string_view missing_exiftool_message = "缺少拍摄信息读取工具 ExifTool";

// The executable folder itself is `executable_folder` of the platform header;
// the commands ask it through this, so that tests can place the program elsewhere.
using ExecutableFolder = std::function<Outcome<std::filesystem::path>()>;

// "data" under the executable folder; not created, not checked.
std::filesystem::path data_dir_in(const std::filesystem::path& executable_folder);
Outcome<std::filesystem::path> data_dir();

// "tools/exiftool/exiftool" under the executable folder, which must name an
// existing regular file now; anything else (a folder too) counts as missing.
Outcome<std::filesystem::path> exiftool_path_in(const std::filesystem::path& executable_folder);
Outcome<std::filesystem::path> exiftool_path();

// The system's text for `code`, then " at path " and the path in quotes.
std::string at_path_text(int code, const std::filesystem::path& path);

}  // namespace veltrano::backend
