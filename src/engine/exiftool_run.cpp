// Running ExifTool for one read of shooting information. The photo path is
// resolved and checked, then travels to ExifTool in an argument file on its
// standard input (never on the command line, so no file name can pass for an
// option); ExifTool's two outputs go to anonymous temporary files.
//
// ExifTool runs under exiftool-supervisor, a small program of our own started
// with posix_spawn from beside the running executable and nowhere else, so a
// read never copies the memory of the program reading, whatever its size. The
// supervisor is the subreaper of everything ExifTool starts; once ExifTool has
// ended, or when asked after the time limit, it kills and reaps all of it and
// only then reports ExifTool's end. If the program goes, the supervisor's
// parent-death signal or the end of its channel ends everything the same way;
// if the supervisor is killed, ExifTool's own parent-death signal ends it. A
// supervisor that has not ended a short while after it was asked is killed,
// so no read waits for it longer. The outputs are read after that report,
// each capped at 1 MiB, tested on the file length and again on the bytes
// read; what ExifTool can write into them is bounded just above that.
// Every path closes the three files and reaps the supervisor.
#include "veltrano/engine/metadata.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "exiftool_answer.hpp"
#include "supervisor/report.hpp"
#include "veltrano/engine/file_descriptor.hpp"
#include "veltrano/engine/unicode.hpp"

extern char** environ;

