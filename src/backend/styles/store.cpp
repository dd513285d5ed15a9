// The style library store. Loading reads at most one byte more than the limit,
// so an oversized file is recognised by what was read, not by its reported
// size. Every change holds "styles.lock" from before it loads the file until
// after the new file has replaced the old one, and never waits for the lock.
// A "styles.json" that is a link stays one: the file at its end is read and
// replaced, under the "styles.lock" beside that file as well, so that data
// folders linked to one file take turns. In a sticky folder that others may
// write, a link is followed only when it is the user's own or the folder
// owner's, since anyone else could have planted it there; a lock file is
// never opened through a link. The new text's temporary file has a name of
// the store's own form beside the replaced file, so what a killed change
// leaves there is recognisable by its name alone; the next change removes
// those of its user, and never the replaced file. The temporary file is
// private until its text is complete, and then gets the old file's mode and,
// as far as the user may give them, its owner and group.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "veltrano/backend/styles.hpp"
#include "veltrano/engine/error.hpp"
#include "veltrano/engine/file_descriptor.hpp"
#include "veltrano/engine/geometry.hpp"
#include "veltrano/engine/temp_file.hpp"
#include "veltrano/engine/unicode.hpp"
#include "veltrano/model/json.hpp"

namespace veltrano::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view unreadable_prefix = "无法读取个人样式：";
constexpr std::string_view not_a_file_reason = "styles.json 不是普通文件";
constexpr std::string_view foreign_link_reason = "不跟随他人在共享文件夹中建立的链接";
constexpr std::string_view lock_link_message = "无法保存个人样式：styles.lock 不能是链接";
constexpr std::string_view too_large_message = "样式文件超过 256 KiB";
constexpr std::string_view corrupt_prefix = "样式文件损坏或格式不受支持：";
constexpr std::string_view bad_version_message = "样式文件版本不受支持，请使用对应版本的软件";
constexpr std::string_view too_many_message = "最多保存 100 个个人样式";
constexpr std::string_view bad_name_message = "样式名称须为 1–40 个字符，首尾不能有空格或控制字符";
constexpr std::string_view duplicate_name_message = "样式名称重复";
constexpr std::string_view bad_parameters_message =
    "样式参数无效：底栏须为 1–50%，质量须为 1–100，署名不超过 512 字且不含控制字符";
constexpr std::string_view busy_message = "个人样式正在被另一个窗口保存，请稍后重试";
constexpr std::string_view name_taken_message = "已有同名样式，请换一个名称或使用更新所选";
constexpr std::string_view gone_message = "所选样式已不存在，请重新加载样式";
constexpr std::string_view written_too_large_message = "样式文件超过 256 KiB，请缩短署名";
constexpr std::string_view save_failure_prefix = "保存样式失败，原文件已保留：";

constexpr std::size_t max_name_length = 40;
constexpr std::size_t max_signature_length = 512;
// As many links as the system itself follows before it gives up with ELOOP.
constexpr int max_link_hops = 40;

std::string system_text() { return engine::system_error_text(errno); }

std::unexpected<std::string> unreadable(std::string_view reason) {
  return std::unexpected(std::string(unreadable_prefix) + std::string(reason));
}

fs::path styles_file(const fs::path& folder) { return folder / "styles.json"; }
fs::path lock_file(const fs::path& folder) { return folder / "styles.lock"; }
// The store's temporary files are this and 6 letters or digits: a name no
// other program or user makes, so a file of that name is one the store left.
constexpr std::string_view temp_prefix = ".veltrano-styles-";

bool valid_style_name(std::string_view name) {
  const std::size_t length = engine::unicode::scalar_count(name);
  if (length == 0 || length > max_name_length) return false;
  // Trimming shortens the name exactly when it starts or ends with White_Space.
  if (engine::unicode::trim_white_space(name).size() != name.size()) return false;
  return !engine::unicode::has_control(name);
}

bool valid_signature(std::string_view signature) {
  return engine::unicode::scalar_count(signature) <= max_signature_length && !engine::unicode::has_control(signature);
}

