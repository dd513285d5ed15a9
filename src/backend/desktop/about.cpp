// `open_about_resource`: the licences folder beside the program or the maker's
// web site, handed to the desktop's default handler. Only these two fixed
// targets can be opened; the page chooses between them by name and cannot
// pass an address of its own.
#include <system_error>

#include "veltrano/backend/commands.hpp"
#include "veltrano/build_settings.hpp"

namespace veltrano::backend {
namespace {

constexpr std::string_view no_licenses_message = "许可目录不存在";
constexpr std::string_view unsupported_message = "不支持的关于页面操作";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string file_uri(const std::filesystem::path& absolute) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute.native()) {
    if (unreserved(c) || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0x0F];
    }
  }
  return uri;
}

Outcome<void> open_about_resource(Opener& opener, const ExecutableFolder& executable_folder,
                                  std::string_view resource) {
  if (resource == "licenses") {
    auto folder = executable_folder();
    if (!folder) return std::unexpected(folder.error());
    std::filesystem::path licenses = *folder / "licenses";
    std::error_code error;
    if (!std::filesystem::is_directory(licenses, error)) return refuse(no_licenses_message);
    return opener.open_uri(file_uri(licenses));
  }
  if (resource == "website") return opener.open_uri(build::website);
  return refuse(unsupported_message);
}

}  // namespace veltrano::backend
