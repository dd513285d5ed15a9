// Named temporary files: ".tmp" followed by 6 random letters and digits,
// created exclusively (never an existing name) in a given folder, so that a
// file can be written completely before it is moved into place or deleted.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace veltrano::engine {

// A fresh random name of that form.
std::string temp_file_name();
// Whether `name` is of that form exactly, and so could have been made here.
bool is_temp_file_name(std::string_view name);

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
  static std::expected<TempFile, TempFileError> create(const std::filesystem::path& folder);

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
