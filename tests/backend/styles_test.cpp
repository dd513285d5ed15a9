// The style library store on a real folder: limits, versions, validation,
// replace and rename, the lock held by another process or made by another
// user, a final replace that fails, pipes, sockets, devices and folders in
// the file's place, links (the locks a change through one takes, and the ones
// other users put in shared folders), a lock file that is a link, the whole
// mode, the owner and group, what killed saves leave and who may read it, and
// the other files it never touches, other users' among them.
#include "veltrano/backend/styles.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "temp_folder.hpp"
#include "veltrano/engine/error.hpp"
#include "veltrano/engine/file_descriptor.hpp"
#include "veltrano/model/json.hpp"

namespace veltrano::backend {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// The store's temporary files are named so, and nothing else is.
const std::string temp_prefix = ".veltrano-styles-";

std::vector<std::string> temp_files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(temp_prefix)) names.push_back(name);
  }
  return names;
}

model::Style make_style(std::string name) {
  model::Style style;
  style.name = std::move(name);
  style.settings.barPercent = 12;
  style.settings.jpegQuality = 90;
  style.settings.signature = "Alex";
  return style;
}

// The error of an outcome, or a text no message equals when it succeeded.
template <class T>
std::string error_of(const Outcome<T>& outcome) {
  return outcome ? "(succeeded)" : outcome.error();
}

const std::string busy_message = "个人样式正在被另一个窗口保存，请稍后重试";

std::vector<std::string> names_of(const std::vector<model::Style>& styles) {
  std::vector<std::string> names;
  for (const auto& style : styles) names.push_back(style.name);
  return names;
}

// The names joined by commas.
std::string fmt_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

class StyleStore : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return folder_.path() / "data"; }
  std::filesystem::path styles_json() const { return data() / "styles.json"; }

  void write_library(const model::Library& library) {
    std::filesystem::create_directories(data());
    write_file(styles_json(), model::serialize_library_pretty(library));
  }

  void write_styles(std::vector<std::string> names, std::uint32_t version = 7) {
    model::Library library{version, {}};
    for (auto& name : names) library.styles.push_back(make_style(std::move(name)));
    write_library(library);
  }

  TempFolder folder_;
};

TEST_F(StyleStore, MissingFileIsAnEmptyLibraryAndTheFirstSaveCreatesBothFiles) {
  auto listed = list_styles_task(data());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(std::filesystem::exists(data()));

  auto saved = save_style_entry(data(), make_style("Street"), false);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(names_of(*saved), std::vector<std::string>{"Street"});
  EXPECT_EQ(read_file(styles_json()), model::serialize_library_pretty({7, {make_style("Street")}}));
  EXPECT_TRUE(std::filesystem::is_regular_file(data() / "styles.lock"));
  EXPECT_EQ(std::filesystem::file_size(data() / "styles.lock"), 0u);
  EXPECT_TRUE(temp_files_in(data()).empty());
}

TEST_F(StyleStore, DataFolderFailureIsAnsweredUnchanged) {
  Outcome<std::filesystem::path> unresolved = std::unexpected(std::string("无法定位程序目录"));
  EXPECT_EQ(error_of(list_styles_task(unresolved)), "无法定位程序目录");
  EXPECT_EQ(error_of(save_style_task(unresolved, make_style("A"), false)), "无法定位程序目录");
  EXPECT_EQ(error_of(rename_style_task(unresolved, "A", "B")), "无法定位程序目录");
}

TEST_F(StyleStore, SizeLimitIsMeasuredByWhatIsRead) {
  std::filesystem::create_directories(data());
  std::string text = model::serialize_library_pretty({7, {make_style("A")}});
  text.resize(max_styles_file_bytes, ' ');  // white space may follow the library
  write_file(styles_json(), text);
  auto loaded = load_style_library(data());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->styles.size(), 1u);

  write_file(styles_json(), text + " ");
  EXPECT_EQ(error_of(load_style_library(data())), "样式文件超过 256 KiB");
  EXPECT_EQ(error_of(save_style_entry(data(), make_style("B"), false)), "样式文件超过 256 KiB");
  EXPECT_EQ(read_file(styles_json()), text + " ");
}

TEST_F(StyleStore, OlderVersionIsReadAndWrittenBackAsSeven) {
  write_styles({"A"}, 3);
  auto loaded = load_style_library(data());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->version, 3u);

  ASSERT_TRUE(rename_style_entry(data(), "A", "A"));
  EXPECT_EQ(read_file(styles_json()), model::serialize_library_pretty({7, {make_style("A")}}));
}

TEST_F(StyleStore, UnsupportedVersionsRefuseEveryCommand) {
  for (std::uint32_t version : {0u, 8u}) {
    write_styles({"A"}, version);
    const std::string before = read_file(styles_json());
    const std::string message = "样式文件版本不受支持，请使用对应版本的软件";
    EXPECT_EQ(error_of(list_styles_task(data())), message) << version;
    EXPECT_EQ(error_of(save_style_entry(data(), make_style("B"), false)), message) << version;
    EXPECT_EQ(error_of(rename_style_entry(data(), "A", "C")), message) << version;
    EXPECT_EQ(read_file(styles_json()), before);
  }
}

TEST_F(StyleStore, UnreadableFilesAnswerTheirMessageAndStayAsTheyAre) {
  std::filesystem::create_directories(data());
  write_file(styles_json(), "{\"version\": 7, \"styles\": []} x");
  auto corrupt = load_style_library(data());
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().starts_with("样式文件损坏或格式不受支持：")) << corrupt.error();
  EXPECT_GT(corrupt.error().size(), std::string("样式文件损坏或格式不受支持：").size());
  EXPECT_TRUE(error_of(save_style_entry(data(), make_style("B"), false)).starts_with("样式文件损坏或格式不受支持："));
  EXPECT_EQ(read_file(styles_json()), "{\"version\": 7, \"styles\": []} x");

  // A file in place of the data folder cannot be opened into.
  TempFolder other;
  write_file(other.path() / "data", "");
  EXPECT_EQ(error_of(load_style_library(other.path() / "data")),
            "无法读取个人样式：" + engine::system_error_text(ENOTDIR));
}

