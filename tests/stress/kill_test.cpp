// Fault injection on the two writers of files: the style store and the export.
//
// A child process makes one change (or one export) on a real folder and is
// killed with SIGKILL after a random delay, many times over, at points spread
// from before its first system call to after its last. Afterwards the style
// file must be the old or the new library, byte for byte, and the next change
// must succeed; an export must have left no file under its name or a
// numbered name unless that file is complete. The style store gives its
// temporary files a name of its own, and the next change removes what a
// killed one left, so after one more change the data folder holds the style
// file and its lock file alone. The export's temporary files (".tmp" and six
// letters or digits) that a kill leaves behind are expected: they are
// hidden, never reused (each name is created exclusively) and do not get in
// the way of later writes, so they are not cleaned up (no process can tell
// another's write in progress from a leftover).
//
// A full disk and read-only folders are made for real where the test may do
// so (as root: a small tmpfs in a mount namespace of the child's own, and a
// folder the user "nobody" may not write), and give the writers' messages.
//
// Children are forked while this process has a single thread; everything that
// may start the engine's worker threads runs in a child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/temp_folder.hpp"
#include "veltrano/backend/styles.hpp"
#include "veltrano/engine/codec.hpp"
#include "veltrano/engine/error.hpp"
#include "veltrano/engine/export.hpp"
#include "veltrano/engine/photo.hpp"
#include "veltrano/engine/render.hpp"
#include "veltrano/model/json.hpp"

namespace veltrano::backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::temp_files_in;
using testing::TempFolder;
using Clock = std::chrono::steady_clock;

// Runs of each test. Where a random delay lands in the child's work depends
// on how the system schedules both processes, so a test that has not yet
// killed enough children inside their work goes on, up to this many times its
// runs.
constexpr int style_runs = 300;
constexpr int export_runs = 80;
constexpr int most_runs_factor = 4;

bool single_threaded() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++threads;
  return threads == 1;
}

// A child process that signals on a pipe when its work starts.
struct Child {
  pid_t pid = -1;
  int ready = -1;
};

