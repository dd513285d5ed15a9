// The path rules beside the executable: "data" and ExifTool.
#include "veltrano/backend/paths.hpp"

#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace veltrano::backend {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// data_dir_in only builds the path from the given folder, so the folder must still be absent
// afterwards; data_dir() is checked against the parent of /proc/self/exe, the Linux link to the
// running test binary.
TEST(Paths, DataFolderLiesBesideTheExecutableAndIsNotCreated) {
  TempFolder folder;
  EXPECT_EQ(data_dir_in(folder.path()), folder.path() / "data");
  EXPECT_FALSE(fs::exists(folder.path() / "data"));

  auto real = data_dir();
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(*real, fs::read_symlink("/proc/self/exe").parent_path() / "data");
}

// The same path is probed three times in turn: absent, as a directory, then as a regular file
// written between lookups, so the last check passes only if the lookup is repeated on each call.
TEST(Paths, ExifToolMustBeAFileAndIsLookedUpAtEveryCall) {
  TempFolder folder;
  const fs::path tool = folder.path() / "tools/exiftool/exiftool";
  auto missing = exiftool_path_in(folder.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "缺少拍摄信息读取工具 ExifTool");

  fs::create_directories(tool);  // a folder of that name counts as missing
  auto folder_instead = exiftool_path_in(folder.path());
  ASSERT_FALSE(folder_instead);
  EXPECT_EQ(folder_instead.error(), "缺少拍摄信息读取工具 ExifTool");

  fs::remove(tool);
  testing::write_file(tool, "#!/bin/sh\n");  // installed while the program runs
  auto found = exiftool_path_in(folder.path());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, tool);
  // Comparing the string form fixes the exact relative layout under the given folder.
  EXPECT_EQ(found->string(), folder.path().string() + "/tools/exiftool/exiftool");
}

}  // namespace
}  // namespace veltrano::backend