// A file padded with zeros, as a crash can leave it: a NUL byte does not end
// the text, so every command refuses the file and leaves it as it is.
TEST_F(StyleStore, NothingButWhiteSpaceMayFollowTheLibrary) {
  using namespace std::string_literals;
  const std::string library = model::serialize_library_pretty({7, {make_style("A")}});
  const std::size_t last_line = std::count(library.begin(), library.end(), '\n') + 1;
  const std::string after_library =
      "样式文件损坏或格式不受支持：trailing characters at line " + std::to_string(last_line) + " column 2";
  const std::pair<std::string, std::string> cases[] = {
      {library + "\0"s, after_library},
      {library + std::string(4096, '\0'), after_library},
      {library + "\0{\"version\": 7, \"styles\": []}"s, after_library},
      {library + " \n\0"s, "样式文件损坏或格式不受支持：trailing characters at line " + std::to_string(last_line + 1) +
                               " column 1"},
  };
  std::filesystem::create_directories(data());
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text.size());
    write_file(styles_json(), text);
    EXPECT_EQ(error_of(load_style_library(data())), message);
    EXPECT_EQ(error_of(save_style_entry(data(), make_style("B"), false)), message);
    EXPECT_EQ(error_of(rename_style_entry(data(), "A", "C")), message);
    EXPECT_EQ(read_file(styles_json()), text);
  }
  write_file(styles_json(), library + " \r\n\t ");
  auto loaded = load_style_library(data());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(names_of(loaded->styles), std::vector<std::string>{"A"});
}

TEST_F(StyleStore, HundredStylesAtMost) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("S" + std::to_string(i));
  write_styles(names);
  const std::string before = read_file(styles_json());
  EXPECT_EQ(error_of(save_style_entry(data(), make_style("S100"), false)), "最多保存 100 个个人样式");
  EXPECT_EQ(read_file(styles_json()), before);
  ASSERT_TRUE(save_style_entry(data(), make_style("S5"), true));  // replacing keeps the count
}

TEST_F(StyleStore, NameRules) {
  const std::string bad = "样式名称须为 1–40 个字符，首尾不能有空格或控制字符";
  struct Case {
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"Trailing ", false},
      {" Leading", false},
      {"Ideographic\u3000", false},
      {"Tab\tInside", false},
      {"C1\u0085", false},
      {std::string(41, 'x'), false},
      {std::string(40, 'x'), true},
      {[] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "风";
         return s;
       }(),
       true},
      {"In the middle is fine", true},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    auto saved = save_style_entry(folder.path(), make_style(c.name), false);
    if (c.accepted) {
      EXPECT_TRUE(saved) << c.name << ": " << saved.error();
    } else {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error(), bad) << c.name;
      EXPECT_FALSE(std::filesystem::exists(folder.path() / "styles.json"));
    }
  }
}

TEST_F(StyleStore, NamesAreComparedByteForByte) {
  ASSERT_TRUE(save_style_entry(data(), make_style("Film"), false));
  auto both = save_style_entry(data(), make_style("film"), false);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(names_of(*both), (std::vector<std::string>{"Film", "film"}));
  EXPECT_EQ(error_of(save_style_entry(data(), make_style("Film"), false)), "已有同名样式，请换一个名称或使用更新所选");
}

