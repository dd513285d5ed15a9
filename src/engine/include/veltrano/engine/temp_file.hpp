// Named temporary files: a prefix (".tmp" unless a writer has its own)
// followed by 6 random letters and digits, created exclusively (never an
// existing name) in a given folder, so that a file can be written completely
// before it is moved into place or deleted.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace veltrano::engine {

inline constexpr std::string_view temp_file_prefix = ".tmp";

// A fresh random name of that form.
std::string temp_file_name(std::string_view prefix = temp_file_prefix);
// Whether `name` is of that form exactly, and so could have been made here
// with that prefix.
bool is_temp_file_name(std::string_view name, std::string_view prefix = temp_file_prefix);

// Why a temporary file could not be made: the system's error code, and the
// last name tried.
struct TempFileError {
  int code;
  std::filesystem::path path;
};

// An open temporary file. It is deleted when the object goes, unless it was
// removed or released before.
class TempFile {
 public:
  // Created with `mode` less the umask: a file that must not be read by
  // others before it is complete asks for 0600.
  static std::expected<TempFile, TempFileError> create(const std::filesystem::path& folder,
                                                       std::string_view prefix = temp_file_prefix,
                                                       mode_t mode = 0666);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Closes the file; 0 or the system's error code. The file stays.
  int close();
  // Closes and deletes the file; 0 or the system's error code of the deletion.
  int remove();
  // Closes the file; the caller takes it over, and its deletion.
  std::filesystem::path release();

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::filesystem::path path_;
  bool owned_ = true;
};

}  // namespace veltrano::engine
