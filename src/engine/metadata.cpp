// Shooting information through ExifTool. The photo path is resolved and
// checked, then travels to ExifTool in an argument file on its standard input
// (never on the command line, so no file name can pass for an option).
// ExifTool runs in its own process group with its two outputs going to
// anonymous temporary files; after the time limit the whole group is killed
// and reaped, so nothing it started survives. Each output is capped at 1 MiB,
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
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <thread>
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

struct Spawned {
  pid_t pid = -1;
  int error = 0;  // errno of a failed start
};

Spawned spawn_exiftool(const std::filesystem::path& program, int in, int out, int err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const char* arg : exiftool_arguments) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int rc = posix_spawn_file_actions_init(&actions)) return {-1, rc};
  if (int rc = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return {-1, rc};
  }
  Spawned result;
  int rc = posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // Its own process group (id = its pid), so that a time-out ends everything it started.
  if (!rc) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  if (!rc) rc = posix_spawnattr_setpgroup(&attributes, 0);
  if (!rc) rc = posix_spawn(&result.pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  if (rc) result = {-1, rc};
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

// Kills the process group, then the process, and reaps it; results ignored.
void end_process_tree(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

struct WaitOutcome {
  int status = 0;
  bool exited = false;
  bool timed_out = false;
  int error = 0;
};

WaitOutcome wait_for(pid_t pid, std::chrono::milliseconds limit, int expire) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    WaitOutcome outcome;
    const pid_t r = ::waitpid(pid, &outcome.status, WNOHANG);
    if (r == pid) {
      outcome.exited = true;
      return outcome;
    }
    if (r < 0 && errno != EINTR) {
      outcome.error = errno;
      return outcome;
    }
    const clock::time_point now = clock::now();
    if (now >= deadline) {
      outcome.timed_out = true;
      return outcome;
    }
    const auto nap = std::chrono::ceil<std::chrono::milliseconds>(std::min<clock::duration>(pause, deadline - now));
    pollfd early{expire, POLLIN, 0};
    if (::poll(&early, expire >= 0 ? 1 : 0, static_cast<int>(nap.count())) > 0) {
      outcome.timed_out = true;
      return outcome;
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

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

  const Spawned child = spawn_exiftool(exiftool, arguments->get(), out->get(), err->get());
  if (child.pid < 0) return std::unexpected(exiftool_start_error(exiftool, child.error));

  const WaitOutcome outcome = wait_for(child.pid, time_limit, expire);
  if (!outcome.exited) {
    end_process_tree(child.pid);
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