TEST_F(StyleStore, SettingsRules) {
  const std::string bad = "样式参数无效：底栏须为 1–50%，质量须为 1–100，署名不超过 512 字且不含控制字符";
  struct Case {
    const char* what;
    std::function<void(model::Settings&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bar 60", [](model::Settings& s) { s.barPercent = 60; }, bad},
      {"bar 0", [](model::Settings& s) { s.barPercent = 0; }, bad},
      {"quality 0", [](model::Settings& s) { s.jpegQuality = 0; }, bad},
      {"quality 101", [](model::Settings& s) { s.jpegQuality = 101; }, bad},
      {"line break", [](model::Settings& s) { s.signature = "a\nb"; }, bad},
      {"513 characters", [](model::Settings& s) { s.signature = std::string(513, 's'); }, bad},
      {"512 characters", [](model::Settings& s) { s.signature = std::string(512, 's'); }, ""},
      {"bar 50, quality 100", [](model::Settings& s) { s.barPercent = 50, s.jpegQuality = 100; }, ""},
      // The engine's checks run first and answer their whole text.
      {"logo 40", [](model::Settings& s) { s.textOptions.logo.widthPercent = 40, s.barPercent = 0; },
       "Logo 设置无效：Logo 宽度须为 2–30%"},
      {"frame", [](model::Settings& s) { s.frameOptions.blurStrength = 101; },
       "边框设置无效：边距须为 0–50%，模糊强度须为 0–100"},
      {"position",
       [](model::Settings& s) {
         s.positions[model::LayerField::title] = {1.5f, 0};
       },
       "文字排版失败：文字位置超出画布，请重新拖动或恢复默认位置"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    model::Style style = make_style("S");
    c.change(style.settings);
    auto saved = save_style_entry(folder.path(), style, false);
    if (c.message.empty()) {
      EXPECT_TRUE(saved) << c.what << ": " << saved.error();
    } else {
      ASSERT_FALSE(saved) << c.what;
      EXPECT_EQ(saved.error(), c.message) << c.what;
    }
  }
}

TEST_F(StyleStore, ReplaceKeepsThePlaceAndSaveAppends) {
  write_styles({"A", "B", "C"});
  model::Style changed = make_style("B");
  changed.settings.barPercent = 30;
  auto replaced = save_style_entry(data(), changed, true);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(names_of(*replaced), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ((*replaced)[1].settings.barPercent, 30);

  auto appended = save_style_entry(data(), make_style("D"), false);
  ASSERT_TRUE(appended);
  EXPECT_EQ(names_of(*appended), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(names_of(load_style_library(data())->styles), names_of(*appended));

  EXPECT_EQ(error_of(save_style_entry(data(), make_style("E"), true)), "所选样式已不存在，请重新加载样式");
}

TEST_F(StyleStore, RenameRules) {
  write_styles({"A", "B"});
  auto same = rename_style_entry(data(), "A", "A");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(names_of(*same), (std::vector<std::string>{"A", "B"}));

  const std::string before = read_file(styles_json());
  EXPECT_EQ(error_of(rename_style_entry(data(), "A", "B")), "样式名称重复");
  EXPECT_EQ(error_of(rename_style_entry(data(), "Z", "Y")), "所选样式已不存在，请重新加载样式");
  // The new name is taken as sent, untrimmed, and so held to the name rules.
  EXPECT_EQ(error_of(rename_style_entry(data(), "A", " A")), "样式名称须为 1–40 个字符，首尾不能有空格或控制字符");
  EXPECT_EQ(read_file(styles_json()), before);

  auto renamed = rename_style_entry(data(), "A", "Z");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(names_of(*renamed), (std::vector<std::string>{"Z", "B"}));
  EXPECT_EQ((*renamed)[0].settings, make_style("A").settings);
}

TEST_F(StyleStore, WrittenTextOverTheLimitIsRefused) {
  // Styles with long custom texts fill the file close to the limit; one more tips it over.
  std::string long_text;
  for (int i = 0; i < 512; ++i) long_text += "签";
  auto big_style = [&](std::string name) {
    model::Style style = make_style(std::move(name));
    for (int k = 0; k < 8; ++k) {
      style.settings.textOptions.custom[static_cast<model::LayerField>(int(model::LayerField::custom1) + k)] =
          long_text;
    }
    return style;
  };
  model::Library library{7, {}};
  while (model::serialize_library_pretty(library).size() <= max_styles_file_bytes) {
    library.styles.push_back(big_style("S" + std::to_string(library.styles.size())));
  }
  library.styles.pop_back();
  write_library(library);
  const std::string before = read_file(styles_json());
  EXPECT_EQ(error_of(save_style_entry(data(), big_style("Last"), false)), "样式文件超过 256 KiB，请缩短署名");
  EXPECT_EQ(read_file(styles_json()), before);
  EXPECT_TRUE(temp_files_in(data()).empty());
}

// Blocks until `fd` is readable or 10 s passed, so a wrong lock never hangs the test.
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 10'000);
}

TEST_F(StyleStore, LockHeldByAnotherProcessAnswersBusyAtOnce) {
  write_styles({"A"});
  const std::string before = read_file(styles_json());
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open((data() / "styles.lock").c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    wait_readable(release[0]);
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  EXPECT_EQ(error_of(save_style_entry(data(), make_style("B"), false)), busy_message);
  EXPECT_EQ(error_of(rename_style_entry(data(), "A", "C")), busy_message);
  auto listed = list_styles_task(data());  // reading takes no lock
  ASSERT_TRUE(listed);
  EXPECT_EQ(names_of(*listed), std::vector<std::string>{"A"});

  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(styles_json()), before);
  EXPECT_TRUE(save_style_entry(data(), make_style("B"), false));
}

// A child process running a body, and the pipe it answers on.
struct Child {
  pid_t pid = -1;
  int answer = -1;
};

Child start_child(const std::function<std::string()>& body) {
  int answer[2];
  if (::pipe(answer) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    std::string message = body();
    (void)!::write(answer[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  return {child, answer[0]};
}

// Waits for the child and answers the text it wrote.
std::string finish_child(Child child) {
  if (child.pid < 0) return "(no child)";
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(child.answer, buffer, sizeof buffer)) > 0;)
    message.append(buffer, static_cast<std::size_t>(n));
  ::close(child.answer);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child failed)";
  return message;
}

// Runs `body` in a child process and answers the text it wrote.
std::string in_child(const std::function<std::string()>& body) { return finish_child(start_child(body)); }

// Runs `body` in a child process that has become the user `uid`, of the group
// `gid` and members of `groups` besides, as a real other user is; which takes root.
std::string as_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<std::string()>& body) {
  return in_child([&] {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      return "(cannot become " + std::to_string(uid) + ")";
    }
    return body();
  });
}

// A socket's file at `path`, as a program listening there leaves it.
void make_socket(const std::filesystem::path& path) {
  engine::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  path.native().copy(address.sun_path, path.native().size());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// Every command refuses a named pipe, a device, a socket or a folder in the
// file's place at once, each with the one message that loading it gives, and
// a refused change leaves the lock free for the next one.
TEST_F(StyleStore, AnythingButARegularFileIsRefusedAtOnce) {
  namespace fs = std::filesystem;
  const std::string not_a_file = "无法读取个人样式：styles.json 不是普通文件";
  // The system does not open a socket's file.
  const std::string socket_refused = "无法读取个人样式：" + engine::system_error_text(ENXIO);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, not_a_file},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, not_a_file},
      {"socket", [](const fs::path& p) { make_socket(p); }, socket_refused},
      {"link to a socket",
       [](const fs::path& p) {
         make_socket(p.parent_path() / "listening");
         fs::create_symlink("listening", p);
       },
       socket_refused},
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       "无法读取个人样式：" + engine::system_error_text(EISDIR)},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    c.make(folder.path() / "styles.json");
    // In a child under an alarm, so that a call that blocks fails instead of hanging the test.
    std::string answers = in_child([&] {
      ::alarm(60);
      return error_of(list_styles_task(folder.path())) + "\n" +
             error_of(save_style_entry(folder.path(), make_style("A"), false)) + "\n" +
             error_of(rename_style_entry(folder.path(), "A", "B"));
    });
    EXPECT_EQ(answers, c.message + "\n" + c.message + "\n" + c.message) << c.what;

    fs::remove(folder.path() / "styles.json");
    auto saved = save_style_entry(folder.path(), make_style("A"), false);
    EXPECT_TRUE(saved) << c.what << ": " << error_of(saved);
  }
}

