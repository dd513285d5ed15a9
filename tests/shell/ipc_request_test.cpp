/*
 * Checks check_ipc_request, which turns a request the web view sends on the IPC scheme into a
 * command call with parsed JSON arguments, a preflight answer, or a refusal with an HTTP status
 * and message. The caller, meaning the origin and whether the request comes from the main view, is
 * checked before the method or the body. Method errors get 405, bodies over the size limit 413,
 * and bodies that are too deep, not JSON, not an object or sent to an undecodable path get 400.
 * The command name comes from the percent-decoded path. Argument errors use the backend's
 * invalid_arguments_text, so the page sees the same wording as other argument failures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrano/backend/platform.hpp"
#include "veltrano/shell/ipc_request.hpp"

namespace veltrano::shell {
namespace {

// Raw bytes of the text with no terminator, the form in which the request body arrives.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

IpcRequest page_post(std::string_view path, const std::vector<std::uint8_t>& body) {
  return {.method = "POST", .path = path, .origin = "app://localhost", .from_main_view = true, .body = body};
}

TEST(IpcRequest, TheMainPagesPostBecomesACall) {
  // 18446744073709551615 is the largest 64-bit unsigned value, so the check shows it is kept
  // exactly as std::uint64_t; the non-ASCII title shows UTF-8 text passes through unchanged.
  const auto body = bytes(R"({"generation":3,"requestId":18446744073709551615,"footer":{"title":"标题"}})");
  const IpcDecision decision = check_ipc_request(page_post("/render_preview", body));
  const auto* call = std::get_if<IpcCall>(&decision);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->command, "render_preview");
  EXPECT_EQ(call->args["requestId"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(call->args["footer"]["title"], "标题");
}

TEST(IpcRequest, OtherCallersAreRefusedBeforeAnythingIsRead) {
  const auto body = bytes("not even JSON");
  struct Case {
    std::optional<std::string_view> origin;
    bool from_main_view;
    std::string_view method;
  };
  // Each case breaks one condition: a missing, "null" or foreign origin, a port on the right host,
  // or a request not from the main view. The body is not JSON, so getting 403 rather than 400
  // shows the caller is checked before the body is read. The OPTIONS rows show a preflight from
  // anyone else is refused too.
  const Case cases[] = {
      {std::nullopt, true, "POST"},         {"null", true, "POST"},
      {"app://evil", true, "POST"},         {"http://localhost", true, "POST"},
      {"app://localhost:1", true, "POST"},  {"ipc://localhost", true, "POST"},
      {"app://localhost", false, "POST"},   {"app://localhost", false, "OPTIONS"},
      {"https://example.com", true, "OPTIONS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin.value_or("(none)")) + " " + std::string(c.method));
    const IpcRequest request{
        .method = c.method, .path = "/open_photo", .origin = c.origin, .from_main_view = c.from_main_view, .body = body};
    const IpcDecision decision = check_ipc_request(request);
    const auto* refusal = std::get_if<IpcRefusal>(&decision);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, 403);
    // The refusal never names the command, so a refused caller gets nothing of the path back.
    EXPECT_EQ(refusal->message.find("open_photo"), std::string::npos);
  }
}

TEST(IpcRequest, PreflightOfThePageIsAnswered) {
  // An empty body is accepted here because the preflight outcome carries no arguments.
  IpcRequest request = page_post("/open_photo", {});
  request.method = "OPTIONS";
  EXPECT_TRUE(std::holds_alternative<IpcPreflight>(check_ipc_request(request)));
}

TEST(IpcRequest, OnlyPostCarriesACommand) {
  // Method matching is case-sensitive: lower-case "post" is refused like GET, PUT and an empty
  // method.
  for (std::string_view method : {"GET", "PUT", "post", ""}) {
    IpcRequest request = page_post("/list_styles", bytes("{}"));
    request.method = method;
    const IpcDecision decision = check_ipc_request(request);
    ASSERT_TRUE(std::holds_alternative<IpcRefusal>(decision)) << method;
    EXPECT_EQ(std::get<IpcRefusal>(decision).status, 405);
  }
}

TEST(IpcRequest, ArgumentsMustBeOneJsonObject) {
  struct Case {
    std::string body;
    std::string detail;
  };
  const std::string not_json = "the argument object is not valid JSON";
  const std::string not_object = "the arguments are not a JSON object";
  // Syntax errors, a second value after the object and a byte that is not valid UTF-8 all count as
  // not JSON. Well-formed JSON of any type other than an object gets the other message.
  const Case cases[] = {
      {"", not_json},
      {"{", not_json},
      {R"({"a":1} {"b":2})", not_json},
      {"{\"a\":\"\xff\"}", not_json},
      {"[1]", not_object},
      {"null", not_object},
      {"\"text\"", not_object},
      {"7", not_object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto body = bytes(c.body);
    const IpcDecision decision = check_ipc_request(page_post("/save_style", body));
    const auto* refusal = std::get_if<IpcRefusal>(&decision);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, 400);
    EXPECT_EQ(refusal->message, backend::invalid_arguments_text("save_style", c.detail));
  }
}

TEST(IpcRequest, BodiesUpTo16MiBAreRead) {
  const std::string prefix = R"({"a":")";
  // The prefix is 6 characters and the closing quote and brace are 2, so the run of x's makes the
  // whole body exactly max_ipc_body bytes.
  std::string text = prefix + std::string(max_ipc_body - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(text.size(), max_ipc_body);
  std::vector<std::uint8_t> body = bytes(text);
  EXPECT_TRUE(std::holds_alternative<IpcCall>(check_ipc_request(page_post("/save_style", body))));

  // One more x inside the string gives max_ipc_body + 1 bytes of still valid JSON, so only the
  // size can cause the 413.
  body.insert(body.end() - 2, 'x');
  const IpcDecision decision = check_ipc_request(page_post("/save_style", body));
  const auto* refusal = std::get_if<IpcRefusal>(&decision);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->status, 413);
  EXPECT_EQ(refusal->message,
            backend::invalid_arguments_text("save_style", "the argument object is larger than 16 MiB"));
}

// The parser itself would take 100,000 levels, but copying, comparing or
// writing such a value recurses once per level and overflows the stack.
TEST(IpcRequest, ArgumentsNestedTooDeeplyAreRefusedBeforeParsing) {
  auto nested = [](std::size_t levels) {
    // nested(n) is one object holding n - 1 nested arrays, n levels in all; nested(3) is
    // {"a":[[]]}.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100'000, '}');
  const std::string too_deep =
      backend::invalid_arguments_text("save_style", "the argument object is nested deeper than 64 levels");
  // Deep arrays, deep objects, 100,000 unclosed brackets and one level past the limit all get the
  // same 400 depth message. So depth is counted on the raw text, and even the unbalanced body is
  // refused for depth rather than as invalid JSON.
  for (const std::string& body : {nested(100'000), objects, std::string(100'000, '['), nested(max_ipc_depth + 1)}) {
    SCOPED_TRACE(body.substr(0, 16) + "... of " + std::to_string(body.size()) + " bytes");
    const auto bytes_of_body = bytes(body);
    const IpcDecision decision = check_ipc_request(page_post("/save_style", bytes_of_body));
    const auto* refusal = std::get_if<IpcRefusal>(&decision);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, 400);
    EXPECT_EQ(refusal->message, too_deep);
  }

  // Up to the limit, and brackets inside strings (escaped quotes too) count for nothing.
  const std::string in_strings = R"({"a":"\"[[[)" + std::string(100'000, '[') + R"(", "b\"{{{": "{"})";
  for (const std::string& body : {nested(max_ipc_depth), in_strings}) {
    const auto bytes_of_body = bytes(body);
    const IpcDecision decision = check_ipc_request(page_post("/save_style", bytes_of_body));
    const auto* call = std::get_if<IpcCall>(&decision);
    ASSERT_NE(call, nullptr) << body.substr(0, 16);
    // Copying, comparing and dumping the accepted value each recurse once per level, so doing them
    // here shows max_ipc_depth levels are handled.
    const nlohmann::json copy = call->args;
    EXPECT_EQ(copy.dump(), call->args.dump());
  }
}

TEST(IpcRequest, CommandNameIsTheDecodedPath) {
  struct Case {
    std::string_view path;
    std::optional<std::string> command;
  };
  // The leading slash is dropped and %XX escapes are decoded, including %2F into a slash and three
  // escapes into one multi-byte UTF-8 character. An escape with fewer than two digits or non-hex
  // digits yields no command at all.
  const Case cases[] = {
      {"/open_photo", "open_photo"}, {"/open_photo%20", "open_photo "}, {"/%E4%BD%A0", "你"},
      {"/", ""},                     {"/a%2Fb", "a/b"},                  {"/bad%2", std::nullopt},
      {"/bad%zz", std::nullopt},     {"/bad%", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(command_from_path(c.path), c.command) << c.path;

  const auto body = bytes("{}");
  // An undecodable path is a 400 even when the body is a valid object.
  const IpcDecision decision = check_ipc_request(page_post("/bad%zz", body));
  ASSERT_TRUE(std::holds_alternative<IpcRefusal>(decision));
  EXPECT_EQ(std::get<IpcRefusal>(decision).status, 400);
}

}  // namespace
}  // namespace veltrano::shell
