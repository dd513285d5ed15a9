// The checks of one command request on ipc://localhost/<command>, made before
// any command sees it: only the main web view's page (origin app://localhost)
// may call, only by POST (or the CORS preflight), and the body must be one
// JSON object of at most 16 MiB, nested at most 64 levels deep. Free of GTK so
// that it is tested alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace veltrano::shell {

inline constexpr std::size_t max_ipc_body = std::size_t{16} << 20;
// Far beyond any command's arguments. A parsed JSON value is copied, compared
// and written out recursively, so a deeper one could exhaust the stack.
inline constexpr std::size_t max_ipc_depth = 64;

struct IpcRequest {
  std::string_view method;
  std::string_view path;  // as in the address, still percent-encoded
  std::optional<std::string_view> origin;
  bool from_main_view = false;
  std::span<const std::uint8_t> body;  // may hold one byte beyond the limit
};

struct IpcCall {
  std::string command;
  nlohmann::json args;
};

struct IpcPreflight {};

struct IpcRefusal {
  int status = 400;
  std::string message;
};

using IpcDecision = std::variant<IpcCall, IpcPreflight, IpcRefusal>;

IpcDecision check_ipc_request(const IpcRequest& request);

// The command name from the address path ("/open_photo" gives "open_photo");
// none when a percent escape is malformed.
std::optional<std::string> command_from_path(std::string_view path);

}  // namespace veltrano::shell