// Each mode's bits, setuid, setgid and sticky included. For a user other than
// root a write clears setuid, and setgid with group execution, so the bits
// hold only if they are set once the text is in.
std::string modes_not_kept(const std::filesystem::path& data) {
  std::string wrong;
  for (mode_t mode : {0600, 0640, 02640, 01600, 04750, 02750, 07755}) {
    std::filesystem::create_directories(data);
    write_file(data / "styles.json", model::serialize_library_pretty({7, {make_style("A")}}));
    struct stat status {};
    if (::chmod((data / "styles.json").c_str(), mode) != 0 || ::stat((data / "styles.json").c_str(), &status) != 0) {
      return "(cannot set up " + std::to_string(mode) + ")";
    }
    // As far as the system lets this user set them on the old file.
    const mode_t before = status.st_mode & 07777;
    if (!save_style_entry(data, make_style("B"), false)) return "(save failed)";
    if (::stat((data / "styles.json").c_str(), &status) != 0) return "(no file)";
    char line[64];
    std::snprintf(line, sizeof line, "%04o became %04o; ", unsigned(before), unsigned(status.st_mode & 07777));
    if ((status.st_mode & 07777) != before) wrong += line;
  }
  return wrong;
}

TEST_F(StyleStore, TheNewFileKeepsTheWholeMode) {
  EXPECT_EQ(modes_not_kept(data()), "");
  if (::geteuid() != 0) return;
  // Root keeps every bit whatever the order; an ordinary user is the real test.
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  const std::filesystem::path theirs = folder_.path() / "nobody";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(as_user(65534, 65534, {}, [&] { return modes_not_kept(theirs / "data"); }), "");
}

// A link in the file's place stays a link: the file at its end is read and
// replaced, and created there when it does not exist yet.
TEST_F(StyleStore, ALinkedFileIsReplacedWhereTheLinkLeads) {
  namespace fs = std::filesystem;
  TempFolder elsewhere;
  const fs::path target = elsewhere.path() / "mine.json";
  write_file(target, model::serialize_library_pretty({7, {make_style("A")}}));
  fs::create_directories(data());
  fs::create_symlink(target, data() / "chain.json");
  fs::create_symlink("chain.json", styles_json());

  auto listed = list_styles_task(data());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(names_of(*listed), std::vector<std::string>{"A"});
  auto saved = save_style_entry(data(), make_style("B"), false);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(fs::is_symlink(styles_json()));
  EXPECT_TRUE(fs::is_symlink(data() / "chain.json"));
  EXPECT_EQ(read_file(target), model::serialize_library_pretty({7, {make_style("A"), make_style("B")}}));
  EXPECT_TRUE(temp_files_in(data()).empty());
  EXPECT_TRUE(temp_files_in(elsewhere.path()).empty());
  EXPECT_TRUE(fs::is_regular_file(data() / "styles.lock"));
  EXPECT_TRUE(fs::is_regular_file(elsewhere.path() / "styles.lock"));

  fs::remove(target);
  listed = list_styles_task(data());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE(save_style_entry(data(), make_style("C"), false));
  EXPECT_TRUE(fs::is_symlink(styles_json()));
  EXPECT_EQ(read_file(target), model::serialize_library_pretty({7, {make_style("C")}}));
}

// A change through a link holds the data folder's "styles.lock" and the one
// beside the file the link leads to; a link to a file in the data folder
// itself has only the one lock to take.
TEST_F(StyleStore, AChangeThroughALinkHoldsTheLockBesideTheLinkedFileToo) {
  namespace fs = std::filesystem;
  TempFolder shared;
  write_file(shared.path() / "library.json", model::serialize_library_pretty({7, {make_style("A")}}));
  fs::create_directories(data());
  fs::create_symlink(shared.path() / "library.json", styles_json());
  const std::string before = read_file(shared.path() / "library.json");

  for (const fs::path& lock : {data() / "styles.lock", shared.path() / "styles.lock"}) {
    SCOPED_TRACE(lock);
    // A descriptor of its own, so that its lock stands against the store's even in this process.
    engine::UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(error_of(save_style_entry(data(), make_style("B"), false)), busy_message);
    EXPECT_EQ(error_of(rename_style_entry(data(), "A", "C")), busy_message);
  }
  EXPECT_EQ(read_file(shared.path() / "library.json"), before);
  EXPECT_TRUE(save_style_entry(data(), make_style("B"), false));

  TempFolder own;
  write_file(own.path() / "mine.json", before);
  fs::create_symlink("mine.json", own.path() / "styles.json");
  auto saved = save_style_entry(own.path(), make_style("B"), false);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(fs::is_symlink(own.path() / "styles.json"));
  EXPECT_EQ(read_file(own.path() / "mine.json"),
            model::serialize_library_pretty({7, {make_style("A"), make_style("B")}}));
}

