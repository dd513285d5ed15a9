// Shooting information through ExifTool. The photo path is resolved and
// checked, then travels to ExifTool in an argument file on its standard input
// (never on the command line, so no file name can pass for an option).
// ExifTool runs under a supervising child process with its two outputs going
// to anonymous temporary files; once ExifTool has ended, or after the time
// limit, every process it started is killed and reaped, also one that left
// its process group, so nothing it started survives. Each output is capped at 1 MiB,
// tested on the file length and again on the bytes read. Standard output is
// read from the events of its JSON text: one array of records, unknown keys
// skipped, known keys once and of their own type, except where ExifTool's own
// writing differs: a number or a boolean given for a text is that text as
// written, a string given for a number is none unless it lists numbers, and a
// number given as a list (an array, or a text of numbers) is its first value.
// Every path closes all three files.
//
// footer_from_metadata turns a record into the footer texts; it cannot fail.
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
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "veltrano/engine/file_descriptor.hpp"
#include "veltrano/engine/unicode.hpp"
#include "veltrano/model/json_events.hpp"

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

// ---- the JSON answer

using model::json_detail::Event;
using model::json_detail::EventKind;
using model::json_detail::TextEvents;

using Fail = std::unexpected<std::string>;
template <class T>
using Read = std::expected<T, std::string>;

// Every control character as \u00xx, unlike the model's writer.
std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

enum class FieldType : std::uint8_t { text, real, count };

// A key of the record and the member its value goes to: the one of its type.
struct Field {
  std::string_view key;
  FieldType type;
  std::optional<std::string> PhotoMetadata::*text = nullptr;
  std::optional<double> PhotoMetadata::*real = nullptr;
  std::optional<std::uint32_t> PhotoMetadata::*count = nullptr;
};

// The record's keys in field order; an array record gives its values in this order.
constexpr Field fields[] = {
    {"Make", FieldType::text, &PhotoMetadata::Make},
    {"Model", FieldType::text, &PhotoMetadata::Model},
    {"LensModel", FieldType::text, &PhotoMetadata::LensModel},
    {"FocalLength", FieldType::real, nullptr, &PhotoMetadata::FocalLength},
    {"FNumber", FieldType::real, nullptr, &PhotoMetadata::FNumber},
    {"ExposureTime", FieldType::real, nullptr, &PhotoMetadata::ExposureTime},
    {"ISO", FieldType::count, nullptr, nullptr, &PhotoMetadata::ISO},
    {"DateTimeOriginal", FieldType::text, &PhotoMetadata::DateTimeOriginal},
    {"Error", FieldType::text, &PhotoMetadata::Error},
    {"Warning", FieldType::text, &PhotoMetadata::Warning},
};
constexpr std::size_t field_count = std::size(fields);

// The field of `key`, or field_count for a key the record does not have.
std::size_t field_index(std::string_view key) {
  std::size_t index = 0;
  while (index < field_count && fields[index].key != key) ++index;
  return index;
}

bool is_number(EventKind kind) {
  return kind == EventKind::unsigned_integer || kind == EventKind::integer || kind == EventKind::floating;
}

std::string_view expectation(FieldType type) {
  switch (type) {
    case FieldType::text: return "a string or a number";
    case FieldType::real: return "a number";
    case FieldType::count: return "an integer from 0 to 4294967295";
  }
  return "";
}