// `body` gets the signal to give once it has prepared what the work needs;
// the child ends with 0 when `body` answers true.
using Signal = std::function<void()>;
Child start_child(const std::function<bool(const Signal&)>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const bool done = body([&] { (void)!::write(pipe_fds[1], "r", 1); });
    ::_exit(done ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  return {pid, pipe_fds[0]};
}

// A change of the style library in a child, signalled at once.
Child start_change(const std::function<bool()>& change) {
  return start_child([&](const Signal& signal) {
    signal();
    return change();
  });
}

enum class Ending { completed, failed, killed, lost };

// Waits for the child's signal; false when it never came. The limit only
// catches a child that hangs: an export child renders first, which a loaded
// machine under the sanitizers makes slow.
bool started(const Child& child) {
  pollfd ready{child.ready, POLLIN, 0};
  char byte;
  const bool signalled = ::poll(&ready, 1, 60'000) == 1 && ::read(child.ready, &byte, 1) == 1;
  ::close(child.ready);
  return signalled;
}

Ending reap(const Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (WIFSIGNALED(status)) return Ending::killed;
  return WEXITSTATUS(status) == 0 ? Ending::completed : Ending::failed;
}

// Lets the child work for `delay` and kills it; a child that finished first
// is not killed.
Ending kill_after(const Child& child, std::chrono::microseconds delay) {
  if (child.pid <= 0) return Ending::lost;  // never kill(-1, ...)
  const bool signalled = started(child);
  if (signalled) std::this_thread::sleep_for(delay);
  ::kill(child.pid, SIGKILL);
  const Ending ending = reap(child);
  return signalled ? ending : Ending::lost;
}

// How long the child's work takes, from its signal to its end.
std::optional<std::chrono::microseconds> duration_of(const Child& child) {
  if (child.pid <= 0) return std::nullopt;
  if (!started(child)) {
    ::kill(child.pid, SIGKILL);
    reap(child);
    return std::nullopt;
  }
  const auto start = Clock::now();
  if (reap(child) != Ending::completed) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// Runs `body` in a child and answers the text it returns.
std::string in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return "(no child)";
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string text = body();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child failed)";
  return text;
}

// Delays up to `longest`: half of them spread evenly, half evenly on a log
// scale from 1 µs, so that the first microseconds of the work (before any
// file exists) are hit as often as the later steps.
std::chrono::microseconds random_delay(std::mt19937& random, std::chrono::microseconds longest) {
  const double top = static_cast<double>(std::max<std::int64_t>(2, longest.count()));
  const double delay = random() % 2 ? std::uniform_real_distribution<double>(0, top)(random)
                                    : std::exp(std::uniform_real_distribution<double>(0, std::log(top))(random));
  return std::chrono::microseconds(static_cast<std::int64_t>(delay));
}

// A folder in memory (the reference changes need no disk and are quicker
// there), removed at the end; empty when the system has no /dev/shm.
class MemoryFolder {
 public:
  MemoryFolder() {
    std::string pattern = "/dev/shm/veltrano-test-XXXXXX";
    if (fs::is_directory("/dev/shm") && ::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;
  ~MemoryFolder() {
    std::error_code error;
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The style store's temporary files in `folder`.
std::vector<std::string> style_temp_files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".veltrano-styles-")) names.push_back(name);
  }
  return names;
}

model::Style make_style(std::string name, std::string signature = "Alex") {
  model::Style style;
  style.name = std::move(name);
  style.settings.barPercent = 12;
  style.settings.jpegQuality = 90;
  style.settings.signature = std::move(signature);
  return style;
}

// One change of the library, applied the same way to any folder.
struct Change {
  enum class Kind { append, replace, rename } kind;
  std::string name;
  std::string new_name;

  bool apply(const fs::path& folder) const {
    switch (kind) {
      case Kind::append:
        return save_style_entry(folder, make_style(name), false).has_value();
      case Kind::replace:
        return save_style_entry(folder, make_style(name, "signature " + new_name), true).has_value();
      case Kind::rename:
        return rename_style_entry(folder, name, new_name).has_value();
    }
    return false;
  }
};

std::vector<std::string> names_in(const fs::path& folder) {
  auto library = load_style_library(folder);
  std::vector<std::string> names;
  if (library) {
    for (const auto& style : library->styles) names.push_back(style.name);
  }
  return names;
}

TEST(KilledStyleChange, LeavesTheOldOrTheNewLibraryAndTheNextChangeWorks) {
  TempFolder folder;
  const fs::path data = folder.path() / "data";
  const MemoryFolder memory;
  const fs::path reference = memory.path().empty() ? folder.path() / "reference" : memory.path() / "reference";
  const fs::path styles = data / "styles.json";
  for (const char* name : {"A", "B", "C"}) ASSERT_TRUE(save_style_entry(data, make_style(name), false));
  ASSERT_TRUE(single_threaded()) << "forking needs a process of one thread";

  // How long one change takes here, so that the delays cover all of it.
  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < 5; ++i) {
    const Change change{Change::Kind::replace, "A", "calibration" + std::to_string(i)};
    const auto duration = duration_of(start_change([&] { return change.apply(data); }));
    ASSERT_TRUE(duration);
    took.push_back(*duration);
  }
  std::sort(took.begin(), took.end());
  const std::chrono::microseconds longest = took[took.size() / 2] * 3 / 2;

  std::mt19937 random(17);
  int killed_old = 0, killed_new = 0, completed = 0, left_temporary = 0;
  const auto covered = [&] { return killed_old > style_runs / 10 && killed_new + completed > 0; };
  int run = 0;
  for (; run < style_runs || (!covered() && run < most_runs_factor * style_runs); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string before = read_file(styles);
    const std::vector<std::string> names = names_in(data);
    ASSERT_FALSE(names.empty());
    const std::string some_name = names[random() % names.size()];
    Change change{Change::Kind::rename, some_name, "N" + std::to_string(run)};
    if (run % 3 == 0 && names.size() < 60) change = {Change::Kind::append, "K" + std::to_string(run), {}};
    if (run % 3 == 1) change = {Change::Kind::replace, some_name, std::to_string(run)};

    // The same change on a copy gives the new library's exact bytes.
    fs::remove_all(reference);
    fs::create_directories(reference);
    fs::copy_file(styles, reference / "styles.json");
    ASSERT_TRUE(change.apply(reference));
    const std::string after = read_file(reference / "styles.json");

    const std::size_t temporaries_before = style_temp_files_in(data).size();
    const Child child = start_change([&] { return change.apply(data); });
    const Ending ending = kill_after(child, random_delay(random, longest));
    ASSERT_NE(ending, Ending::lost);
    ASSERT_NE(ending, Ending::failed);

    const std::string now = read_file(styles);
    ASSERT_TRUE(now == before || now == after) << "styles.json is neither the old nor the new library:\n" << now;
    ASSERT_TRUE(load_style_library(data)) << load_style_library(data).error();
    if (style_temp_files_in(data).size() > temporaries_before) ++left_temporary;
    if (ending == Ending::completed) {
      EXPECT_EQ(now, after);
      ++completed;
    } else if (now == after) {
      ++killed_new;
    } else {
      ++killed_old;
      // Whatever the kill left behind, the change now goes through.
      const bool applied = change.apply(data);
      ASSERT_TRUE(applied);
      ASSERT_EQ(read_file(styles), after);
    }
  }
  std::printf("style changes: %d runs, %d kills survived (%d left the old library, %d the new one), %d finished first; "
              "%d kills left a temporary file, %zu are there now\n",
              run, killed_old + killed_new, killed_old, killed_new, completed, left_temporary,
              style_temp_files_in(data).size());
  // One more change, made whole, clears what the kills left.
  const std::string some_name = names_in(data).front();
  ASSERT_TRUE((Change{Change::Kind::replace, some_name, "last"}.apply(data)));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"styles.json", "styles.lock"}));
  EXPECT_GT(killed_old, style_runs / 10);
  EXPECT_GT(killed_new + completed, 0);
}