// A "styles.json" linked into a folder that several users share (mode 1777),
// where another user made "styles.lock" and may alone write it: a third
// user's save locks it through a descriptor for reading, which flock allows,
// and so still answers busy while another process holds that lock.
TEST_F(StyleStore, ALockFileAnotherUserMadeIsLockedForReading) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  constexpr uid_t maker = 65533, saver = 65534;
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  const fs::path shared = folder_.path() / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path lock = shared / "styles.lock";
  write_file(lock, "");
  ASSERT_EQ(::chown(lock.c_str(), maker, maker), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  const fs::path library = shared / "library.json";
  write_file(library, model::serialize_library_pretty({7, {make_style("A")}}));
  ASSERT_EQ(::chown(library.c_str(), saver, saver), 0);
  fs::create_directories(data());
  ASSERT_EQ(::chown(data().c_str(), saver, saver), 0);
  fs::create_symlink(library, styles_json());

  auto save_as_saver = [&](const std::string& name) {
    return as_user(saver, saver, {}, [&] { return error_of(save_style_entry(data(), make_style(name), false)); });
  };
  {
    engine::UniqueFd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(save_as_saver("B"), busy_message);
  }
  EXPECT_EQ(read_file(library), model::serialize_library_pretty({7, {make_style("A")}}));
  EXPECT_EQ(save_as_saver("B"), "(succeeded)");
  EXPECT_EQ(read_file(library), model::serialize_library_pretty({7, {make_style("A"), make_style("B")}}));
  EXPECT_TRUE(fs::is_symlink(styles_json()));
  struct stat status {};
  ASSERT_EQ(::stat(lock.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, maker);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

// Saves `count` styles named `prefix` and a number, trying again while the
// lock is taken; the first other answer, or nothing once all are saved.
std::string save_all(const std::filesystem::path& data, const std::string& prefix, int count) {
  const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < count; ++i) {
    for (;;) {
      auto saved = save_style_entry(data, make_style(prefix + std::to_string(i)), false);
      if (saved) break;
      if (saved.error() != busy_message) return saved.error();
      if (std::chrono::steady_clock::now() > hang_guard) return "(still busy after 60 s)";
    }
  }
  return "";
}

// Two processes, each saving through its own data folder whose "styles.json"
// links to one shared file: every save answered as a success is in the file.
TEST_F(StyleStore, TwoDataFoldersLinkedToOneFileLoseNoSave) {
  namespace fs = std::filesystem;
  constexpr int per_process = 40;
  const fs::path shared = folder_.path() / "shared" / "library.json";
  fs::create_directories(shared.parent_path());
  const fs::path first = folder_.path() / "first", second = folder_.path() / "second";
  for (const fs::path& data : {first, second}) {
    fs::create_directories(data);
    fs::create_symlink(shared, data / "styles.json");
  }
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  auto saver = [&](const fs::path& data, const std::string& prefix) {
    return start_child([=] {
      ::close(go[1]);
      char byte;
      (void)!::read(go[0], &byte, 1);  // both start when the test closes its end
      return save_all(data, prefix, per_process);
    });
  };
  Child one = saver(first, "first "), two = saver(second, "second ");
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_EQ(finish_child(one), "");
  EXPECT_EQ(finish_child(two), "");

  auto kept = list_styles_task(first);
  ASSERT_TRUE(kept) << kept.error();
  std::vector<std::string> names = names_of(*kept), expected;
  for (int i = 0; i < per_process; ++i) {
    expected.push_back("first " + std::to_string(i));
    expected.push_back("second " + std::to_string(i));
  }
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(fs::is_symlink(first / "styles.json"));
  EXPECT_TRUE(fs::is_symlink(second / "styles.json"));
}

// A data folder, and the folder of the file that its changes replace: the
// data folder itself, or the one its linked "styles.json" leads to. The
// library holds the style "A".
struct Layout {
  std::filesystem::path data;
  std::filesystem::path files;
  std::filesystem::path library;
};

Layout make_layout(const std::filesystem::path& root, bool linked) {
  namespace fs = std::filesystem;
  const Layout layout{root / "data", linked ? root / "shared" : root / "data",
                      linked ? root / "shared" / "library.json" : root / "data" / "styles.json"};
  fs::create_directories(layout.data);
  fs::create_directories(layout.files);
  write_file(layout.library, model::serialize_library_pretty({7, {make_style("A")}}));
  if (linked) fs::create_symlink(layout.library, layout.data / "styles.json");
  return layout;
}

// The file the real `mktemp .tmpXXXXXX` makes in `folder`, as a script
// would; an empty path when it made none.
std::filesystem::path made_by_mktemp(const std::filesystem::path& folder) {
  const std::string command = "cd '" + folder.string() + "' && mktemp .tmpXXXXXX";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {};
  char line[256] = {};
  const bool answered = std::fgets(line, sizeof line, out) != nullptr;
  if (::pclose(out) != 0 || !answered) return {};
  std::string name = line;
  if (name.ends_with('\n')) name.pop_back();
  return folder / name;
}

// ".tmp" and six letters or digits is the name mkstemp and mktemp make, and
// one users give their own copies. Whatever such a file holds, the store's
// own text included, saves and renames leave it as it is, in the data folder
// and beside the file a link leads to.
TEST_F(StyleStore, FilesThatAreNotTheStoresSurviveSavesAndRenames) {
  namespace fs = std::filesystem;
  const std::string text = model::serialize_library_pretty({7, {make_style("Mine")}});
  const std::pair<std::string, std::string> theirs[] = {
      {".tmpbackup", text},
      {".tmp202405", text.substr(0, 40)},
      {".tmpMySave", text},
      {".tmpQ7w3Zp", model::serialize_library_pretty({7, {}})},
  };
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "plain");
    TempFolder root;
    const Layout layout = make_layout(root.path(), linked);
    std::map<fs::path, std::string> kept;
    for (const fs::path& folder : {layout.data, layout.files}) {
      for (const auto& [name, bytes] : theirs) kept[folder / name] = bytes;
      const fs::path scripted = made_by_mktemp(folder);
      ASSERT_FALSE(scripted.empty()) << "mktemp made no file in " << folder;
      kept[scripted] = text;  // what the script writes before it moves the file
    }
    for (const auto& [path, bytes] : kept) write_file(path, bytes);
    auto changed = [&] {
      std::string names;
      for (const auto& [path, bytes] : kept) {
        if (!fs::is_regular_file(fs::symlink_status(path)) || read_file(path) != bytes) names += path.string() + " ";
      }
      return names;
    };

    ASSERT_TRUE(save_style_entry(layout.data, make_style("B"), false));
    EXPECT_EQ(changed(), "") << "after a save";
    ASSERT_TRUE(rename_style_entry(layout.data, "B", "C"));
    EXPECT_EQ(changed(), "") << "after a rename";
    EXPECT_EQ(read_file(layout.library), model::serialize_library_pretty({7, {make_style("A"), make_style("C")}}));
  }
}

