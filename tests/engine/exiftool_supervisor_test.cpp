// How a read of shooting information runs ExifTool and ends it: under a
// program of its own from beside the reading program, never a copy of the
// reading program; with the limits it inherits where they are lower than its
// own; everything ExifTool starts ends with the read, also where the kernel
// keeps no list of a process's children, when the reading program dies
// (started with standard input closed or not) and when the supervising
// process is ended; where no list of children can be read at all, the read
// still ends. Stand-ins for ExifTool are shell scripts; a small reading
// program (metadata_reader) is the program that dies, that runs from another
// folder, under other limits or with /proc made unreadable.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/read_metadata_fixture.hpp"
#include "veltrano/engine/metadata.hpp"

extern char** environ;

namespace veltrano::engine {
namespace {

constexpr std::string_view timed_out = "读取拍摄信息超时，请重试";
constexpr std::string_view interrupted = "读取拍摄信息被中断，请重试";

const fs::path metadata_reader = VELTRANO_METADATA_READER;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string detail_of(const Result<PhotoMetadata>& r) { return r ? "an answer" : r.error().detail; }

pid_t pid_in(const fs::path& file) {
  const std::string text = read_file(file);
  return text.empty() ? -1 : std::stoi(text);
}

// How a reading program is started besides its arguments.
struct ReaderStart {
  bool stdin_closed = false;
  int input = -1;                 // its standard input, when given
  bool hide_child_lists = false;  // as on a kernel without them
  const char* proc_unreadable = nullptr;  // with hide_child_lists: "lists" or "all" cannot be opened
  std::vector<std::string> limits = {};   // prlimit's options, such as --as=<soft>:<hard>
};

// The environment with the kernel's lists of children hidden (by a library
// preloaded into the reader and, through its environment, into what it
// starts), or made unreadable with more of /proc. The sanitizers' runtime
// then no longer comes first, which they allow when told.
std::vector<std::string> environment_hiding_child_lists(const char* proc_unreadable) {
  std::vector<std::string> variables;
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string_view variable = *v;
    if (variable.starts_with("LD_PRELOAD=")) continue;
    if (variable.starts_with("ASAN_OPTIONS=")) {
      asan = std::string(variable) + ":verify_asan_link_order=0";
      continue;
    }
    variables.emplace_back(variable);
  }
  variables.push_back("LD_PRELOAD=" + std::string(VELTRANO_HIDE_CHILD_LISTS));
  variables.push_back(asan);
  if (proc_unreadable != nullptr) variables.push_back("VELTRANO_PROC_UNREADABLE=" + std::string(proc_unreadable));
  return variables;
}

// Starts `reader` on ExifTool and the photo with its standard output going to
// `output`; its pid, or -1.
pid_t start_reader(const fs::path& reader, const fs::path& exiftool, const fs::path& photo, const fs::path& output,
                   const ReaderStart& how = {}) {
  std::vector<std::string> args;
  if (!how.limits.empty()) {
    args = {"/usr/bin/prlimit"};
    args.insert(args.end(), how.limits.begin(), how.limits.end());
    args.emplace_back("--");
  }
  args.insert(args.end(), {reader.string(), exiftool.string(), photo.string()});
  if (how.input >= 0) args.emplace_back("--until-input");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables =
      how.hide_child_lists ? environment_hiding_child_lists(how.proc_unreadable) : std::vector<std::string>{};
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (how.stdin_closed) posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  if (how.input >= 0) posix_spawn_file_actions_adddup2(&actions, how.input, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), how.hide_child_lists ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The reader's exit code, or -1 when it did not exit by itself.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reader's exit code, or -1 when it did not exit by itself; one that has
// not ended within the hang guard is killed and fails the test.
int wait_within_guard(pid_t pid) {
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ADD_FAILURE() << "the reader " << pid << " did not end";
    ::kill(pid, SIGKILL);
    return wait_for(pid);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes what a stand-in wrote in an earlier case.
void forget(const fs::path& dir, std::initializer_list<const char*> names) {
  for (const char* name : names) fs::remove(dir / name);
}

// A read starts no copy of the reading program: ExifTool's parent, started
// by this program, runs another program.
TEST_F(ReadPhotoMetadata, ExifToolsParentIsAProgramOfItsOwn) {
  const fs::path program = script("parent", R"(readlink /proc/$PPID/exe > "$DIR/parent.exe"
cat /proc/$PPID/stat > "$DIR/parent.stat"
printf '[{"Make":"A"}]'
)");
  auto r = run(program);
  ASSERT_TRUE(r.has_value()) << detail_of(r);
  const std::string parent = first_line(read_file(dir_ / "parent.exe"));
  ASSERT_FALSE(parent.empty());
  EXPECT_NE(parent, fs::read_symlink("/proc/self/exe").string()) << "ExifTool runs under a copy of this program";
  const std::vector<std::string> stat = stat_fields(read_file(dir_ / "parent.stat"));
  ASSERT_GE(stat.size(), 2u);
  EXPECT_EQ(stat[1], std::to_string(::getpid()));
}

// Without the kernel's lists of children, what ExifTool leaves running, in
// its process group or in a session of its own, still ends with the read,
// after an answer and after the time limit alike. The stand-in notes whether
// the lists were hidden from it too.
TEST_F(ReadPhotoMetadata, WithoutTheKernelsListsOfChildrenEverythingStillEnds) {
  const std::string notes_lists = "cat /proc/$$/task/$$/children > /dev/null 2>&1 && touch \"$DIR/lists.seen\"\n";
  struct Case {
    const char* name;
    std::string then;
    bool answers;
    std::string printed;
  };
  const Case cases[] = {
      {"answering", "printf '[{\"Make\":\"A\"}]'\n", true, "A"},
      {"hanging", "sleep 600\n", false, fmt_engine_error({ErrorKind::Metadata, std::string(timed_out)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget(dir_, {"ready", "lists.seen", "self.pid", "child.pid", "session.pid"});
    const fs::path program = script(c.name, notes_lists + std::string(start_two_children) + c.then);
    Pipe input;
    const pid_t reader = start_reader(metadata_reader, program, photo_, dir_ / "reader.out",
                                      {.input = c.answers ? -1 : input.read_end(), .hide_child_lists = true});
    ASSERT_GT(reader, 0);
    const bool ready = appears(dir_ / "ready");
    if (!c.answers) input.signal();  // the time limit, once the stand-in and its children run
    EXPECT_EQ(wait_for(reader), c.answers ? 0 : 1);
    ASSERT_TRUE(ready) << "the program never got ready";
    EXPECT_EQ(read_file(dir_ / "reader.out"), c.printed);
    EXPECT_FALSE(fs::exists(dir_ / "lists.seen")) << "the lists of children were not hidden";
    expect_all_gone(dir_, {"self.pid", "child.pid", "session.pid"});
  }
}

// A reading program killed during a read, started with standard input closed
// or not: the supervisor, ExifTool and what ExifTool started end with it.
TEST_F(ReadPhotoMetadata, EverythingEndsWithAReadingProgramThatDies) {
  const fs::path program =
      script("hanging", "echo $PPID > \"$DIR/supervisor.pid\"\n" + std::string(start_two_children) + "sleep 600\n");
  for (const bool stdin_closed : {false, true}) {
    SCOPED_TRACE(stdin_closed ? "standard input closed" : "standard input open");
    forget(dir_, {"ready", "supervisor.pid", "self.pid", "child.pid", "session.pid"});
    const pid_t reader = start_reader(metadata_reader, program, photo_, dir_ / "reader.out", {.stdin_closed = stdin_closed});
    ASSERT_GT(reader, 0);
    const bool ready = appears(dir_ / "ready");
    ::kill(reader, SIGKILL);
    EXPECT_EQ(wait_for(reader), -1);
    ASSERT_TRUE(ready) << "the program never got ready";

    std::map<std::string, pid_t> started;
    for (const char* name : {"supervisor.pid", "self.pid", "child.pid", "session.pid"}) {
      started[name] = pid_in(dir_ / name);
      ASSERT_GT(started[name], 0) << name;
    }
    const auto all_ended = [&] {
      return std::ranges::all_of(started, [](const auto& process) { return ended(process.second); });
    };
    EXPECT_TRUE(eventually(all_ended));
    for (const auto& [name, pid] : started) {
      EXPECT_TRUE(ended(pid)) << name << " " << pid << " is still there";
      if (!ended(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// Sends `signal` to `pid` from a process of its own, as a user or a task
// manager would.
void send_from_elsewhere(pid_t pid, int signal) {
  std::vector<std::string> args = {"/bin/kill", "-" + std::to_string(signal), std::to_string(pid)};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t killer = -1;
  ASSERT_EQ(posix_spawn(&killer, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  EXPECT_EQ(wait_for(killer), 0);
}

// The supervising process ended during a read, by SIGKILL or by a signal with
// which a user or the system ends a process: ExifTool ends too, and the read
// says it was interrupted rather than passing on what the system says of a
// child that went or what became of ExifTool. A signal that can be caught
// first ends all that ExifTool started; after SIGKILL only ExifTool's own
// parent-death signal is left, so its children stay.
TEST_F(ReadPhotoMetadata, ASupervisorEndedDuringTheReadTakesExifToolWithIt) {
  const fs::path program =
      script("orphaned", "echo $PPID > \"$DIR/supervisor.pid\"\n" + std::string(start_two_children) + "exec sleep 600\n");
  struct Case {
    int signal;
    bool ends_everything;
  };
  const Case cases[] = {{SIGKILL, false}, {SIGTERM, true}, {SIGHUP, true}, {SIGINT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(sigabbrev_np(c.signal));
    forget(dir_, {"ready", "supervisor.pid", "self.pid", "child.pid", "session.pid"});
    auto reading = std::async(std::launch::async, [&] { return run(program); });
    const bool ready = appears(dir_ / "ready");
    const pid_t supervisor = ready ? pid_in(dir_ / "supervisor.pid") : -1;
    if (supervisor > 0) send_from_elsewhere(supervisor, c.signal);
    ASSERT_TRUE(ready) << "the program never got ready";
    const Result<PhotoMetadata> r = reading.get();
    EXPECT_EQ(r, fail(ErrorKind::Metadata, std::string(interrupted))) << detail_of(r);

    const pid_t exiftool = pid_in(dir_ / "self.pid");
    EXPECT_TRUE(eventually([&] { return ended(exiftool); })) << "ExifTool " << exiftool << " is still there";
    if (c.ends_everything) {
      expect_all_gone(dir_, {"self.pid", "child.pid", "session.pid"});
    } else {
      for (const char* left : {"self.pid", "child.pid", "session.pid"}) ::kill(pid_in(dir_ / left), SIGKILL);
      EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the supervisor was not reaped";
    }
  }
}

// ExifTool's soft and hard limit of `resource` under this program's own:
// `most`, or this program's where that is lower.
std::string lower_limits(int resource, rlim_t most) {
  rlimit own{};
  ::getrlimit(resource, &own);
  return std::to_string(std::min(own.rlim_cur, most)) + " " + std::to_string(std::min(own.rlim_max, most));
}

// A line of /proc/<pid>/limits, such as "Max address space", as its soft and
// hard limit.
std::string limits_in(const std::string& table, std::string_view name) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name)) continue;
    std::istringstream values(line.substr(name.size()));
    std::string soft, hard;
    values >> soft >> hard;
    return soft + " " + hard;
  }
  return "(none)";
}

// ExifTool runs with at most 1 GiB of address space and files of one byte
// more than an output may hold, or under the limits the reading program has
// where they are lower, soft or hard: a lower one is never raised, and a lower
// hard limit does not keep ExifTool from starting.
TEST_F(ReadPhotoMetadata, ExifToolGetsItsLimitsOrTheLowerOnesItInherits) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address space than these limits leave";
#endif
  const fs::path program = script("limits", R"(cat /proc/self/limits > "$DIR/limits.seen"
printf '[{"Model":"Camera"}]'
)");
  const rlim_t gib = rlim_t{1} << 30;
  const rlim_t file_bound = exiftool_output_limit + 1;
  struct Case {
    std::vector<std::string> inherited;  // prlimit's options for the reader
    std::string address_space;           // ExifTool's soft and hard limits
    std::string file_size;
  };
  const Case cases[] = {
      {{}, lower_limits(RLIMIT_AS, gib), lower_limits(RLIMIT_FSIZE, file_bound)},
      {{"--as=805306368:805306368"}, "805306368 805306368", "1048577 1048577"},
      {{"--as=536870912:unlimited", "--fsize=65536:unlimited"}, "536870912 1073741824", "65536 1048577"},
      {{"--as=2147483648:4294967296", "--fsize=4096:4096"}, "1073741824 1073741824", "4096 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inherited.empty() ? "the test's own" : c.inherited.front());
    forget(dir_, {"limits.seen"});
    const pid_t reader = start_reader(metadata_reader, program, photo_, dir_ / "reader.out", {.limits = c.inherited});
    ASSERT_GT(reader, 0);
    EXPECT_EQ(wait_within_guard(reader), 0);
    EXPECT_EQ(read_file(dir_ / "reader.out"), "Camera");
    const std::string limits = read_file(dir_ / "limits.seen");
    EXPECT_EQ(limits_in(limits, "Max address space"), c.address_space);
    EXPECT_EQ(limits_in(limits, "Max file size"), c.file_size);
  }
}

// Lists of children that cannot be read, as when no descriptor is left, are
// not taken for empty ones. With the process table still there, what ExifTool
// leaves running, in its process group or in a session of its own, ends with
// the read as ExifTool answers. With nothing of /proc readable, the read
// still ends once its time limit comes and the supervisor has had a short
// grace; it does not wait for the descendant in a session of its own, which
// nothing could find. Nor does the supervisor stay once the reader is gone.
TEST_F(ReadPhotoMetadata, ListsOfChildrenThatCannotBeReadAreNotEmptyOnes) {
  const std::string notes_lists = "cat /proc/$$/task/$$/children > /dev/null 2>&1 && touch \"$DIR/lists.seen\"\n";
  const fs::path program = script("leaving", notes_lists + "echo $PPID > \"$DIR/supervisor.pid\"\n" +
                                                 std::string(start_two_children) + "printf '[{\"Make\":\"A\"}]'\n");
  // Once ExifTool has answered and ended, the test may bring the time limit
  // or kill the reader.
  enum class Then { nothing, time_limit, reader_killed };
  struct Case {
    const char* unreadable;
    Then then;
    int exit_code;
    std::string printed;
  };
  const Case cases[] = {
      {"lists", Then::nothing, 0, "A"},
      {"all", Then::time_limit, 1, fmt_engine_error({ErrorKind::Metadata, std::string(timed_out)})},
      {"all", Then::reader_killed, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unreadable) + (c.then == Then::reader_killed ? ", reader killed" : ""));
    forget(dir_, {"ready", "lists.seen", "supervisor.pid", "self.pid", "child.pid", "session.pid"});
    Pipe input;
    const pid_t reader = start_reader(metadata_reader, program, photo_, dir_ / "reader.out",
                                      {.input = c.then == Then::time_limit ? input.read_end() : -1,
                                       .hide_child_lists = true,
                                       .proc_unreadable = c.unreadable});
    ASSERT_GT(reader, 0);
    const bool ready = appears(dir_ / "ready");
    if (c.then != Then::nothing) {
      const pid_t exiftool = ready ? pid_in(dir_ / "self.pid") : -1;
      EXPECT_TRUE(eventually([&] { return ended(exiftool); })) << "ExifTool did not answer";
      if (c.then == Then::time_limit) input.signal();
      if (c.then == Then::reader_killed) ::kill(reader, SIGKILL);
    }
    EXPECT_EQ(wait_within_guard(reader), c.exit_code);
    ASSERT_TRUE(ready) << "the program never got ready";
    EXPECT_EQ(read_file(dir_ / "reader.out"), c.printed);
    EXPECT_FALSE(fs::exists(dir_ / "lists.seen")) << "the lists of children could be read";
    if (c.then == Then::nothing) {
      expect_all_gone(dir_, {"self.pid", "child.pid", "session.pid"});
      continue;
    }
    const pid_t supervisor = pid_in(dir_ / "supervisor.pid");
    EXPECT_TRUE(eventually([&] { return ended(supervisor); })) << "the supervisor stayed";
    const pid_t session = pid_in(dir_ / "session.pid");
    EXPECT_TRUE(alive(session)) << "the read waited for a descendant nothing could find";
    ::kill(session, SIGKILL);
    if (!ended(supervisor)) ::kill(supervisor, SIGKILL);
    expect_all_gone(dir_, {"self.pid", "child.pid"});
  }
}

// A program runs the supervisor beside it and no other: a copy of the reader
// in another folder runs what is there, and with nothing there that can run
// the read says so, though the build puts one beside the reader itself.
TEST_F(ReadPhotoMetadata, OnlyTheSupervisorBesideTheProgramRuns) {
  const fs::path program = script("answering", "printf '[{\"Model\":\"Camera\"}]'\n");
  enum class Beside { script, nothing, plain_file };
  struct Case {
    const char* folder;
    Beside beside;
    std::string_view reason;  // the system's, after "无法启动 <supervisor>："; none when it runs
  };
  const Case cases[] = {
      {"with-script", Beside::script, ""},
      {"alone", Beside::nothing, "No such file or directory"},
      {"with-plain-file", Beside::plain_file, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    forget(dir_, {"beside"});
    const fs::path folder = dir_ / c.folder;
    fs::create_directory(folder);
    const fs::path copy = folder / "metadata_reader";
    fs::copy_file(metadata_reader, copy);
    const fs::path supervisor = folder / "exiftool-supervisor";
    if (c.beside == Beside::script) script(std::string(c.folder) + "/exiftool-supervisor", "touch \"$DIR/beside\"\n");
    if (c.beside == Beside::plain_file) write_file(supervisor, "#!/bin/sh\n");

    const pid_t reader = start_reader(copy, program, photo_, dir_ / "copy.out");
    ASSERT_GT(reader, 0);
    EXPECT_EQ(wait_within_guard(reader), 1);
    EXPECT_EQ(fs::exists(dir_ / "beside"), c.beside == Beside::script);
    const std::string detail =
        c.beside == Beside::script ? std::string(interrupted) : "无法启动 " + supervisor.string() + "：" + std::string(c.reason);
    EXPECT_EQ(read_file(dir_ / "copy.out"), "拍摄信息读取失败：" + detail);
  }

  const pid_t built = start_reader(metadata_reader, program, photo_, dir_ / "built.out");
  ASSERT_GT(built, 0);
  EXPECT_EQ(wait_for(built), 0);
  EXPECT_EQ(read_file(dir_ / "built.out"), "Camera");
}

}  // namespace
}  // namespace veltrano::engine