// A number as JSON writes it: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// The first item of a list of numbers, as ExifTool writes several values of
// one numeric tag: two or more numbers in JSON's form, each after one space.
// Any other text has none.
std::optional<std::string_view> first_listed_number(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  for (std::string_view rest = text;;) {
    const std::size_t end = rest.find(' ');
    if (!is_json_number(rest.substr(0, end))) return std::nullopt;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return text.substr(0, space);
}

// A list's first number as a T (double, or ISO's whole number), when it is
// one that fits.
template <class T>
std::optional<T> first_listed(std::string_view text) {
  const auto first = first_listed_number(text);
  if (!first) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(first->data(), first->data() + first->size(), value);
  if (ec != std::errc{} || end != first->data() + first->size()) return std::nullopt;
  return value;
}

// Reads the whole answer, one array of records, from the events of its text;
// the first fault ends the reading.
class AnswerReader {
 public:
  explicit AnswerReader(std::string_view text) : in_(text) {}

  Read<std::vector<PhotoMetadata>> read() {
    auto first = next();
    if (!first) return Fail(first.error());
    if (first->kind != EventKind::begin_array) {
      return fault(fmt::format("invalid type: {}, expected an array", describe(*first)), *first);
    }
    std::vector<PhotoMetadata> records;
    for (;;) {
      auto ev = next();
      if (!ev) return Fail(ev.error());
      if (ev->kind == EventKind::end_array) break;
      Read<void> record;
      if (ev->kind == EventKind::begin_object) {
        record = read_object_record(records.emplace_back());
      } else if (ev->kind == EventKind::begin_array) {
        record = read_array_record(records.emplace_back());
      } else {
        return fault(fmt::format("invalid type: {}, expected {}", describe(*ev), record_name), *ev);
      }
      if (!record) return Fail(record.error());
    }
    // The parse is strict: anything but white space after the answer is an error event.
    auto after = next();
    if (!after) return Fail(after.error());
    if (after->kind != EventKind::end) return fault("trailing characters", *after);
    return records;
  }

 private:
  // The next event; a syntax error ends the reading with its own message.
  Read<Event> next() {
    Event ev = in_.next();
    if (ev.kind == EventKind::error) return Fail(std::move(ev.text));
    if (ev.kind == EventKind::other) return fault("binary data in the answer", ev);
    return ev;
  }

  Fail fault(std::string message, const Event& at) const { return Fail(in_.locate(std::move(message), at)); }

  std::string describe(const Event& ev) const {
    if (ev.kind == EventKind::string) return "string " + json_quoted(ev.text);
    return model::json_detail::describe(in_, ev);
  }

  // Keys in any order, each known one once; an unknown key's value is skipped.
  Read<void> read_object_record(PhotoMetadata& record) {
    std::uint32_t seen = 0;
    for (;;) {
      auto key = next();
      if (!key) return Fail(key.error());
      if (key->kind == EventKind::end_object) return {};
      const std::size_t index = field_index(key->text);
      if (index == field_count) {
        if (auto skipped = skip_value(); !skipped) return skipped;
        continue;
      }
      if ((seen >> index) & 1U) return fault(fmt::format("duplicate field `{}`", key->text), *key);
      seen |= 1U << index;
      auto value = next();
      if (!value) return Fail(value.error());
      if (auto assigned = assign(record, index, std::move(*value)); !assigned) return assigned;
    }
  }

  // Values in field order; the fields after the last value stay none.
  Read<void> read_array_record(PhotoMetadata& record) {
    for (std::size_t index = 0;; ++index) {
      auto value = next();
      if (!value) return Fail(value.error());
      if (value->kind == EventKind::end_array) return {};
      if (index == field_count) {
        return fault(fmt::format("too many elements in array, expected {} with at most {} elements", record_name,
                                 field_count),
                     *value);
      }
      if (auto assigned = assign(record, index, std::move(*value)); !assigned) return assigned;
    }
  }

  // One value, whatever it holds, nested objects and arrays included; with
  // `open` containers already begun, everything up to the end of them.
  Read<void> skip_value(std::size_t open = 0) {
    std::size_t depth = open;
    do {
      auto ev = next();
      if (!ev) return Fail(ev.error());
      if (ev->kind == EventKind::begin_object || ev->kind == EventKind::begin_array) {
        ++depth;
      } else if (ev->kind == EventKind::end_object || ev->kind == EventKind::end_array) {
        --depth;
      }
    } while (depth > 0);
    return {};
  }

  // With numeric output ExifTool writes an all-digit text as a number, a text
  // of true or false (in any case) as a boolean in lower case, and a rational
  // it cannot divide (0/0, 1/0) as the string "undef" or "inf". Several values
  // of one tag come as a list: an XMP list as an array, EXIF values as one
  // text of numbers; for a number field the first value counts.
  Read<void> assign(PhotoMetadata& record, std::size_t index, Event v) {
    if (fields[index].type == FieldType::text || v.kind != EventKind::begin_array) {
      return assign_value(record, index, std::move(v));
    }
    auto first = next();
    if (!first) return Fail(first.error());
    if (first->kind == EventKind::end_array) return {};  // none
    if (auto assigned = assign_value(record, index, std::move(*first)); !assigned) return assigned;
    return skip_value(1);
  }

  Read<void> assign_value(PhotoMetadata& record, std::size_t index, Event v) const {
    if (v.kind == EventKind::null) return {};  // null means none
    const Field& field = fields[index];
    const FieldType type = field.type;
    switch (type) {
      case FieldType::text:
        if (v.kind == EventKind::string) {
          record.*field.text = std::move(v.text);
        } else if (is_number(v.kind)) {
          record.*field.text = std::string(in_.number_text(v));
        } else if (v.kind == EventKind::boolean) {
          record.*field.text = v.boolean ? "true" : "false";
        } else {
          break;
        }
        return {};
      case FieldType::real:
        if (v.kind == EventKind::unsigned_integer) {
          record.*field.real = static_cast<double>(v.unsigned_integer);
        } else if (v.kind == EventKind::integer) {
          record.*field.real = static_cast<double>(v.integer);
        } else if (v.kind == EventKind::floating) {
          record.*field.real = v.floating;
        } else if (v.kind == EventKind::string) {
          record.*field.real = first_listed<double>(v.text);
        } else if (v.kind != EventKind::boolean) {  // a boolean is a text: none
          break;
        }
        return {};
      case FieldType::count:
        if (v.kind == EventKind::unsigned_integer && v.unsigned_integer <= std::numeric_limits<std::uint32_t>::max()) {
          record.*field.count = static_cast<std::uint32_t>(v.unsigned_integer);
          return {};
        }
        if (v.kind == EventKind::unsigned_integer || v.kind == EventKind::integer) {
          return fault(fmt::format("invalid value: {}, expected {}", describe(v), expectation(type)), v);
        }
        if (v.kind == EventKind::string) {
          record.*field.count = first_listed<std::uint32_t>(v.text);
          return {};
        }
        if (v.kind == EventKind::boolean) return {};
        break;
    }
    return fault(fmt::format("invalid type: {}, expected {}", describe(v), expectation(type)), v);
  }

  TextEvents in_;
};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The `Error` of an answer in `fd` that reads as one record, when it has one.
std::optional<std::string> recorded_error(int fd) {
  auto answer = read_capped(fd);
  if (!answer) return std::nullopt;
  auto records = AnswerReader(as_text(*answer)).read();
  if (!records || records->size() != 1) return std::nullopt;
  return std::move(records->front().Error);
}

// ---- numbers

std::string fixed(double value, int precision) {
  char buffer[512];  // the longest fixed form of a double is about 330 characters
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
  return ec == std::errc{} ? std::string(buffer, end) : std::string();
}

// The shortest decimal that reads back as the same double, without exponent.
std::string shortest_plain(double value) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buffer, end) : std::string();
}