// What saves killed part way left beside the replaced file, files of the
// store's own name form whatever they hold, goes with the next save. Nothing
// else does: names of another form, a link or a folder of that name, the
// other name of a file, and such a file in a data folder whose "styles.json"
// leads elsewhere, since no change writes there.
TEST_F(StyleStore, TheNextSaveRemovesWhatKilledSavesLeft) {
  namespace fs = std::filesystem;
  const std::string text = model::serialize_library_pretty({7, {make_style("Lost")}});
  struct Leftover {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  auto holding = [](std::string bytes) { return [=](const fs::path& p) { write_file(p, bytes); }; };
  const std::vector<Leftover> leftovers = {
      {temp_prefix + "Ab12Cd", holding(text), true},
      {temp_prefix + "0x9Y8z", holding(text.substr(0, 40)), true},
      {temp_prefix + "000000", holding(""), true},
      {temp_prefix + "TwoNam",
       [&](const fs::path& p) {
         write_file(p, text);
         fs::create_hard_link(p, p.parent_path() / "second name.json");
       },
       true},
      {temp_prefix + "ABC", holding(text), false},
      {temp_prefix + "ABCDEFG", holding(text), false},
      {"x" + temp_prefix + "ABCDEF", holding(text), false},
      {temp_prefix + "AB-DEF", holding(text), false},
      {".VELTRANO-STYLES-ABCDEF", holding(text), false},
      {temp_prefix + "Link01",
       [&](const fs::path& p) {
         write_file(p.parent_path() / "linked.json", text);
         fs::create_symlink("linked.json", p);
       },
       false},
      {temp_prefix + "Dir001", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "plain");
    TempFolder root;
    const Layout layout = make_layout(root.path(), linked);
    for (const Leftover& leftover : leftovers) leftover.make(layout.files / leftover.name);
    const fs::path in_data = layout.data / (temp_prefix + "InData");
    if (linked) write_file(in_data, text);

    auto saved = save_style_entry(layout.data, make_style("B"), false);
    ASSERT_TRUE(saved) << saved.error();
    for (const Leftover& leftover : leftovers) {
      EXPECT_EQ(fs::exists(fs::symlink_status(layout.files / leftover.name)), !leftover.removed) << leftover.name;
    }
    EXPECT_EQ(read_file(layout.files / "linked.json"), text);
    EXPECT_EQ(read_file(layout.files / "second name.json"), text);
    if (linked) {
      EXPECT_EQ(read_file(in_data), text);
    }
    EXPECT_EQ(read_file(layout.library), model::serialize_library_pretty({7, {make_style("A"), make_style("B")}}));
  }
}

// A save that dies by SIGKILL while it writes its text: the child's file size
// limit stops the write part way, and the child kills itself there. The
// partial file it leaves beside the replaced file goes with the next save.
TEST_F(StyleStore, ASaveKilledWhileWritingLeavesNoTemporaryFileAfterTheNextSave) {
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "plain");
    TempFolder root;
    const Layout layout = make_layout(root.path(), linked);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
      rlimit limit{64, 64};
      if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) (void)save_style_entry(layout.data, make_style("C"), false);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(temp_files_in(layout.files).size(), 1u);

    auto saved = save_style_entry(layout.data, make_style("D"), false);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(names_of(*saved), (std::vector<std::string>{"A", "D"}));
    EXPECT_TRUE(temp_files_in(layout.files).empty());
    EXPECT_TRUE(temp_files_in(layout.data).empty());
  }
}

// A file size limit makes writing the temporary file fail, also for root.
TEST_F(StyleStore, FailedWriteOfTheTemporaryFileRemovesIt) {
  write_styles({"A"});
  const std::string before = read_file(styles_json());
  std::string message = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("(no limit)");
    return error_of(save_style_entry(data(), make_style("B"), false));
  });
  const std::string expected_start = engine::system_error_text(EFBIG) + " at path \"" + (data() / temp_prefix).string();
  EXPECT_TRUE(message.starts_with(expected_start)) << message;
  EXPECT_EQ(read_file(styles_json()), before);
  EXPECT_TRUE(temp_files_in(data()).empty());
}

// The final replace fails for a user who may create files in a sticky folder
// but not replace a file someone else owns there; that takes root to set up.
TEST_F(StyleStore, FailedFinalReplaceKeepsTheOldFileByteForByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  write_styles({"A"});
  ASSERT_EQ(::chmod(data().c_str(), 01777), 0);
  const std::string before = read_file(styles_json());

  std::string message =
      as_user(65534, 65534, {}, [&] { return error_of(save_style_entry(data(), make_style("B"), false)); });

  EXPECT_EQ(message, save_failure_message(EPERM));
  EXPECT_EQ(message, "保存样式失败，原文件已保留：" + engine::system_error_text(EPERM));
  EXPECT_EQ(read_file(styles_json()), before);
  EXPECT_TRUE(temp_files_in(data()).empty());
}

// The owner, group and mode of `path`, as "uid:gid mode"; the mode alone
// without `with_owner`.
std::string owner_and_mode(const std::filesystem::path& path, bool with_owner = true) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return "(missing)";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(status.st_mode & 07777));
  if (!with_owner) return mode;
  return std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + " " + mode;
}