// ---- Exports ----

// A gradient photo written as PNG.
// Encoded in a child: the encoder works on the render pool, and this process
// must stay one thread to fork.
void write_photo(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  const std::string written = in_child([&] {
    engine::Bytes pixels(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 3];
        p[0] = static_cast<std::uint8_t>(x * 255 / width);
        p[1] = static_cast<std::uint8_t>(y * 255 / height);
        p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
      }
    }
    auto png = engine::encode_png_memory(pixels.data(), width, height, 3);
    if (!png) return png.error();
    testing::write_file(path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    return std::string("ok");
  });
  ASSERT_EQ(written, "ok");
}

// The watermarked render of `photo`, as the export command would write it.
engine::Result<engine::SharedPreview> render_of(const fs::path& photo) {
  auto source = engine::load_photo(photo);
  if (!source) return std::unexpected(source.error());
  engine::RenderRequest request;
  request.source = *source;
  request.barPercent = 12;
  request.jpegQuality = 90;
  request.footer = {"Veltrano", "Cam", "", "", "", ""};
  return engine::render_watermark(request);
}

// "ok" when `file` decodes completely to `width` × `height`, else what is wrong.
std::string check_complete(const fs::path& file, std::uint32_t width, std::uint32_t height) {
  return in_child([&] {
    auto image = engine::load_photo(file);
    if (!image) return engine::fmt_engine_error(image.error());
    const engine::RgbRaster& raster = *(*image)->raster;
    if (raster.width != width || raster.height != height) {
      return "size " + std::to_string(raster.width) + "x" + std::to_string(raster.height);
    }
    return std::string("ok");
  });
}

