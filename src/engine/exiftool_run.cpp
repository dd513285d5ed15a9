// Running ExifTool for one read of shooting information. The photo path is
// resolved and checked, then travels to ExifTool in an argument file on its
// standard input (never on the command line, so no file name can pass for an
// option). ExifTool runs under a supervising child process with its two
// outputs going to anonymous temporary files; once ExifTool has ended, or
// after the time limit, every process it started is killed and reaped, also
// one that left its process group, so nothing it started survives. Each
// output is capped at 1 MiB, tested on the file length and again on the bytes
// read. Every path closes all three files.
#include "veltrano/engine/metadata.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "exiftool_answer.hpp"
#include "veltrano/engine/file_descriptor.hpp"
#include "veltrano/engine/unicode.hpp"

extern char** environ;

namespace veltrano::engine {
namespace {

constexpr std::string_view unreadable_path = "文件路径含有无法识别的字符，请重命名后重试";
constexpr std::string_view timed_out = "读取拍摄信息超时，请重试";
constexpr std::string_view too_much = "拍摄信息过多，无法读取";
constexpr std::string_view nothing_read = "未读取到拍摄信息：";
constexpr std::string_view not_one_record = "未能识别该照片的拍摄信息";
constexpr std::string_view record_name = "struct PhotoMetadata";

constexpr const char* exiftool_arguments[] = {
    "-config", "",     "-j",           "-n",      "-charset",          "filename=UTF8",
    "-Make",   "-Model", "-LensModel", "-FocalLength", "-FNumber", "-ExposureTime",
    "-ISO",    "-DateTimeOriginal", "-Error", "-Warning", "-@", "-",
};
static_assert(std::size(exiftool_arguments) == 18);

std::unexpected<EngineError> io_error(int code) { return fail(ErrorKind::Io, system_error_text(code)); }
std::unexpected<EngineError> metadata_error(std::string_view detail) {
  return fail(ErrorKind::Metadata, std::string(detail));
}

// ---- text

// ExifTool's complaint: its standard error as UTF-8, white space trimmed.
std::string complaint_text(const Bytes& bytes) {
  const std::string text = unicode::lossy_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return std::string(unicode::trim_white_space(text));
}

// ---- files

// An unnamed file in the temporary folder, gone once closed. Its descriptor
// is above the three standard ones, so redirecting the child's standard
// streams cannot overwrite another of the files first.
Result<UniqueFd> anonymous_temp_file() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return io_error(ec.value());
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: create one and unlink it at once.
    std::string name = (dir / "veltrano-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return io_error(errno);
  UniqueFd file(fd);
  if (fd < 3) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return io_error(errno);
    file = UniqueFd(moved);
  }
  return file;
}

Result<UniqueFd> argument_file(const std::string& photo) {
  auto file = anonymous_temp_file();
  if (!file) return file;
  if (int error = write_all(file->get(), "--\n" + photo + "\n"); error != 0) return io_error(error);
  if (::lseek(file->get(), 0, SEEK_SET) < 0) return io_error(errno);
  return file;
}

Result<std::string> resolve_photo_path(const std::filesystem::path& photo) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(photo.c_str(), nullptr), &std::free);
  if (!resolved) return io_error(errno);
  std::string path(resolved.get());
  if (!unicode::is_valid_utf8(path) || path.find_first_of("\n\r") != std::string::npos) {
    return metadata_error(unreadable_path);
  }
  return path;
}

// ---- the process
//
// ExifTool runs under a supervisor: a child of ours that is the subreaper of
// everything ExifTool starts, so that a descendant whose parent ends, or that
// left the process group with setsid, becomes the supervisor's child. Once
// ExifTool has ended, or when the program asks after a time-out, the
// supervisor kills and reaps its children until none is left, and only then
// reports ExifTool's end: nothing ExifTool started outlives the read or writes
// into its outputs after it. A subreaper collects the orphans of every child
// of its process, so the program itself, whose other children have children
// of their own, must not be one.
//
// The supervisor is forked from a program with threads and is never exec'd:
// until it exits it keeps to async-signal-safe calls (and prctl and
// close_range, bare system calls), with everything else prepared before the
// fork; nothing allocates or takes a lock there.

