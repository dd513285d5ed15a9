// Checks of command requests. The origin and web view are checked first, so
// that a foreign page learns nothing about commands or arguments.
#include "veltrano/shell/ipc_request.hpp"

#include <algorithm>

#include "veltrano/backend/platform.hpp"
#include "veltrano/shell/assets.hpp"

namespace veltrano::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the arrays and objects of JSON text nest deeper than `limit`,
// counting only brackets outside strings. Malformed text is left to the parser.
bool nested_deeper_than(std::span<const std::uint8_t> text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const std::uint8_t byte : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        in_string = false;
      }
    } else if (byte == '"') {
      in_string = true;
    } else if (byte == '[' || byte == '{') {
      if (++depth > limit) return true;
    } else if ((byte == ']' || byte == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The body as one JSON value, or a discarded value. The parser would end the
// text at a NUL byte, which no JSON text holds, so such a body is never JSON.
nlohmann::json parse_body(std::span<const std::uint8_t> body) {
  if (std::ranges::find(body, std::uint8_t{0}) != body.end()) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
}

}  // namespace

std::optional<std::string> command_from_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      name += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = hex_value(path[i + 1]);
    const int low = hex_value(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return name;
}

IpcDecision check_ipc_request(const IpcRequest& request) {
  if (!request.from_main_view || request.origin != app_origin) {
    return IpcRefusal{403, "command request refused: it does not come from the application's page"};
  }
  if (request.method == "OPTIONS") return IpcPreflight{};
  if (request.method != "POST") {
    return IpcRefusal{405, "command request refused: method " + std::string(request.method) + " is not allowed"};
  }
  std::optional<std::string> command = command_from_path(request.path);
  if (!command) return IpcRefusal{400, "command request refused: the command name is malformed"};

  if (request.body.size() > max_ipc_body) {
    return IpcRefusal{413, backend::invalid_arguments_text(*command, "the argument object is larger than 16 MiB")};
  }
  if (nested_deeper_than(request.body, max_ipc_depth)) {
    return IpcRefusal{400, backend::invalid_arguments_text(*command, "the argument object is nested deeper than " +
                                                                         std::to_string(max_ipc_depth) + " levels")};
  }
  nlohmann::json args = parse_body(request.body);
  if (args.is_discarded()) {
    return IpcRefusal{400, backend::invalid_arguments_text(*command, "the argument object is not valid JSON")};
  }
  if (!args.is_object()) {
    return IpcRefusal{400, backend::invalid_arguments_text(*command, "the arguments are not a JSON object")};
  }
  return IpcCall{std::move(*command), std::move(args)};
}

}  // namespace veltrano::shell