TEST(KilledExport, NeverLeavesAPartialFileUnderTheTargetOrANumberedName) {
  TempFolder folder;
  const fs::path photo = folder.path() / "photo.png";
  const fs::path out = folder.path() / "out";
  fs::create_directories(out);
  write_photo(photo, 1200, 900);
  const std::string taken_bytes = "an existing file that is never replaced";
  testing::write_file(out / "taken.png", taken_bytes);
  ASSERT_TRUE(single_threaded()) << "forking needs a process of one thread";

  // The canvas size, and how long an export takes here.
  const std::string size_text = in_child([&] {
    auto preview = render_of(photo);
    if (!preview) return std::string("render failed");
    return std::to_string((*preview)->layout.width) + " " + std::to_string((*preview)->layout.height);
  });
  std::uint32_t width = 0, height = 0;
  ASSERT_EQ(std::sscanf(size_text.c_str(), "%u %u", &width, &height), 2) << size_text;

  // The child renders before it exports and signals only then, so that the
  // delays fall into the export itself.
  auto start_export = [&](const fs::path& target) {
    return start_child([&](const Signal& signal) {
      auto preview = render_of(photo);
      if (!preview) return false;
      signal();
      return engine::export_image(**preview, target, 90).has_value();
    });
  };

  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < 3; ++i) {
    const fs::path target = out / ("calibration" + std::to_string(i) + ".png");
    const auto duration = duration_of(start_export(target));
    ASSERT_TRUE(duration);
    took.push_back(*duration);
    EXPECT_EQ(check_complete(target, width, height), "ok");
    fs::remove(target);
  }
  std::sort(took.begin(), took.end());
  const std::chrono::microseconds longest = took[took.size() / 2] * 3 / 2;

  std::mt19937 random(23);
  int killed = 0, completed = 0, left_temporary = 0;
  std::vector<fs::path> known = {out / "taken.png"};
  int run = 0;
  for (; run < export_runs || (killed <= export_runs / 4 && run < most_runs_factor * export_runs); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const char* extension = run % 2 ? ".jpg" : ".png";
    const fs::path target = run % 4 == 0 ? out / "taken.png" : out / ("run" + std::to_string(run) + extension);
    const std::size_t temporaries_before = temp_files_in(out).size();
    const Ending ending = kill_after(start_export(target), random_delay(random, longest));
    ASSERT_NE(ending, Ending::lost);
    ASSERT_NE(ending, Ending::failed);
    ending == Ending::killed ? ++killed : ++completed;
    if (temp_files_in(out).size() > temporaries_before) ++left_temporary;

    // Every file that is not a temporary one is either known or complete.
    for (const auto& entry : fs::directory_iterator(out)) {
      const fs::path file = entry.path();
      if (file.filename().string().starts_with(".tmp")) continue;
      if (std::find(known.begin(), known.end(), file) != known.end()) continue;
      EXPECT_EQ(check_complete(file, width, height), "ok") << file;
      known.push_back(file);
    }
    EXPECT_EQ(read_file(out / "taken.png"), taken_bytes);
  }
  std::printf("exports: %d runs, %d kills survived, %d finished first, %d kills left a temporary file, "
              "%zu files written\n",
              run, killed, completed, left_temporary, known.size() - 1);
  EXPECT_GT(killed, export_runs / 4);
}

// ---- Full disk and read-only folders ----

// What the writers answered in the child, with what they left behind.
struct Outcomes {
  std::string skipped;
  json answers;
};

Outcomes outcomes_in_child(const std::function<json()>& body) {
  const std::string text = in_child([&] { return body().dump(); });
  json answers = json::parse(text, nullptr, false);
  if (answers.is_discarded()) return {"the child answered: " + text, {}};
  if (answers.contains("skip")) return {answers["skip"].get<std::string>(), {}};
  return {{}, answers};
}

std::string message_of(const Outcome<std::vector<model::Style>>& outcome) {
  return outcome ? std::string("(ok)") : outcome.error();
}

std::string export_message(const engine::Result<fs::path>& written) {
  return written ? "(written " + written->string() + ")" : engine::fmt_engine_error(written.error());
}

json names(const fs::path& folder) {
  json list = json::array();
  for (const auto& entry : fs::directory_iterator(folder)) list.push_back(entry.path().filename().string());
  return list;
}

std::string io_text(int code) {
  return engine::fmt_engine_error({engine::ErrorKind::Io, engine::system_error_text(code)});
}