// The supervisor's reports, each sent whole: ExifTool started (0) or the
// errno of its failed start; then ExifTool's wait status once everything it
// started is gone.
struct Report {
  int kind = 0;
  int value = 0;
};
constexpr int report_started = 1;
constexpr int report_ended = 2;

// All the supervisor needs.
struct SupervisorPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int in = -1, out = -1, err = -1;  // ExifTool's standard streams
  int channel = -1;                 // reports go out; a byte in, or the program's end, ends everything
  int descriptor_limit = 0;         // for closing descriptors where close_range is missing
};

int child_ended_signal = -1;  // the supervisor's own wake-up pipe

extern "C" void note_child_ended(int) {
  const int saved = errno;
  (void)!::write(child_ended_signal, "c", 1);
  errno = saved;
}

void send_report(int channel, int kind, int value) {
  const Report report{kind, value};
  while (::send(channel, &report, sizeof report, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// `fd`, moved above the standard descriptors if it is one of them, so that
// ExifTool's redirections cannot overwrite it.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

void close_descriptors(unsigned first, unsigned last, int limit) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor above the standard ones but those in `keep`: the
// supervisor must not hold the program's other files (a lock, another
// child's pipe) for as long as ExifTool runs.
void close_all_but(int (&keep)[4], int limit) {
  for (int i = 1; i < 4; ++i) {
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  }
  unsigned next = STDERR_FILENO + 1;
  for (int fd : keep) {
    if (fd < static_cast<int>(next)) continue;
    close_descriptors(next, static_cast<unsigned>(fd) - 1, limit);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_descriptors(next, ~0U, limit);
}

// Signal handlers as an exec would leave them: the program's own must not
// run in the supervisor.
void default_signal_handlers() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL) continue;
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(sig, &plain, nullptr);
  }
}

void drain(int fd) {
  char sink[64];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
}

// ExifTool's process, and how it ended.
struct Tool {
  pid_t pid = -1;
  bool ended = false;
  int status = 0;
};

// Reaps every child that has ended, noting ExifTool's status; false once the
// supervisor has no child left.
bool reap_ended(Tool& tool) {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == tool.pid) tool = {pid, true, status};
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return pid == 0;
  }
}

// SIGKILL to each child in the supervisor's list of children; the number of
// them, or -1 when the list cannot be read.
int kill_children() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int killed = 0;
  pid_t pid = 0;
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] >= '0' && chunk[i] <= '9') {
        pid = pid * 10 + (chunk[i] - '0');
      } else if (pid > 0) {
        killed += ::kill(pid, SIGKILL) == 0;
        pid = 0;
      }
    }
  }
  if (pid > 0) killed += ::kill(pid, SIGKILL) == 0;
  ::close(fd);
  return killed;
}

// Kills and reaps every child of the supervisor, round after round: each
// killed child's own children come to the supervisor, to be killed next.
void end_every_descendant(Tool& tool, int wake_up) {
  // A list read while it changes may miss a child; a few quiet rounds later
  // whatever could not be found or signalled is left.
  constexpr int quiet_rounds = 100;
  for (int quiet = 0;;) {
    const int killed = kill_children();
    if (killed < 0 && tool.pid > 0 && !tool.ended) {
      // No list of children: ExifTool's process group, as far as it reaches.
      ::kill(-tool.pid, SIGKILL);
      ::kill(tool.pid, SIGKILL);
    }
    if (!reap_ended(tool)) return;
    quiet = killed > 0 ? 0 : quiet + 1;
    if (quiet == quiet_rounds) return;
    pollfd ended{wake_up, POLLIN, 0};
    if (::poll(&ended, 1, 10) > 0) drain(wake_up);
  }
}

