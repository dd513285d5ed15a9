// Hostile callers of the command channel, taken the way the window takes a
// request: the shell's request check, then the real dispatcher on the real
// runtime, and the shell's own answer for an unknown command. Foreign pages,
// odd command names, oversized, malformed, non-UTF-8 and deeply nested
// bodies, and arguments of every wrong kind must each get an error string,
// never a crash, and must not start any work: no dialog, no opener, no file.
// (That the page cannot navigate the window elsewhere is the window test's.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend/temp_folder.hpp"
#include "veltrano/backend/dispatcher.hpp"
#include "veltrano/shell/assets.hpp"
#include "veltrano/shell/ipc_request.hpp"
#include "veltrano/shell/task_runtime.hpp"

namespace veltrano::shell {
namespace {

namespace fs = std::filesystem;
using backend::Answer;
using nlohmann::json;

class CountingDialogs final : public backend::DialogService {
 public:
  std::atomic<int> shown{0};
  Choice pick_file(const std::vector<backend::FileFilter>&) override {
    ++shown;
    return std::optional<fs::path>();
  }
  Choice save_file(const std::string&, const std::vector<backend::FileFilter>&,
                   const std::optional<fs::path>&) override {
    ++shown;
    return std::optional<fs::path>();
  }
};

class CountingOpener final : public backend::Opener {
 public:
  std::atomic<int> opened{0};
  std::expected<void, std::string> open_uri(const std::string&) override {
    ++opened;
    return {};
  }
};

struct Reply {
  int status = 0;  // the check's refusal status, or 200/500 for a command's answer
  std::string text;
  bool reached_handler = false;
};

class Channel : public ::testing::Test {
 protected:
  Channel() {
    backend_ = std::make_shared<const backend::Backend>(backend::Backend{
        std::make_shared<backend::SessionMutex>(), dialogs_, opener_, runtime_,
        [this] { return backend::Outcome<fs::path>(folder_.path()); }});
  }

  // One request as the window hands it over.
  Reply post(std::string_view path, std::string_view body, std::optional<std::string_view> origin = app_origin,
             bool from_main_view = true, std::string_view method = "POST") {
    const std::vector<std::uint8_t> bytes(body.begin(), body.end());
    const IpcDecision decision = check_ipc_request(
        {.method = method, .path = path, .origin = origin, .from_main_view = from_main_view, .body = bytes});
    if (const auto* refusal = std::get_if<IpcRefusal>(&decision)) return {refusal->status, refusal->message};
    if (std::holds_alternative<IpcPreflight>(decision)) return {204, {}};

    auto& call = std::get<IpcCall>(decision);
    const std::string command = call.command;
    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answered = answer->get_future();
    const backend::Responder respond([answer](Answer a) { answer->set_value(std::move(a)); });
    const bool known = backend::invoke_handler(backend_, {std::move(call.command), std::move(call.args), respond});
    if (!known) respond(Answer::error(backend::unknown_command_text(command)));
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {0, "(no answer)", known};
    Answer a = answered.get();
    return {a.kind == Answer::Kind::error ? 500 : 200, a.kind == Answer::Kind::bytes ? "(bytes)" : a.text, known};
  }

  void expect_no_work() {
    EXPECT_EQ(dialogs_.shown.load(), 0);
    EXPECT_EQ(opener_.opened.load(), 0);
    EXPECT_TRUE(fs::is_empty(folder_.path())) << "something was written";
  }

  backend::testing::TempFolder folder_;
  CountingDialogs dialogs_;
  CountingOpener opener_;
  ThreadTaskRuntime runtime_;
  std::shared_ptr<const backend::Backend> backend_;
};

const std::vector<std::string> commands = {
    "open_photo",    "render_preview", "cancel_preview", "commit_preview", "preview_image", "preview_overlay",
    "preview_layer", "export_current", "list_styles",    "save_style",     "rename_style",  "open_about_resource"};

TEST_F(Channel, ForeignPagesAndOtherViewsReachNoCommand) {
  const std::string body = R"({"generation":1,"requestId":1,"revision":1,"format":"png","resource":"website"})";
  struct Caller {
    std::optional<std::string_view> origin;
    bool from_main_view;
  };
  const Caller callers[] = {{"https://example.com", true}, {"null", true},         {std::nullopt, true},
                            {"app://localhost.evil", true}, {"file://", true},     {app_origin, false}};
  for (const std::string& command : commands) {
    for (const Caller& caller : callers) {
      SCOPED_TRACE(command + " from " + std::string(caller.origin.value_or("(none)")));
      const Reply reply = post("/" + command, body, caller.origin, caller.from_main_view);
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.text.find(command), std::string::npos) << "a foreign page learns nothing";
    }
  }
  expect_no_work();
}

TEST_F(Channel, UnknownAndMalformedNamesGetTheShellsError) {
  struct Case {
    std::string path;
    std::string command;  // as decoded
  };
  const Case cases[] = {
      {"/open_photo%20", "open_photo "},
      {"/OPEN_PHOTO", "OPEN_PHOTO"},
      {"/open_photo%00", std::string("open_photo\0", 11)},
      {"/open_photo/", "open_photo/"},
      {"/../open_photo", "../open_photo"},
      {"/%FF%FE", "\xff\xfe"},
      {"/test_echo", "test_echo"},
      {"/" + std::string(100'000, 'a'), std::string(100'000, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 20));
    const Reply reply = post(c.path, "{}");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.text, backend::unknown_command_text(c.command));
  }
  EXPECT_EQ(post("/open_photo%", "{}").status, 400);
  expect_no_work();
}

