// The style library store: "styles.json" in the data folder, read without a
// lock, changed only under an exclusive non-waiting lock on "styles.lock" (and
// on the one beside the file a linked "styles.json" leads to) and replaced in
// one step through a temporary file, so that the file on disk is always either
// the old or the new complete library. Nothing is kept in memory between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "veltrano/backend/paths.hpp"
#include "veltrano/model/records.hpp"

namespace veltrano::backend {

inline constexpr std::size_t max_styles_file_bytes = 262'144;
inline constexpr std::uint32_t styles_file_version = 7;
inline constexpr std::size_t max_styles = 100;

// The validated library; a missing file is an empty library of version 7.
Outcome<model::Library> load_style_library(const std::filesystem::path& folder);

// Nothing, or the message of the first rule the library breaks.
Outcome<void> validate_style_library(const model::Library& library);

// Replaces the entry of the same name (`replace`) or appends; the styles as written.
Outcome<std::vector<model::Style>> save_style_entry(const std::filesystem::path& folder, const model::Style& style,
                                                    bool replace);

// Renames the first style called `old_name` in its place; the styles as written.
Outcome<std::vector<model::Style>> rename_style_entry(const std::filesystem::path& folder, std::string_view old_name,
                                                      std::string_view new_name);

// "保存样式失败，原文件已保留：" and the system's text of `code`.
std::string save_failure_message(int code);

// The bodies of `list_styles`, `save_style` and `rename_style`, given the
// data folder as `data_dir` resolved it.
Outcome<std::vector<model::Style>> list_styles_task(const Outcome<std::filesystem::path>& folder);
Outcome<std::vector<model::Style>> save_style_task(const Outcome<std::filesystem::path>& folder,
                                                   const model::Style& style, bool replace);
Outcome<std::vector<model::Style>> rename_style_task(const Outcome<std::filesystem::path>& folder,
                                                     std::string_view old_name, std::string_view new_name);

}  // namespace veltrano::backend