namespace veltrano::engine {
namespace {

constexpr std::string_view unreadable_path = "文件路径含有无法识别的字符，请重命名后重试";
constexpr std::string_view timed_out = "读取拍摄信息超时，请重试";
constexpr std::string_view interrupted = "读取拍摄信息被中断，请重试";
constexpr std::string_view too_much = "拍摄信息过多，无法读取";
constexpr std::string_view nothing_read = "未读取到拍摄信息：";

constexpr const char* exiftool_arguments[] = {
    "-config", "",     "-j",           "-n",      "-charset",          "filename=UTF8",
    "-Make",   "-Model", "-LensModel", "-FocalLength", "-FNumber", "-ExposureTime",
    "-ISO",    "-DateTimeOriginal", "-Error", "-Warning", "-@", "-",
};
static_assert(std::size(exiftool_arguments) == 18);

constexpr std::string_view supervisor_name = "exiftool-supervisor";
static_assert(supervisor::exiftool_file_size_limit == exiftool_output_limit + 1);

using Clock = std::chrono::steady_clock;

// How long the supervisor may take to end everything once asked, before it is
// killed and the read goes on without it.
constexpr std::chrono::seconds end_grace{2};

std::unexpected<EngineError> io_error(int code) { return fail(ErrorKind::Io, system_error_text(code)); }
std::unexpected<EngineError> metadata_error(std::string_view detail) {
  return fail(ErrorKind::Metadata, std::string(detail));
}

// ExifTool's complaint: its standard error as UTF-8, white space trimmed.
std::string complaint_text(const Bytes& bytes) {
  const std::string text = unicode::lossy_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return std::string(unicode::trim_white_space(text));
}

// ---- files

// `file`, moved above the three standard descriptors if it is one of them: a
// program started with one of those closed gets its next files there, and the
// supervisor's redirections would overwrite them.
Result<UniqueFd> above_standard(UniqueFd file) {
  if (file.get() > STDERR_FILENO) return file;
  const int moved = ::fcntl(file.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return io_error(errno);
  return UniqueFd(moved);
}

// An unnamed file in the temporary folder, gone once closed.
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
  return above_standard(UniqueFd(fd));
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

// posix_spawn's settings for the supervisor, released with it.
class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // ExifTool's standard streams, the channel on descriptor 3 and nothing
  // else; every descriptor given is above the standard ones, so no
  // redirection overwrites one still to be made. Default signal handling, no
  // blocked signal, and a process group of its own, so that the terminal's
  // signals to the program's group reach neither it nor ExifTool. 0, or an errno.
  int prepare(int in, int out, int err, int channel) {
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    for (int error : {::posix_spawn_file_actions_adddup2(&actions_, in, STDIN_FILENO),
                      ::posix_spawn_file_actions_adddup2(&actions_, out, STDOUT_FILENO),
                      ::posix_spawn_file_actions_adddup2(&actions_, err, STDERR_FILENO),
                      ::posix_spawn_file_actions_adddup2(&actions_, channel, supervisor::channel_fd),
                      ::posix_spawn_file_actions_addclosefrom_np(&actions_, supervisor::channel_fd + 1),
                      ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                                   POSIX_SPAWN_SETPGROUP),
                      ::posix_spawnattr_setsigdefault(&attributes_, &all),
                      ::posix_spawnattr_setsigmask(&attributes_, &none),
                      ::posix_spawnattr_setpgroup(&attributes_, 0)}) {
      if (error != 0) return error;
    }
    return 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

struct WaitOutcome {
  int status = 0;
  bool exited = false;
  bool timed_out = false;
  bool interrupted = false;  // the supervisor went without reporting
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

  // Starts the supervisor, which starts ExifTool; the error of the read when
  // ExifTool does not run by `deadline`.
  std::optional<EngineError> start(const std::filesystem::path& supervisor, const std::filesystem::path& exiftool,
                                   int in, int out, int err, Clock::time_point deadline) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return exiftool_start_error(supervisor, errno);
    channel_ = UniqueFd(pair[0]);
    auto theirs = above_standard(UniqueFd(pair[1]));
    if (!theirs) return theirs.error();

    const std::string parent = std::to_string(::getpid());
    std::vector<char*> argv = {const_cast<char*>(supervisor.c_str()), const_cast<char*>(parent.c_str()),
                               const_cast<char*>("--"), const_cast<char*>(exiftool.c_str())};
    for (const char* arg : exiftool_arguments) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);

    SpawnSettings settings;
    int error = settings.prepare(in, out, err, theirs->get());
    if (error == 0) {
      error = ::posix_spawn(&supervisor_, supervisor.c_str(), settings.actions(), settings.attributes(), argv.data(),
                            environ);
    }
    if (error != 0) {
      supervisor_ = -1;
      return exiftool_start_error(supervisor, error);
    }
    theirs->reset();
    switch (await(deadline, -1)) {
      case Event::channel:
        break;
      case Event::deadline:
      case Event::expire:
        return EngineError{ErrorKind::Metadata, std::string(timed_out)};
      case Event::failed:
        return EngineError{ErrorKind::Metadata, system_error_text(poll_error_)};
    }
    const std::optional<supervisor::Report> started = next_report();
    if (!started) return EngineError{ErrorKind::Metadata, std::string(interrupted)};
    if (started->value != 0) return exiftool_start_error(exiftool, started->value);
    return std::nullopt;
  }

  // Waits for ExifTool to end, until `deadline` or until `expire` is readable.
  WaitOutcome wait(Clock::time_point deadline, int expire) {
    WaitOutcome outcome;
    switch (await(deadline, expire)) {
      case Event::channel:
        break;
      case Event::deadline:
      case Event::expire:
        outcome.timed_out = true;
        return outcome;
      case Event::failed:
        outcome.error = poll_error_;
        return outcome;
    }
    const std::optional<supervisor::Report> ended = next_report();
    if (!ended) {
      outcome.interrupted = true;
      return outcome;
    }
    outcome.exited = true;
    outcome.status = ended->value;
    return outcome;
  }