Outcome<void> validate_style(const model::Style& style) {
  const model::Settings& settings = style.settings;
  for (auto engine_check :
       {engine::validate_text_options(settings.textOptions), engine::validate_frame_options(settings.frameOptions),
        engine::validate_positions(settings.positions)}) {
    if (!engine_check) return engine_failure(engine_check.error());
  }
  bool in_range = settings.barPercent >= 1 && settings.barPercent <= 50 && settings.jpegQuality >= 1 &&
                  settings.jpegQuality <= 100 && valid_signature(settings.signature);
  if (!in_range) return refuse(bad_parameters_message);
  return {};
}

// Reads until end of file or `limit` bytes.
Outcome<std::string> read_at_most(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t total = 0;
  while (total < limit) {
    ssize_t n = ::read(fd, bytes.data() + total, limit - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text());
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  bytes.resize(total);
  return bytes;
}

// A styles file must be a regular file: anything else is refused as loading refuses it.
Outcome<void> check_regular(mode_t mode) {
  if (S_ISDIR(mode)) return unreadable(engine::system_error_text(EISDIR));
  if (!S_ISREG(mode)) return unreadable(not_a_file_reason);
  return {};
}

// Loads the file at `path`, the end of the links "styles.json" starts; what
// was opened goes to `opened`, which stays empty when there was no file.
Outcome<model::Library> load_library_at(const fs::path& path, std::optional<struct stat>* opened = nullptr) {
  // Without blocking, so that a named pipe or a device in the file's place is
  // refused at once instead of waited on. A link put there since the path was
  // found is not followed.
  engine::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return model::Library{styles_file_version, {}};
    return unreadable(system_text());
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return unreadable(system_text());
  if (auto regular = check_regular(status.st_mode); !regular) return std::unexpected(regular.error());
  if (opened) *opened = status;
  auto bytes = read_at_most(file.get(), max_styles_file_bytes + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > max_styles_file_bytes) return refuse(too_large_message);

  auto library = model::deserialize_library(*bytes);
  if (!library) return std::unexpected(std::string(corrupt_prefix) + library.error());
  if (auto valid = validate_style_library(*library); !valid) return std::unexpected(valid.error());
  return library;
}

// The styles file: "styles.json" itself, or the end of the links it starts,
// so that a change replaces the file there and the links stay in place; with
// the type of what is there, when there is something.
struct StylesFile {
  fs::path path;
  std::optional<mode_t> mode;
};

// Whether the link `status` in the folder `folder` may be followed. In a
// sticky folder that others may write, only the user's own links and the
// folder owner's are: anyone else's may have been planted to lead the user's
// save into a file of theirs.
Outcome<bool> may_follow(const fs::path& folder, const struct stat& status) {
  struct stat holder {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &holder) != 0) return unreadable(system_text());
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !shared || status.st_uid == ::geteuid() || status.st_uid == holder.st_uid;
}

// Fails as opening the file for loading would.
Outcome<StylesFile> find_styles_file(const fs::path& folder) {
  fs::path path = styles_file(folder);
  for (int hops = 0;; ++hops) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) return StylesFile{path, std::nullopt};
      return unreadable(system_text());
    }
    if (!S_ISLNK(status.st_mode)) return StylesFile{path, status.st_mode};
    if (hops == max_link_hops) return unreadable(engine::system_error_text(ELOOP));
    auto allowed = may_follow(path.parent_path(), status);
    if (!allowed) return std::unexpected(allowed.error());
    if (!*allowed) return unreadable(foreign_link_reason);
    std::error_code error;
    fs::path link = fs::read_symlink(path, error);
    if (error) return unreadable(engine::system_error_text(error.value()));
    path = path.parent_path() / link;  // an absolute link replaces the whole path
  }
}

// Never through a link: one in the lock's place, in a folder others may
// write, could make the change create or open any file the user may.
Outcome<engine::UniqueFd> open_lock(const fs::path& folder) {
  const fs::path path = lock_file(folder);
  engine::UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (lock.get() >= 0) return lock;
  const int refused = errno;
  // A lock file another user made, in a folder shared with them: flock needs
  // no write access. Without blocking, so that a pipe there is not waited on.
  if (refused == EACCES) {
    lock = engine::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (lock.get() >= 0) return lock;
  }
  struct stat status {};
  if (refused == ELOOP && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return refuse(lock_link_message);
  }
  return std::unexpected(engine::system_error_text(refused));
}

