// Opening folders and web addresses with the desktop's default handler. The
// address goes to GIO as one value, never through a command line, and only
// the two schemes the program uses are let through.
#include <gio/gio.h>

#include <string_view>

#include "veltrano/shell/desktop_platform.hpp"

namespace veltrano::shell {

std::expected<void, std::string> GioOpener::open_uri(const std::string& uri) {
  char* scheme = g_uri_parse_scheme(uri.c_str());
  const std::string_view name = scheme ? scheme : "";
  const bool allowed = g_ascii_strcasecmp(name.data(), "file") == 0 || g_ascii_strcasecmp(name.data(), "https") == 0;
  g_free(scheme);
  if (!allowed) return std::unexpected("only file:// and https:// addresses are opened: " + uri);

  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "the address could not be opened";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace veltrano::shell
