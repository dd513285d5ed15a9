// The reads of shooting information that the tests make with stand-ins for
// ExifTool: shell scripts written into a folder of the test's own, whose
// temporary folder the read's unnamed files go to, so that a test sees that
// none of them, and no descriptor, is left behind; and the processes the
// stand-ins start, which must all end with the read.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "veltrano/engine/metadata.hpp"

namespace veltrano::engine {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& path, std::string_view bytes,
                       fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, perms);
}

inline std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The fields of a line of /proc/<pid>/stat after the command's name: state,
// parent, process group, session, ...
inline std::vector<std::string> stat_fields(const std::string& line) {
  const auto paren = line.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream rest(line.substr(paren + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// Those of a process; empty once it is gone.
inline std::vector<std::string> process_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return stat_fields(line);
}

// Still there, a zombie included.
inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Gone, or a zombie left to whoever reaps it.
inline bool ended(pid_t pid) {
  const std::vector<std::string> stat = process_stat(pid);
  return stat.empty() || stat[0] == "Z";
}

// Only there to end a test that hangs; a run that ends is never timed.
inline constexpr std::chrono::milliseconds hang_guard{60'000};

// Whether `condition` holds within the hang guard.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + hang_guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline bool appears(const fs::path& path) {
  return eventually([&] { return fs::exists(path); });
}

// A pipe whose read end becomes readable once signalled.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  void signal() const { (void)!::write(fds_[1], "x", 1); }
  void close_write_end() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

class ReadPhotoMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "veltrano-metadata-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The run's unnamed files go here, so the test can see that none stays behind.
    tmp_ = dir_ / "tmp";
    fs::create_directory(tmp_);
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    photo_ = dir_ / "photo.jpg";
    write_file(photo_, "not really a photo");
    descriptors_ = open_descriptors();
  }

  void TearDown() override {
    EXPECT_EQ(open_descriptors(), descriptors_) << "a file was left open";
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a temporary file was left behind";
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }

  // A fake ExifTool: a shell script whose body may use $DIR for the test folder.
  fs::path script(std::string_view name, std::string_view body) {
    const fs::path path = dir_ / name;
    write_file(path, "#!/bin/sh\nDIR='" + dir_.string() + "'\n" + std::string(body),
               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
  }

  Result<PhotoMetadata> run(const fs::path& program, std::chrono::milliseconds limit = hang_guard, int expire = -1) {
    return read_photo_metadata_within(program, photo_, limit, expire);
  }

  fs::path dir_;
  fs::path tmp_;
  fs::path photo_;
  std::optional<std::string> old_tmpdir_;
  std::size_t descriptors_ = 0;
};

// The processes named by the pid files, which must all be gone with the read:
// reaped, not left to whoever inherits them. Any that is not is killed.
inline void expect_all_gone(const fs::path& dir, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const std::string text = read_file(dir / name);
    ASSERT_FALSE(text.empty()) << name;
    const pid_t pid = std::stoi(text);
    EXPECT_FALSE(alive(pid)) << name << " " << pid << " is still there";
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
  // Nothing of ours is left as a zombie either.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The program starts a child in its own process group and one that leaves it
// for a session of its own; $1 is the test folder. Once both run, "ready".
inline constexpr std::string_view start_two_children = R"(sleep 600 &
echo $! > "$DIR/child.pid"
setsid sh -c 'echo $$ > "$1/session.pid"; exec sleep 600' sh "$DIR" &
while [ ! -s "$DIR/session.pid" ]; do sleep 0.01; done
echo $$ > "$DIR/self.pid"
touch "$DIR/ready"
)";

}  // namespace veltrano::engine