[[noreturn]] void supervise(const SupervisorPlan& plan) {
  default_signal_handlers();
  // A process group of its own, as ExifTool always had: the terminal's
  // signals to the program's group reach neither.
  ::setpgid(0, 0);
  int keep[4] = {plan.in, plan.out, plan.err, plan.channel};
  close_all_but(keep, plan.descriptor_limit);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  int wake_up[2];
  int start[2];
  if (::pipe2(wake_up, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(start, O_CLOEXEC) != 0) {
    send_report(plan.channel, report_started, errno);
    ::_exit(0);
  }
  child_ended_signal = wake_up[1];
  start[1] = above_standard(start[1]);
  struct sigaction on_child_ended {};
  on_child_ended.sa_handler = note_child_ended;
  on_child_ended.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  struct sigaction inherited {};
  ::sigaction(SIGCHLD, &on_child_ended, &inherited);
  sigset_t mask;
  sigset_t original;
  ::sigemptyset(&mask);
  ::sigaddset(&mask, SIGCHLD);
  ::sigprocmask(SIG_UNBLOCK, &mask, &original);

  Tool tool;
  tool.pid = ::_Fork();
  if (tool.pid == 0) {
    ::sigaction(SIGCHLD, &inherited, nullptr);
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::setpgid(0, 0);
    if (::dup2(plan.in, STDIN_FILENO) >= 0 && ::dup2(plan.out, STDOUT_FILENO) >= 0 &&
        ::dup2(plan.err, STDERR_FILENO) >= 0) {
      ::execve(plan.program, plan.argv, plan.envp);
    }
    const int error = errno;
    (void)!::write(start[1], &error, sizeof error);
    ::_exit(127);
  }
  if (tool.pid < 0) {
    send_report(plan.channel, report_started, errno);
    ::_exit(0);
  }
  ::close(start[1]);
  int start_error = 0;
  ssize_t n;
  while ((n = ::read(start[0], &start_error, sizeof start_error)) < 0 && errno == EINTR) {
  }
  if (n != sizeof start_error) start_error = 0;  // the exec closed the pipe: ExifTool runs
  if (start_error != 0) {
    end_every_descendant(tool, wake_up[0]);
    send_report(plan.channel, report_started, start_error);
    ::_exit(0);
  }
  send_report(plan.channel, report_started, 0);

  while (reap_ended(tool) && !tool.ended) {
    pollfd events[2] = {{plan.channel, POLLIN, 0}, {wake_up[0], POLLIN, 0}};
    if (::poll(events, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (events[0].revents != 0) break;  // the program asks to end, or has gone
    drain(wake_up[0]);
  }
  end_every_descendant(tool, wake_up[0]);
  send_report(plan.channel, report_ended, tool.status);
  ::_exit(0);
}

struct WaitOutcome {
  int status = 0;
  bool exited = false;
  bool timed_out = false;
  int error = 0;
};

// ExifTool under its supervisor, from the program's side. Whatever path the
// read takes, the supervisor is told to end everything and is reaped.
class SupervisedExifTool {
 public:
  SupervisedExifTool() = default;
  SupervisedExifTool(const SupervisedExifTool&) = delete;
  SupervisedExifTool& operator=(const SupervisedExifTool&) = delete;
  ~SupervisedExifTool() { end(); }

  // 0 once ExifTool runs, or the errno of the failed start.
  int start(const std::filesystem::path& program, int in, int out, int err) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const char* arg : exiftool_arguments) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    channel_ = UniqueFd(pair[0]);
    UniqueFd theirs(pair[1]);
    SupervisorPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = environ;
    plan.in = in;
    plan.out = out;
    plan.err = err;
    plan.channel = theirs.get();
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    plan.descriptor_limit = open_max > 0 ? static_cast<int>(std::min(open_max, 65536L)) : 1024;

    supervisor_ = ::fork();
    if (supervisor_ == 0) supervise(plan);
    if (supervisor_ < 0) return errno;
    theirs.reset();
    const std::optional<Report> started = next_report();
    if (!started) return ECHILD;
    return started->value;
  }

  // Waits for ExifTool to end, at most `limit`, or until `expire` is readable.
  WaitOutcome wait(std::chrono::milliseconds limit, int expire) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + limit;
    WaitOutcome outcome;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
        outcome.timed_out = true;
        return outcome;
      }
      pollfd events[2] = {{channel_.get(), POLLIN, 0}, {expire, POLLIN, 0}};
      const int ready = ::poll(events, expire >= 0 ? 2 : 1,
                               static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        outcome.error = errno;
        return outcome;
      }
      if (events[1].revents != 0) {
        outcome.timed_out = true;
        return outcome;
      }
      if (events[0].revents == 0) continue;
      const std::optional<Report> ended = next_report();
      if (!ended) {
        outcome.error = ECHILD;  // the supervisor was killed
        return outcome;
      }
      outcome.exited = true;
      outcome.status = ended->value;
      return outcome;
    }
  }

  // Everything ExifTool started is ended and the supervisor reaped; results ignored.
  void end() {
    if (supervisor_ <= 0) return;
    if (!ended_) {
      while (::send(channel_.get(), "x", 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
      }
      while (!ended_) next_report();
    }
    while (::waitpid(supervisor_, nullptr, 0) < 0 && errno == EINTR) {
    }
    supervisor_ = -1;
  }

 private:
  std::optional<Report> next_report() {
    Report report;
    std::size_t filled = 0;
    auto* bytes = reinterpret_cast<char*>(&report);
    while (filled < sizeof report) {
      const ssize_t n = ::read(channel_.get(), bytes + filled, sizeof report - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      filled += static_cast<std::size_t>(n);
    }
    if (report.kind == report_ended) ended_ = true;
    return report;
  }

  pid_t supervisor_ = -1;
  UniqueFd channel_;
  bool ended_ = false;  // the supervisor sent its last report, or is gone
};

}  // namespace

