// Named temporary files: ".tmp" followed by 6 random letters and digits, created
// exclusively (never an existing name) in a given folder, so that a file can be
// written completely before it is moved into place.
#pragma once

#include <filesystem>
#include <string>

#include "veltrano/backend/paths.hpp"

namespace veltrano::backend {

// An open temporary file; closing does not delete it.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Closes the file and deletes it; errors are the system's text.
  Outcome<void> remove();

 private:
  int fd_;
  std::filesystem::path path_;
};

// The system's text for `code`, then " at path " and the path in quotes.
std::string at_path_text(int code, const std::filesystem::path& path);

// Creates the file with O_EXCL; a failure answers `at_path_text` of the last name tried.
Outcome<TempFile> create_temp_file(const std::filesystem::path& folder);

}  // namespace veltrano::backend