bool positive(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

std::string exposure_time_text(double t) {
  if (t >= 1) return format_trimmed_number(t) + " s";
  const double n = std::round(1.0 / t);  // halves away from zero
  if (std::abs((1.0 / n - t) / t) < 0.005) return "1/" + fixed(n, 0) + " s";
  return shortest_plain(t) + " s";
}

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

Result<PhotoMetadata> parse_exiftool_json(std::span<const std::uint8_t> bytes) {
  auto records = AnswerReader(as_text(bytes)).read();
  if (!records) return metadata_error(records.error());
  if (records->size() != 1) return metadata_error(not_one_record);
  PhotoMetadata& record = records->front();
  if (record.Error) return metadata_error(*record.Error);
  return std::move(record);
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
      detail = recorded_error(out->get()).value_or("");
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

std::string format_trimmed_number(double value) {
  // to_chars rounds the exact binary value, an exact tie to the even digit.
  std::string text = fixed(value, 2);
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

model::FooterText footer_from_metadata(const PhotoMetadata& metadata) {
  model::FooterText footer;
  if (metadata.Model) {
    footer.camera = *metadata.Model;
  } else if (metadata.Make) {
    footer.camera = *metadata.Make;
  }
  footer.lens = metadata.LensModel.value_or("");

  std::vector<std::string> parts;
  if (positive(metadata.FocalLength)) parts.push_back(format_trimmed_number(*metadata.FocalLength) + " mm");
  if (positive(metadata.FNumber)) parts.push_back("f/" + format_trimmed_number(*metadata.FNumber));
  if (positive(metadata.ExposureTime)) parts.push_back(exposure_time_text(*metadata.ExposureTime));
  if (metadata.ISO && *metadata.ISO != 0) parts.push_back(fmt::format("ISO {}", *metadata.ISO));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) footer.exposure += "   ";
    footer.exposure += parts[i];
  }

  footer.date = metadata.DateTimeOriginal.value_or("");
  return footer;
}

}  // namespace veltrano::engine