EngineError exiftool_start_error(const std::filesystem::path& program, int error) {
  return EngineError{ErrorKind::Metadata,
                     fmt::format("无法启动 {}：{}", unicode::lossy_utf8(program.native()), system_error_text(error))};
}

Result<Bytes> read_capped(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) < 0) return io_error(errno);
  if (static_cast<std::uint64_t>(info.st_size) > exiftool_output_limit) return metadata_error(too_much);
  if (::lseek(fd, 0, SEEK_SET) < 0) return io_error(errno);
  // One byte more than allowed tells a file that grew since it was measured.
  const std::size_t cap = exiftool_output_limit + 1;
  Bytes bytes(std::min<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, cap));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() == cap) break;
      bytes.resize(std::min(bytes.size() * 2, cap));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > exiftool_output_limit) return metadata_error(too_much);
  bytes.resize(filled);
  return bytes;
}

Result<PhotoMetadata> read_photo_metadata_within(const std::filesystem::path& exiftool,
                                                 const std::filesystem::path& photo,
                                                 std::chrono::milliseconds time_limit, int expire) {
  auto path = resolve_photo_path(photo);
  if (!path) return std::unexpected(path.error());
  auto arguments = argument_file(*path);
  if (!arguments) return std::unexpected(arguments.error());
  auto out = anonymous_temp_file();
  if (!out) return std::unexpected(out.error());
  auto err = anonymous_temp_file();
  if (!err) return std::unexpected(err.error());

  SupervisedExifTool child;
  if (const int error = child.start(exiftool, arguments->get(), out->get(), err->get()); error != 0) {
    return std::unexpected(exiftool_start_error(exiftool, error));
  }
  const WaitOutcome outcome = child.wait(time_limit, expire);
  child.end();
  if (!outcome.exited) {
    if (outcome.timed_out) return metadata_error(timed_out);
    return metadata_error(system_error_text(outcome.error));
  }

  if (!WIFEXITED(outcome.status) || WEXITSTATUS(outcome.status) != 0) {
    auto complaint = read_capped(err->get());
    if (!complaint) return std::unexpected(complaint.error());
    std::string detail = complaint_text(*complaint);
    // A damaged file: exit code 1, a silent standard error and the reason in the record.
    if (detail.empty() && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 1) {
      auto answer = read_capped(out->get());
      if (answer) detail = answer_error(*answer).value_or("");
    }
    return metadata_error(detail);
  }
  auto answer = read_capped(out->get());
  if (!answer) return std::unexpected(answer.error());
  if (!answer->empty()) return parse_exiftool_json(*answer);
  auto complaint = read_capped(err->get());
  if (!complaint) return std::unexpected(complaint.error());
  return metadata_error(std::string(nothing_read) + complaint_text(*complaint));
}

Result<PhotoMetadata> read_photo_metadata(const std::filesystem::path& exiftool,
                                          const std::filesystem::path& photo) {
  return read_photo_metadata_within(exiftool, photo, exiftool_time_limit);
}

}  // namespace veltrano::engine