  // Everything ExifTool started is ended and the supervisor reaped; results
  // ignored. A supervisor that is still there after the grace is killed.
  void end() {
    if (supervisor_ <= 0) return;
    if (!closed_) {
      if (!ended_) {
        while (::send(channel_.get(), "x", 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
      }
      const Clock::time_point deadline = Clock::now() + end_grace;
      while (!closed_ && await(deadline, -1) == Event::channel) next_report();
      if (!closed_) ::kill(supervisor_, SIGKILL);
    }
    while (::waitpid(supervisor_, nullptr, 0) < 0 && errno == EINTR) {
    }
    supervisor_ = -1;
  }

 private:
  enum class Event { channel, expire, deadline, failed };

  // Until the channel or `expire` (when open) is readable, or `deadline` passes.
  Event await(Clock::time_point deadline, int expire) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Event::deadline;
      pollfd events[2] = {{channel_.get(), POLLIN, 0}, {expire, POLLIN, 0}};
      const int ready = ::poll(events, expire >= 0 ? 2 : 1,
                               static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        poll_error_ = errno;
        return Event::failed;
      }
      if (expire >= 0 && events[1].revents != 0) return Event::expire;
      if (events[0].revents != 0) return Event::channel;
    }
  }

  std::optional<supervisor::Report> next_report() {
    supervisor::Report report{};
    std::size_t filled = 0;
    auto* bytes = reinterpret_cast<char*>(&report);
    while (filled < sizeof report) {
      const ssize_t n = ::read(channel_.get(), bytes + filled, sizeof report - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = closed_ = true;
        return std::nullopt;
      }
      filled += static_cast<std::size_t>(n);
    }
    if (report.kind == supervisor::ReportKind::ended) ended_ = true;
    return report;
  }

  pid_t supervisor_ = -1;
  UniqueFd channel_;
  bool ended_ = false;   // the supervisor sent its last report, or is gone
  bool closed_ = false;  // its end of the channel is closed: it has exited
  int poll_error_ = 0;
};

}  // namespace

Result<std::filesystem::path> exiftool_supervisor_path() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(exiftool_start_error(supervisor_name, ec.value()));
  return executable.parent_path() / supervisor_name;
}

EngineError exiftool_start_error(const std::filesystem::path& program, int error) {
  return EngineError{ErrorKind::Metadata,
                     fmt::format("无法启动 {}：{}", unicode::lossy_utf8(program.native()), system_error_text(error))};
}

// An output's length, unless it holds more than may be read.
Result<std::size_t> capped_length(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) < 0) return io_error(errno);
  if (static_cast<std::uint64_t>(info.st_size) > exiftool_output_limit) return metadata_error(too_much);
  return static_cast<std::size_t>(info.st_size);
}

Result<Bytes> read_capped(int fd) {
  const auto length = capped_length(fd);
  if (!length) return std::unexpected(length.error());
  if (::lseek(fd, 0, SEEK_SET) < 0) return io_error(errno);
  // One byte more than allowed tells a file that grew since it was measured.
  const std::size_t cap = exiftool_output_limit + 1;
  Bytes bytes(std::min<std::size_t>(*length + 1, cap));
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
                                                 std::chrono::milliseconds time_limit, int expire,
                                                 const Result<std::filesystem::path>& supervisor) {
  const Clock::time_point deadline = Clock::now() + time_limit;
  auto path = resolve_photo_path(photo);
  if (!path) return std::unexpected(path.error());
  auto arguments = argument_file(*path);
  if (!arguments) return std::unexpected(arguments.error());
  auto out = anonymous_temp_file();
  if (!out) return std::unexpected(out.error());
  auto err = anonymous_temp_file();
  if (!err) return std::unexpected(err.error());

  if (!supervisor) return std::unexpected(supervisor.error());
  SupervisedExifTool child;
  if (auto error = child.start(*supervisor, exiftool, arguments->get(), out->get(), err->get(), deadline)) {
    return std::unexpected(std::move(*error));
  }
  const WaitOutcome outcome = child.wait(deadline, expire);
  child.end();
  if (!outcome.exited) {
    if (outcome.timed_out) return metadata_error(timed_out);
    if (outcome.interrupted) return metadata_error(interrupted);
    return metadata_error(system_error_text(outcome.error));
  }

  // Whatever ExifTool started may be the one stopped at the bound of its
  // files, which a shell reports as an exit code of its own: an output over
  // the cap decides, however ExifTool ended.
  for (const int output : {out->get(), err->get()}) {
    if (const auto length = capped_length(output); !length) return std::unexpected(length.error());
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