TEST(WriteFailure, FullDiskAndReadOnlyFileSystemGiveTheWritersMessages) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
  TempFolder folder;
  const fs::path photo = folder.path() / "photo.png";
  write_photo(photo, 800, 600);
  const fs::path disk = folder.path() / "disk";
  fs::create_directories(disk);
  const fs::path data = disk / "data";
  const fs::path out = disk / "out";

  const Outcomes result = outcomes_in_child([&]() -> json {
    // The mount is this child's own and goes away with it.
    if (::unshare(CLONE_NEWNS) != 0) return {{"skip", "no mount namespace: " + engine::system_error_text(errno)}};
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0) {
      return {{"skip", "cannot mount a tmpfs: " + engine::system_error_text(errno)}};
    }
    json answers;
    fs::create_directories(out);
    if (!save_style_entry(data, make_style("A"), false)) return {{"skip", "the first save failed"}};
    const std::string before = read_file(data / "styles.json");
    auto preview = render_of(photo);
    if (!preview) return {{"skip", "the render failed"}};

    // Fill the disk to the last byte.
    {
      const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
      std::vector<char> block(65536, 'x');
      for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
      }
      ::close(fd);
    }
    answers["full_save"] = message_of(save_style_entry(data, make_style("B"), false));
    answers["full_rename"] = message_of(rename_style_entry(data, "A", "Z"));
    answers["full_styles_kept"] = read_file(data / "styles.json") == before;
    answers["full_export"] = export_message(engine::export_image(**preview, out / "full.jpg", 90));
    answers["full_data"] = names(data);
    answers["full_out"] = names(out);

    fs::remove(disk / "filler");
    if (::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return {{"skip", "cannot remount read-only: " + engine::system_error_text(errno)}};
    }
    answers["ro_save"] = message_of(save_style_entry(data, make_style("B"), false));
    answers["ro_list"] = message_of(list_styles_task(data));
    answers["ro_export"] = export_message(engine::export_image(**preview, out / "ro.png", 90));
    answers["ro_styles_kept"] = read_file(data / "styles.json") == before;
    answers["ro_data"] = names(data);
    answers["ro_out"] = names(out);
    return answers;
  });
  if (!result.skipped.empty()) GTEST_SKIP() << result.skipped;
  const json& a = result.answers;

  // A full disk fails the temporary file's write: the system's text at its path.
  const std::string no_space_at =
      engine::system_error_text(ENOSPC) + " at path \"" + (data / ".veltrano-styles-").string();
  EXPECT_TRUE(a["full_save"].get<std::string>().starts_with(no_space_at)) << a["full_save"];
  EXPECT_TRUE(a["full_rename"].get<std::string>().starts_with(no_space_at)) << a["full_rename"];
  EXPECT_TRUE(a["full_styles_kept"].get<bool>());
  EXPECT_EQ(a["full_data"], json::parse(R"(["styles.json","styles.lock"])")) << "no temporary file is left";
  EXPECT_EQ(a["full_export"], io_text(ENOSPC));
  EXPECT_EQ(a["full_out"], json::array()) << "neither a temporary nor a target file is left";

  // A read-only file system refuses the lock file already: the system's text alone.
  EXPECT_EQ(a["ro_save"], engine::system_error_text(EROFS));
  EXPECT_EQ(a["ro_list"], "(ok)") << "reading needs no lock";
  EXPECT_TRUE(a["ro_styles_kept"].get<bool>());
  EXPECT_EQ(a["ro_export"], io_text(EROFS));
  EXPECT_EQ(a["ro_out"], json::array());
}

TEST(WriteFailure, FolderTheUserMayNotWriteGivesTheWritersMessages) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  TempFolder folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  const fs::path photo = folder.path() / "photo.png";
  write_photo(photo, 800, 600);
  const fs::path data = folder.path() / "data";
  const fs::path out = folder.path() / "out";
  fs::create_directories(out);
  ASSERT_TRUE(save_style_entry(data, make_style("A"), false));
  const std::string before = read_file(data / "styles.json");
  // The user may open the lock file, but create nothing in either folder.
  ASSERT_EQ(::chmod((data / "styles.lock").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0555), 0);

  const Outcomes result = outcomes_in_child([&]() -> json {
    auto preview = render_of(photo);
    if (!preview) return {{"skip", "the render failed"}};
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return {{"skip", "cannot become the user nobody"}};
    return {{"save", message_of(save_style_entry(data, make_style("B"), false))},
            {"export", export_message(engine::export_image(**preview, out / "mine.png", 90))}};
  });
  if (!result.skipped.empty()) GTEST_SKIP() << result.skipped;
  const json& a = result.answers;

  const std::string denied_at =
      engine::system_error_text(EACCES) + " at path \"" + (data / ".veltrano-styles-").string();
  EXPECT_TRUE(a["save"].get<std::string>().starts_with(denied_at)) << a["save"];
  EXPECT_EQ(read_file(data / "styles.json"), before);
  EXPECT_TRUE(style_temp_files_in(data).empty());
  EXPECT_EQ(a["export"], io_text(EACCES));
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace veltrano::backend