// A save by root, as when the program was started with sudo, leaves the
// user's file the user's: same owner, group and mode, so the user can still
// list and save.
TEST_F(StyleStore, ASaveByRootLeavesTheUsersFileTheirs) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to save another user's file";
  constexpr uid_t user = 54321;
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  write_styles({"A"});
  ASSERT_EQ(::chown(data().c_str(), user, user), 0);
  ASSERT_EQ(::chmod(data().c_str(), 0700), 0);
  ASSERT_EQ(::chown(styles_json().c_str(), user, user), 0);
  ASSERT_EQ(::chmod(styles_json().c_str(), 0600), 0);

  ASSERT_EQ(error_of(save_style_entry(data(), make_style("B"), false)), "(succeeded)");
  EXPECT_EQ(owner_and_mode(styles_json()), "54321:54321 0600");
  EXPECT_EQ(as_user(user, user, {}, [&] {
              auto listed = list_styles_task(data());
              if (!listed) return listed.error();
              return fmt_names(names_of(*listed)) + " " + error_of(save_style_entry(data(), make_style("C"), false));
            }),
            "A,B (succeeded)");
  EXPECT_EQ(owner_and_mode(styles_json()), "54321:54321 0600");
  EXPECT_EQ(read_file(styles_json()),
            model::serialize_library_pretty({7, {make_style("A"), make_style("B"), make_style("C")}}));
}

// A team's file in a folder of the team's group, which each member saves
// through a link of their own: a save keeps the file in the team's group, so
// the member who made it can still read and save it. The owner becomes the
// saver, who may not give the file away.
TEST_F(StyleStore, ASaveKeepsTheGroupOfATeamsFile) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two members of a group";
  constexpr uid_t maker = 65533, member = 54321;
  constexpr gid_t team_group = 54000;
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  const fs::path team = folder_.path() / "team";
  fs::create_directories(team);
  ASSERT_EQ(::chown(team.c_str(), 0, team_group), 0);
  ASSERT_EQ(::chmod(team.c_str(), 0775), 0);
  const fs::path library = team / "library.json";
  write_file(library, model::serialize_library_pretty({7, {make_style("A")}}));
  ASSERT_EQ(::chown(library.c_str(), maker, team_group), 0);
  ASSERT_EQ(::chmod(library.c_str(), 0660), 0);
  auto data_of = [&](uid_t uid) {
    const fs::path data = folder_.path() / std::to_string(uid) / "data";
    fs::create_directories(data);
    fs::create_symlink(library, data / "styles.json");
    EXPECT_EQ(::chown(data.c_str(), uid, uid), 0);
    return data;
  };
  const fs::path members_data = data_of(member), makers_data = data_of(maker);
  auto save_as = [&](uid_t uid, const fs::path& data, const std::string& name) {
    return as_user(uid, uid, {team_group}, [&] {
      auto listed = list_styles_task(data);
      if (!listed) return listed.error();
      return fmt_names(names_of(*listed)) + " " + error_of(save_style_entry(data, make_style(name), false));
    });
  };

  EXPECT_EQ(save_as(member, members_data, "B"), "A (succeeded)");
  EXPECT_EQ(owner_and_mode(library), "54321:54000 0660");
  EXPECT_EQ(save_as(maker, makers_data, "C"), "A,B (succeeded)");
  EXPECT_EQ(owner_and_mode(library), "65533:54000 0660");
  EXPECT_EQ(read_file(library), model::serialize_library_pretty({7, {make_style("A"), make_style("B"), make_style("C")}}));
  EXPECT_TRUE(fs::is_symlink(members_data / "styles.json"));
}

// `message` with the random part of the store's temporary name in `folder`
// replaced by "XXXXXX", so that the rest can be compared exactly.
std::string with_temp_name_masked(std::string message, const std::filesystem::path& folder) {
  const std::string start = (folder / temp_prefix).string();
  const std::size_t at = message.find(start);
  if (at != std::string::npos && message.size() >= at + start.size() + 6) {
    message.replace(at + start.size(), 6, "XXXXXX");
  }
  return message;
}

// "styles.json" may lead to a file whose own name has the form of the store's
// temporary files. The clean-up before a save tells the file it replaces by
// its device and inode and leaves it: a save that fails on a full disk keeps
// every style, and one that works leaves the new text there.
TEST_F(StyleStore, AStylesFileNamedLikeATemporaryFileIsNeverCleanedUp) {
  namespace fs = std::filesystem;
  fs::create_directories(data());
  const fs::path target = data() / (temp_prefix + "Ab12Cd");
  const std::string before = model::serialize_library_pretty({7, {make_style("A")}});
  write_file(target, before);
  fs::create_symlink(target.filename(), styles_json());

  // A file size limit stands in for a full disk: writing the temporary file fails.
  const std::string message = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("(no limit)");
    return error_of(save_style_entry(data(), make_style("B"), false));
  });
  EXPECT_EQ(with_temp_name_masked(message, data()),
            engine::system_error_text(EFBIG) + " at path \"" + (data() / temp_prefix).string() + "XXXXXX\"");
  EXPECT_EQ(read_file(target), before);
  EXPECT_EQ(temp_files_in(data()), std::vector<std::string>{target.filename().string()});

  ASSERT_EQ(error_of(save_style_entry(data(), make_style("B"), false)), "(succeeded)");
  EXPECT_TRUE(fs::is_symlink(styles_json()));
  EXPECT_EQ(read_file(target), model::serialize_library_pretty({7, {make_style("A"), make_style("B")}}));
  EXPECT_EQ(temp_files_in(data()), std::vector<std::string>{target.filename().string()});
}

