// exiftool-supervisor: runs ExifTool for one read of shooting information and
// makes sure that nothing ExifTool started outlives the read.
//
//   exiftool-supervisor <parent pid> -- <ExifTool> <argument>...
//
// Started by the engine with ExifTool's standard input, output and error as
// its own and the channel to the engine on descriptor 3 (report.hpp).
// ExifTool gets the environment and working folder unchanged, a process group
// of its own, the parent-death signal SIGKILL, at most 1 GiB of address space
// and files of at most one byte more than the engine reads of an output (a
// lower limit it inherits holds instead). The supervisor is the subreaper of
// everything ExifTool starts: a descendant whose parent ends, or one that
// left ExifTool's process group with setsid, becomes its child.
//
// It waits for ExifTool's end, a byte or the end of the channel (the engine's
// time limit, or the engine gone), its own parent-death signal, or a signal
// that ends a process (SIGTERM from anyone else, SIGHUP, SIGINT). Then it
// kills ExifTool's process group and every child it has, reaps what has
// ended, and goes round again until it has no child left: each killed
// child's orphans have come to it by the time that child can be reaped. Only
// then does it report ExifTool's end, so that nothing writes into ExifTool's
// outputs after it; after a signal it ends by that signal instead, and the
// engine tells an interrupted read.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report.hpp"

