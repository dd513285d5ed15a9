// Named temporary files: the name's form, exclusive creation, and who deletes
// the file in each way out.
#include "veltrano/engine/temp_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>
#include <tuple>

#include "engine/fixtures.hpp"

namespace veltrano::engine {
namespace {

namespace fs = std::filesystem;

TEST(TempFile, IsAnEmptyNewFileNamedDotTmpAndSixLettersOrDigits) {
  fixtures::TempDir folder;
  std::set<fs::path> names;
  std::vector<TempFile> files;
  for (int i = 0; i < 200; ++i) {
    auto file = TempFile::create(folder.path());
    ASSERT_TRUE(file) << file.error().code;
    EXPECT_EQ(file->path().parent_path(), folder.path());
    EXPECT_TRUE(std::regex_match(file->path().filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
    EXPECT_TRUE(is_temp_file_name(file->path().filename().native()));
    EXPECT_EQ(fs::file_size(file->path()), 0u);
    names.insert(file->path());
    files.push_back(std::move(*file));
  }
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(folder.names().size(), 200u);
  files.clear();
  EXPECT_TRUE(folder.names().empty());
}

// Only names of exactly the form made here count as temporary files' names.
TEST(TempFile, NamesOfTheFormAreRecognisedExactly) {
  const std::pair<std::string_view, bool> cases[] = {
      {".tmpAb12Cz", true}, {".tmp000000", true}, {".tmpABC", false},     {".tmpABCDEFG", false},
      {"x.tmpABCDEF", false}, {".tmpAB-DEF", false}, {".tmpAB DEF", false}, {".TMPABCDEF", false},
      {"tmpABCDEFG", false},  {".tmp\xC3\xA9" "BCDE", false}, {".tmp", false}, {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_temp_file_name(name), expected) << name;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(is_temp_file_name(temp_file_name()));
}

// A writer with a prefix of its own makes and recognises only names of its
// own, and the two forms never overlap.
TEST(TempFile, APrefixOfItsOwnGivesNamesOfItsOwn) {
  constexpr std::string_view own = ".own-";
  fixtures::TempDir folder;
  auto file = TempFile::create(folder.path(), own);
  ASSERT_TRUE(file) << file.error().code;
  const std::string name = file->path().filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.own-[A-Za-z0-9]{6})"))) << name;
  // The name, and whether it is of the own form and of the ".tmp" form.
  const std::tuple<std::string_view, bool, bool> cases[] = {
      {name, true, false},          {".own-Ab12Cz", true, false},  {".tmpAb12Cz", false, true},
      {".own-Ab12C", false, false}, {".own-Ab12Cz9", false, false}, {".own-Ab-2Cz", false, false},
      {"x.own-Ab12Cz", false, false}, {".own-", false, false},
  };
  for (const auto& [candidate, own_form, default_form] : cases) {
    EXPECT_EQ(is_temp_file_name(candidate, own), own_form) << candidate;
    EXPECT_EQ(is_temp_file_name(candidate), default_form) << candidate;
  }
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(is_temp_file_name(temp_file_name(own), own));
}

// Exports and the folder probe take the default, a new file's usual mode; a
// writer whose text must stay private until it is complete asks for 0600.
TEST(TempFile, ModeIsTheOneAskedForLessTheUmask) {
  fixtures::TempDir folder;
  const mode_t umask_before = ::umask(022);
  auto usual = TempFile::create(folder.path());
  auto private_one = TempFile::create(folder.path(), ".own-", 0600);
  ::umask(0);
  auto unmasked = TempFile::create(folder.path(), ".own-", 0600);
  ::umask(umask_before);
  ASSERT_TRUE(usual && private_one && unmasked);
  const std::pair<const TempFile*, mode_t> cases[] = {{&*usual, 0644}, {&*private_one, 0600}, {&*unmasked, 0600}};
  for (const auto& [file, mode] : cases) {
    struct stat status {};
    ASSERT_EQ(::fstat(file->fd(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode) << file->path();
  }
}

TEST(TempFile, ReleasedFileStaysAndRemovedFileGoes) {
  fixtures::TempDir folder;
  fs::path kept;
  {
    auto file = TempFile::create(folder.path());
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "abc", 3), 3);
    kept = file->release();
    EXPECT_EQ(file->fd(), -1);
  }
  EXPECT_EQ(fs::file_size(kept), 3u);

  auto removed = TempFile::create(folder.path());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->remove(), 0);
  EXPECT_EQ(removed->remove(), ENOENT);
  EXPECT_EQ(folder.names(), std::vector<std::string>{kept.filename().string()});
}

TEST(TempFile, MovedFromObjectDeletesNothing) {
  fixtures::TempDir folder;
  auto file = TempFile::create(folder.path());
  ASSERT_TRUE(file);
  {
    TempFile moved = std::move(*file);
    { TempFile emptied = std::move(*file); }
    EXPECT_TRUE(fs::exists(moved.path()));
  }
  EXPECT_TRUE(folder.names().empty());
}

TEST(TempFile, FailureNamesTheSystemErrorAndTheNameTried) {
  fixtures::TempDir folder;
  auto missing = TempFile::create(folder.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().path.parent_path(), folder.path() / "missing");

  if (::geteuid() == 0) GTEST_SKIP() << "root may write any folder";
  ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
  auto refused = TempFile::create(folder.path());
  ::chmod(folder.path().c_str(), 0755);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EACCES);
}

}  // namespace
}  // namespace veltrano::engine