// A shared folder with the sticky bit that others may write, as /tmp is: any
// user can put a link there. The store follows a link there only when the
// user or the folder's owner made it, so another user's "styles.json" that
// leads into the user's private folder reads and writes nothing there; every
// command answers the same refusal. Elsewhere links are followed as always.
TEST_F(StyleStore, ALinkAnotherUserPutInASharedFolderIsNotFollowed) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the user and as others";
  constexpr uid_t user = 54321, other = 65533;
  constexpr gid_t team_group = 54000;
  const std::string refused = "无法读取个人样式：不跟随他人在共享文件夹中建立的链接";
  struct Case {
    const char* what;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's, in a sticky folder all may write", 01777, 0, other, false},
      {"another member's, in a sticky folder the group may write", 01770, 0, other, false},
      {"the user's own", 01777, 0, user, true},
      {"the folder owner's", 01777, other, other, true},
      {"another user's, in a folder without the sticky bit", 00777, 0, other, true},
  };
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = folder_.path() / std::to_string(n++);
    const fs::path home = root / "home", shared = root / "shared";
    fs::create_directories(home);
    fs::create_directories(shared);
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, team_group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    const fs::path mine = home / "mine.json";
    const std::string before = model::serialize_library_pretty({7, {make_style("A")}});
    write_file(mine, before);
    ASSERT_EQ(::chown(mine.c_str(), user, user), 0);
    ASSERT_EQ(::chmod(mine.c_str(), 0600), 0);
    fs::create_symlink(mine, shared / "styles.json");
    ASSERT_EQ(::lchown((shared / "styles.json").c_str(), c.link_owner, c.link_owner), 0);

    const std::string answers = as_user(user, user, {team_group}, [&] {
      ::alarm(60);
      return error_of(list_styles_task(shared)) + "\n" + error_of(save_style_entry(shared, make_style("B"), false)) +
             "\n" + error_of(rename_style_entry(shared, "A", "C"));
    });
    if (c.followed) {
      EXPECT_EQ(answers, "(succeeded)\n(succeeded)\n(succeeded)");
      EXPECT_EQ(read_file(mine), model::serialize_library_pretty({7, {make_style("C"), make_style("B")}}));
    } else {
      EXPECT_EQ(answers, refused + "\n" + refused + "\n" + refused);
      EXPECT_EQ(read_file(mine), before);
      EXPECT_EQ(owner_and_mode(mine), "54321:54321 0600");
      EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1)
          << "nothing is made beside the file";
    }
    EXPECT_TRUE(fs::is_symlink(shared / "styles.json"));
  }
}

// "styles.lock" is never opened through a link, in the data folder or beside
// the file a linked "styles.json" leads to: a change refuses it and creates
// nothing where it leads, even for root; reading takes no lock and works.
TEST_F(StyleStore, TheLockFileIsNeverOpenedThroughALink) {
  namespace fs = std::filesystem;
  const std::string refused = "无法保存个人样式：styles.lock 不能是链接";
  for (bool beside_the_linked_file : {false, true}) {
    SCOPED_TRACE(beside_the_linked_file ? "beside the linked file" : "in the data folder");
    TempFolder root;
    const Layout layout = make_layout(root.path(), true);
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path lock = (beside_the_linked_file ? layout.files : layout.data) / "styles.lock";
    fs::create_symlink(elsewhere / "nologin", lock);
    const std::string before = read_file(layout.library);

    EXPECT_EQ(error_of(save_style_entry(layout.data, make_style("B"), false)), refused);
    EXPECT_EQ(error_of(rename_style_entry(layout.data, "A", "C")), refused);
    auto listed = list_styles_task(layout.data);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(names_of(*listed), std::vector<std::string>{"A"});
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_symlink(lock));
    EXPECT_EQ(read_file(layout.library), before);
    EXPECT_TRUE(temp_files_in(layout.files).empty());
  }
}

// The temporary file is private while its text goes in, whatever the umask,
// and gets the old file's mode only once the text is complete: a save
// killed part way through its write leaves a file no other user can open.
TEST_F(StyleStore, NoOtherUserCanOpenTheTemporaryFileWhileItIsWritten) {
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  write_styles({"A"});
  ASSERT_EQ(::chmod(data().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(styles_json().c_str(), 0600), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::umask(022);
    ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) (void)save_style_entry(data(), make_style("B"), false);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::vector<std::string> left = temp_files_in(data());
  ASSERT_EQ(left.size(), 1u);
  const std::filesystem::path partial = data() / left[0];
  EXPECT_EQ(owner_and_mode(partial), std::to_string(::geteuid()) + ":" + std::to_string(::getegid()) + " 0600");
  // A first save's file gets a new file's usual mode once its text is in.
  EXPECT_EQ(in_child([&] {
              ::umask(027);
              TempFolder fresh;
              if (!save_style_entry(fresh.path(), make_style("A"), false)) return std::string("(save failed)");
              return owner_and_mode(fresh.path() / "styles.json", false);
            }),
            "0640");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try the file as another user";
  EXPECT_EQ(as_user(65534, 65534, {}, [&] {
              engine::UniqueFd opened(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
              return opened.get() >= 0 ? std::string("(opened)") : engine::system_error_text(errno);
            }),
            engine::system_error_text(EACCES));
}

// In a sticky folder that others may write, root and the folder's owner may
// remove anyone's files; the clean-up still removes only the saver's own
// leftovers and leaves another user's files of the same name form.
TEST_F(StyleStore, TheCleanUpRemovesOnlyTheSaversOwnLeftovers) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the folder's owner and another user";
  constexpr uid_t owner = 65533, other = 54321;
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  const std::string text = model::serialize_library_pretty({7, {make_style("Theirs")}});
  for (uid_t saver : {uid_t(0), owner}) {
    SCOPED_TRACE("saved by " + std::to_string(saver));
    const fs::path shared = folder_.path() / ("shared" + std::to_string(saver));
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    write_file(shared / "styles.json", model::serialize_library_pretty({7, {make_style("A")}}));
    ASSERT_EQ(::chown((shared / "styles.json").c_str(), owner, owner), 0);
    const fs::path theirs = shared / (temp_prefix + "Other1"), own = shared / (temp_prefix + "Mine01");
    write_file(theirs, text);
    ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
    write_file(own, text);
    ASSERT_EQ(::chown(own.c_str(), saver, saver), 0);

    auto save = [&] { return error_of(save_style_entry(shared, make_style("B"), false)); };
    EXPECT_EQ(saver == 0 ? save() : as_user(owner, owner, {}, save), "(succeeded)");
    EXPECT_EQ(temp_files_in(shared), std::vector<std::string>{theirs.filename().string()});
    EXPECT_EQ(read_file(theirs), text);
    EXPECT_EQ(owner_and_mode(theirs), "54321:54321 0644");
  }
}

}  // namespace
}  // namespace veltrano::backend