TEST_F(Channel, OversizedBodiesAreRefusedUnread) {
  const std::string prefix = R"({"style":{"name":")";
  const std::string huge = prefix + std::string((std::size_t{64} << 20) - prefix.size() - 3, 'x') + "\"}}";
  for (const std::string& command : {std::string("save_style"), std::string("no_such_command")}) {
    const Reply reply = post("/" + command, huge);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.text, backend::invalid_arguments_text(command, "the argument object is larger than 16 MiB"));
    EXPECT_FALSE(reply.reached_handler);
  }
  expect_no_work();
}

TEST_F(Channel, BodiesThatAreNotUtf8JsonAreRefused) {
  static constexpr char with_nul[] = "{\"oldName\":\"a\",\0\"newName\":\"b\"}";
  static constexpr char nul_after[] = "{\"oldName\":\"a\",\"newName\":\"b\"}\0{}";
  const std::string not_json = backend::invalid_arguments_text("rename_style", "the argument object is not valid JSON");
  const std::string bodies[] = {
      "{\"oldName\":\"\xff\",\"newName\":\"b\"}",          // a stray byte
      "{\"old\xffName\":\"a\",\"newName\":\"b\"}",         // in a key
      "{\"oldName\":\"\xc0\xaf\",\"newName\":\"b\"}",      // an overlong form of "/"
      "{\"oldName\":\"\xed\xa0\x80\",\"newName\":\"b\"}",  // a surrogate written as UTF-8
      "{\"oldName\":\"\xe4\xbd\",\"newName\":\"b\"}",      // a truncated sequence
      "{\"oldName\":\"\xf4\x90\x80\x80\",\"newName\":\"b\"}",  // beyond U+10FFFF
      R"({"oldName":"\ud800","newName":"b"})",             // a lone surrogate escape
      R"({"oldName":"\udc00\ud800","newName":"b"})",       // a reversed pair
      std::string(with_nul, sizeof with_nul - 1),
      std::string(nul_after, sizeof nul_after - 1),              // more after a NUL byte
      R"({"oldName":"a","newName":"b"})" + std::string(64, '\0'),  // padded with zeros
      "{\"oldName\":\"a\"\n,\"newName\":\"b\"",            // unterminated
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const Reply reply = post("/rename_style", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.text, not_json);
  }
  expect_no_work();
}

TEST_F(Channel, DeeplyNestedArgumentsAreRefusedForEveryCommand) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (const std::string& command : commands) {
    for (const std::string& body : {"{\"a\":" + deep + "}", std::string(100'000, '{')}) {
      const Reply reply = post("/" + command, body);
      EXPECT_EQ(reply.status, 400) << command;
      EXPECT_EQ(reply.text,
                backend::invalid_arguments_text(command, "the argument object is nested deeper than 64 levels"));
    }
  }
  expect_no_work();
}

// Values of every wrong kind, at the key each command decodes first (or at
// all its keys), nested as deep as the check lets through.
TEST_F(Channel, WrongArgumentsAreAnsweredBeforeAnyWork) {
  const std::string nested = std::string(max_ipc_depth - 1, '[') + std::string(max_ipc_depth - 1, ']');
  const std::vector<std::string> values = {
      nested, "-1", "18446744073709551616", "1e300", "1.5", "true", "null", "\"1\"", "{}",
      "\"" + std::string(256 << 10, 'x') + "\""};
  const std::vector<std::string> keys = {"generation", "requestId", "footer", "barPercent", "jpegQuality",
                                         "positions",  "frameStyle", "palette", "frameOptions", "textOptions",
                                         "revision",   "index",     "format",   "style", "replace",
                                         "oldName",    "newName",   "resource"};
  int answered = 0;
  for (const std::string& command : commands) {
    if (command == "open_photo" || command == "list_styles") continue;  // they take no arguments
    for (const std::string& value : values) {
      std::string body = "{";
      for (const std::string& key : keys) body += (body.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
      body += "}";
      const Reply reply = post("/" + command, body);
      SCOPED_TRACE(command + " with " + value.substr(0, 20));
      ASSERT_TRUE(reply.reached_handler);
      // Strings are right for a few keys; the answer is still an error, for a later key or the body's own check.
      EXPECT_EQ(reply.status, 500) << reply.text.substr(0, 200);
      ++answered;
    }
  }
  // Arguments that decode but point elsewhere do nothing beyond their message.
  EXPECT_EQ(post("/open_about_resource", R"({"resource":"licenses/../../../etc"})").text,
            "不支持的关于页面操作");
  EXPECT_EQ(post("/rename_style", R"({"oldName":"../../etc/passwd","newName":"x"})").text,
            "所选样式已不存在，请重新加载样式");
  EXPECT_EQ(post("/export_current", R"({"revision":0,"format":"../png"})").text, "不支持的导出格式");
  EXPECT_GT(answered, 50);
  EXPECT_EQ(dialogs_.shown.load(), 0);
  EXPECT_EQ(opener_.opened.load(), 0);
}

}  // namespace
}  // namespace veltrano::shell