Outcome<void> take_lock(const engine::UniqueFd& lock) {
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return refuse(busy_message);
  return {};
}

bool same_file(const engine::UniqueFd& a, const engine::UniqueFd& b) {
  struct stat first {}, second {};
  return ::fstat(a.get(), &first) == 0 && ::fstat(b.get(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Runs with the lock beside the replaced file held, which every change that
// writes into this folder holds while its temporary file exists; so every
// regular file there with a temporary file's name is what a killed change
// left. Only the user's own go: another user's are theirs to remove, and the
// replaced file keeps its name, whatever that is. A file that cannot be
// removed is left, and the change goes on.
void remove_left_temp_files(const fs::path& folder, const std::optional<struct stat>& replaced) {
  std::error_code error;
  std::vector<fs::path> left;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (!engine::is_temp_file_name(it->path().filename().native(), temp_prefix)) continue;
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
      continue;
    }
    if (replaced && status.st_dev == replaced->st_dev && status.st_ino == replaced->st_ino) continue;
    left.push_back(it->path());
  }
  for (const fs::path& path : left) (void)::unlink(path.c_str());
}

// The mode a new file gets from the umask, read without changing it: umask()
// would change it for every thread for a moment.
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 0600;  // not known: the file stays private
}

// The old file's owner and group, as far as this user may give them: root
// both, a member of the old group that group. A refusal leaves the user's
// own, as a save always did.
void keep_owner(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return;
  (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

// Writes the text, gives the file the old one's owner and mode and forces it
// to disk. Order important: a change of owner clears setuid and setgid, and
// for a user other than root so does a write, so the mode comes last.
Outcome<void> write_text(int fd, const fs::path& name, std::string_view text, const std::optional<struct stat>& old) {
  if (int error = engine::write_all(fd, text); error != 0) return std::unexpected(at_path_text(error, name));
  if (old) keep_owner(fd, *old);
  const mode_t mode = old ? old->st_mode & 07777 : new_file_mode();
  if (::fchmod(fd, mode) != 0) return std::unexpected(at_path_text(errno, name));
  if (::fsync(fd) != 0) return std::unexpected(system_text());
  return {};
}

// Writes `text` to a new temporary file beside `path`, which no one else may
// open while the text goes in, and moves it over `path`. `old` is the file
// there. On failure the temporary file is gone and the old file is untouched.
Outcome<void> replace_styles_file(const fs::path& path, const std::optional<struct stat>& old, std::string_view text) {
  const fs::path folder = path.parent_path();
  remove_left_temp_files(folder, old);
  auto temp = engine::TempFile::create(folder, temp_prefix, 0600);
  if (!temp) return std::unexpected(at_path_text(temp.error().code, temp.error().path));
  // On failure the temporary file goes with `temp`.
  if (auto written = write_text(temp->fd(), temp->path(), text, old); !written) {
    return std::unexpected(written.error());
  }
  if (::rename(temp->path().c_str(), path.c_str()) != 0) {
    return std::unexpected(save_failure_message(errno));
  }
  (void)temp->release();
  // The new file is in place; making its name durable is best effort, since
  // reporting a failure now would deny a change that has happened.
  engine::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

// The data folder's lock comes first, then the one beside the replaced file.
// Neither is waited for, so two changes that take them in opposite orders
// cannot deadlock: one of them answers busy.
template <class Change>
Outcome<std::vector<model::Style>> change_library(const fs::path& folder, Change change) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());

  auto lock = open_lock(folder);
  if (!lock) return std::unexpected(lock.error());
  if (auto taken = take_lock(*lock); !taken) return std::unexpected(taken.error());

  auto target = find_styles_file(folder);
  if (!target) return std::unexpected(target.error());
  // Nothing is created beside a file that is no styles file (a link to a
  // device); it is refused as loading refuses it.
  if (target->mode && !S_ISREG(*target->mode)) {
    if (auto loaded = load_library_at(target->path); !loaded) return std::unexpected(loaded.error());
  }
  auto target_lock = open_lock(target->path.parent_path());
  if (!target_lock) return std::unexpected(target_lock.error());
  if (!same_file(*lock, *target_lock)) {
    if (auto taken = take_lock(*target_lock); !taken) return std::unexpected(taken.error());
  }

  std::optional<struct stat> replaced;
  auto library = load_library_at(target->path, &replaced);
  if (!library) return std::unexpected(library.error());
  if (auto changed = change(library->styles); !changed) return std::unexpected(changed.error());
  if (auto valid = validate_style_library(*library); !valid) return std::unexpected(valid.error());
  library->version = styles_file_version;

  std::string text = model::serialize_library_pretty(*library);
  if (text.size() > max_styles_file_bytes) return refuse(written_too_large_message);
  if (auto written = replace_styles_file(target->path, replaced, text); !written) {
    return std::unexpected(written.error());
  }
  return std::move(library->styles);
}

std::vector<model::Style>::iterator find_named(std::vector<model::Style>& styles, std::string_view name) {
  return std::find_if(styles.begin(), styles.end(), [&](const model::Style& s) { return s.name == name; });
}

}  // namespace