namespace {

using veltrano::supervisor::channel_fd;
using veltrano::supervisor::exiftool_file_size_limit;
using veltrano::supervisor::Report;
using veltrano::supervisor::ReportKind;

// Sent when the engine's thread that started the supervisor ends, with the
// program or not: the supervisor then ends everything, as after a time-out.
constexpr int parent_gone_signal = SIGTERM;
// The signals with which a user or the system ends a process.
constexpr int ending_signals[] = {SIGTERM, SIGHUP, SIGINT};

void send_report(ReportKind kind, int value) {
  const Report report{kind, value};
  while (::send(channel_fd, &report, sizeof report, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The whole of a small file of /proc, or the errno of its open or read.
std::expected<std::string, int> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The numeric entries of a folder of /proc, or none when it cannot be read.
std::optional<std::vector<std::string>> numeric_entries(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return std::nullopt;
  return names;
}

// A list of children, or none when it could not be read: then no child may
// be taken as the last one.
using Children = std::optional<std::vector<pid_t>>;

// The kernel's lists of this process's children, one list for each of its
// threads.
Children children_from_kernel() {
  const auto tasks = numeric_entries("/proc/self/task");
  if (!tasks) return std::nullopt;
  std::vector<pid_t> children;
  for (const std::string& task : *tasks) {
    const auto list = read_proc_file("/proc/self/task/" + task + "/children");
    if (!list) return std::nullopt;
    for (std::size_t at = 0; at < list->size();) {
      const std::size_t end = std::min(list->find(' ', at), list->size());
      if (auto pid = parse_pid(std::string_view(*list).substr(at, end - at))) children.push_back(*pid);
      at = end + 1;
    }
  }
  return children;
}

// Every process whose parent is this one, from the process table.
Children children_from_process_table() {
  const auto processes = numeric_entries("/proc");
  if (!processes) return std::nullopt;
  const std::string self = std::to_string(::getpid());
  std::vector<pid_t> children;
  for (const std::string& name : *processes) {
    const auto stat = read_proc_file("/proc/" + name + "/stat");
    if (!stat) {
      // Gone since the folder was read, or another user's that may not be
      // looked at; anything else leaves the table unread.
      if (stat.error() == ENOENT || stat.error() == ESRCH || stat.error() == EACCES) continue;
      return std::nullopt;
    }
    // After the command's name, which may hold anything: " <state> <parent> ..."
    const std::size_t paren = stat->rfind(')');
    if (paren == std::string::npos || paren + 4 > stat->size()) continue;
    const std::size_t parent = paren + 4;
    const std::size_t end = stat->find(' ', parent);
    if (end == std::string::npos || stat->compare(parent, end - parent, self) != 0) continue;
    if (auto pid = parse_pid(name)) children.push_back(*pid);
  }
  return children;
}

// A kernel built without the lists, or lists that cannot be opened now (no
// descriptor or memory left), leave the process table.
Children children() {
  if (auto listed = children_from_kernel()) return listed;
  return children_from_process_table();
}

// ExifTool's address space. A read takes a few tens of MiB; a small photo of
// text chunks that inflate to gigabytes makes ExifTool take them all, until
// this ends it with its own complaint.
constexpr rlim_t exiftool_memory_limit = rlim_t{1} << 30;

// Lowers a limit of this process to at most `most`; one already lower stays.
bool lower_limit(int resource, rlim_t most) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return false;
  limit.rlim_cur = std::min(limit.rlim_cur, most);
  limit.rlim_max = std::min(limit.rlim_max, most);
  return ::setrlimit(resource, &limit) == 0;
}

// ExifTool's pid (-1 when there is no process), and the errno of a failed start.
struct Started {
  pid_t pid = -1;
  int error = 0;
};

// Forks and execs ExifTool with the signal mask `mask`, in a process group
// of its own, with SIGKILL as its parent-death signal and its address space
// and the files it writes bounded. Past that size a write ends the writer by
// SIGXFSZ, so an endless output stops at once.
Started start_exiftool(char** argv, const sigset_t& mask) {
  int exec_result[2];
  if (::pipe2(exec_result, O_CLOEXEC) != 0) return {-1, errno};
  const pid_t supervisor = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(exec_result[0]);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    int error = ESRCH;  // the supervisor is already gone
    if (::getppid() == supervisor) {
      if (lower_limit(RLIMIT_AS, exiftool_memory_limit) && lower_limit(RLIMIT_FSIZE, exiftool_file_size_limit)) {
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        ::execv(argv[0], argv);
      }
      error = errno;
    }
    (void)!::write(exec_result[1], &error, sizeof error);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(exec_result[1]);
  if (pid < 0) {
    ::close(exec_result[0]);
    return {-1, fork_error};
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(exec_result[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(exec_result[0]);
  // The exec closed the pipe unwritten: ExifTool runs.
  return {pid, n == sizeof error ? error : 0};
}

// Whether ExifTool has ended; it is left to be reaped.
bool has_ended(pid_t tool) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == tool;
}

// Until ExifTool ends, the engine asks or goes, or a signal ends the
// supervisor: that signal, else 0. The parent-death signal is the parent's
// own as it ends (the kernel sends it in the parent's name); the same signal
// from anyone else is one that ends the supervisor.
int wait_for_the_end(pid_t tool, int signals, pid_t parent) {
  while (!has_ended(tool)) {
    pollfd events[2] = {{channel_fd, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(events, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (events[0].revents != 0) return 0;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != sizeof info) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    if (signal == SIGCHLD) continue;
    const bool from_parent = info.ssi_code == SI_USER && static_cast<pid_t>(info.ssi_pid) == parent;
    return signal == parent_gone_signal && from_parent ? 0 : signal;
  }
  return 0;
}

// Where no list of children can be read, the children that were not killed
// are looked for again a little later, for as long as the engine waits: once
// it is gone, for a grace in which what was killed can end.
class ChildWait {
 public:
  explicit ChildWait(int signals) : signals_(signals) {}

  // Waits a little for a child's end; false once the grace is over.
  bool next() {
    const bool engine_gone = until_ != Clock::time_point::max();
    pollfd events[2] = {{signals_, POLLIN, 0}, {channel_fd, POLLRDHUP, 0}};
    ::poll(events, engine_gone ? 1 : 2, 20);
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == sizeof info) {
    }
    if (!engine_gone && (events[1].revents & (POLLRDHUP | POLLHUP)) != 0) until_ = Clock::now() + grace;
    return Clock::now() < until_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds grace{2};
  int signals_;
  Clock::time_point until_ = Clock::time_point::max();
};

// Kills and reaps everything ExifTool started; ExifTool's wait status.
int end_everything(pid_t tool, int signals) {
  // Before ExifTool is reaped, so that its process group's id cannot have
  // passed to another process yet.
  ::kill(-tool, SIGKILL);
  int tool_status = 0;
  ChildWait unlisted(signals);
  for (;;) {
    const Children listed = children();
    if (listed) {
      for (const pid_t child : *listed) ::kill(child, SIGKILL);
    }
    // One child's end, then every other that has ended by now, before the
    // children are looked for again. Without a list no child is waited for,
    // since one that was not killed need never end.
    int options = listed ? 0 : WNOHANG;
    bool reaped = false;
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, options);
      if (pid == tool) tool_status = status;
      if (pid > 0) {
        options = WNOHANG;
        reaped = true;
      } else if (pid == 0) {
        break;
      } else if (errno != EINTR) {
        return tool_status;  // ECHILD: no child left
      }
    }
    if (!listed && !reaped && !unlisted.next()) return tool_status;
  }
}

// Ends the supervisor by `signal`, as if it had not been caught.
[[noreturn]] void end_by(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::raise(signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<pid_t> parent = argc >= 4 ? parse_pid(argv[1]) : std::nullopt;
  if (!parent || std::string_view(argv[2]) != "--" || ::fcntl(channel_fd, F_SETFD, FD_CLOEXEC) != 0) {
    std::fputs("usage: exiftool-supervisor <parent pid> -- <ExifTool> <argument>... (channel on descriptor 3)\n",
               stderr);
    return 2;
  }

  // The end of a child and the signals that end the supervisor, the
  // parent-death signal among them, arrive as events.
  sigset_t original;
  sigset_t events;
  ::sigemptyset(&events);
  ::sigaddset(&events, SIGCHLD);
  for (const int signal : ending_signals) ::sigaddset(&events, signal);
  ::sigprocmask(SIG_BLOCK, &events, &original);
  const int signals = ::signalfd(-1, &events, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    send_report(ReportKind::started, errno);
    return 1;
  }

  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, parent_gone_signal, 0, 0, 0);
  if (::getppid() != *parent) return 1;  // the engine went before the signal was set

  const Started tool = start_exiftool(argv + 3, original);
  if (tool.pid < 0) {
    send_report(ReportKind::started, tool.error);
    return 1;
  }
  if (tool.error != 0) {
    end_everything(tool.pid, signals);
    send_report(ReportKind::started, tool.error);
    return 1;
  }
  send_report(ReportKind::started, 0);
  const int signal = wait_for_the_end(tool.pid, signals, *parent);
  const int status = end_everything(tool.pid, signals);
  if (signal != 0) end_by(signal);
  send_report(ReportKind::ended, status);
  return 0;
}