std::string save_failure_message(int code) {
  return std::string(save_failure_prefix) + engine::system_error_text(code);
}

Outcome<model::Library> load_style_library(const fs::path& folder) {
  auto file = find_styles_file(folder);
  if (!file) return std::unexpected(file.error());
  return load_library_at(file->path);
}

Outcome<void> validate_style_library(const model::Library& library) {
  if (library.version < 1 || library.version > styles_file_version) {
    return refuse(bad_version_message);
  }
  if (library.styles.size() > max_styles) return refuse(too_many_message);
  for (std::size_t i = 0; i < library.styles.size(); ++i) {
    const model::Style& style = library.styles[i];
    if (!valid_style_name(style.name)) return refuse(bad_name_message);
    auto earlier = library.styles.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::any_of(library.styles.begin(), earlier, [&](const model::Style& s) { return s.name == style.name; })) {
      return refuse(duplicate_name_message);
    }
    if (auto valid = validate_style(style); !valid) return valid;
  }
  return {};
}

Outcome<std::vector<model::Style>> save_style_entry(const fs::path& folder, const model::Style& style, bool replace) {
  return change_library(folder, [&](std::vector<model::Style>& styles) -> Outcome<void> {
    auto found = find_named(styles, style.name);
    if (found != styles.end()) {
      if (!replace) return refuse(name_taken_message);
      *found = style;
    } else {
      if (replace) return refuse(gone_message);
      styles.push_back(style);
    }
    return {};
  });
}

Outcome<std::vector<model::Style>> rename_style_entry(const fs::path& folder, std::string_view old_name,
                                                      std::string_view new_name) {
  return change_library(folder, [&](std::vector<model::Style>& styles) -> Outcome<void> {
    auto found = find_named(styles, old_name);
    if (found == styles.end()) return refuse(gone_message);
    found->name = std::string(new_name);
    return {};
  });
}

Outcome<std::vector<model::Style>> list_styles_task(const Outcome<fs::path>& folder) {
  if (!folder) return std::unexpected(folder.error());
  auto library = load_style_library(*folder);
  if (!library) return std::unexpected(library.error());
  return std::move(library->styles);
}

Outcome<std::vector<model::Style>> save_style_task(const Outcome<fs::path>& folder, const model::Style& style,
                                                   bool replace) {
  if (!folder) return std::unexpected(folder.error());
  return save_style_entry(*folder, style, replace);
}

Outcome<std::vector<model::Style>> rename_style_task(const Outcome<fs::path>& folder, std::string_view old_name,
                                                     std::string_view new_name) {
  if (!folder) return std::unexpected(folder.error());
  return rename_style_entry(*folder, old_name, new_name);
}

}  // namespace veltrano::backend
