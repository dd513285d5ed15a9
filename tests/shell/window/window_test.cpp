// The real window under Xvfb. The page is driven through WebKitWebDriver in
// the test build of the program; start-up failures and closing the window
// are checked on copies of that program run directly. Every process gets a
// home and XDG folders of its own inside one temporary folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrano/backend/platform.hpp"
#include "x11_window.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Process {
 public:
  // Starts `argv` with exactly `env`; its output goes to `log`. An extra
  // descriptor may be passed down as descriptor 3.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
          int pass_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    // Its own process group, so that whatever it starts ends with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), vars.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit code, or none when it did not end in time.
  std::optional<int> wait(std::chrono::seconds limit) {
    if (exit_code_) return exit_code_;
    const auto end = Clock::now() + limit;
    while (pid_ > 0 && Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
      kill(-pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

struct HttpAnswer {
  int status = 0;
  json body;
};

// One request to a server on the loopback address.
std::optional<HttpAnswer> http(int port, const std::string& method, const std::string& path,
                               const std::optional<json>& body = std::nullopt) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string content = body ? body->dump() : "";
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (body) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(content.size()) + "\r\n";
  request += "\r\n" + content;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string answer;
  char chunk[65536];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (answer.size() < 12 || head_end == std::string::npos) return std::nullopt;
  HttpAnswer result{std::stoi(answer.substr(9, 3)), json::parse(answer.substr(head_end + 4), nullptr, false)};
  return result;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A program folder of its own: a copy of the test build, so that its "data"
// lies in the temporary folder.
fs::path program_copy(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path program = folder / "veltrano-test-app";
  fs::copy_file(VELTRANO_TEST_APP, program, fs::copy_options::overwrite_existing);
  return program;
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/veltrano-window-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = new fs::path(pattern);
    for (const char* folder : {"home", "config", "data", "cache", "state", "runtime"}) {
      fs::create_directories(*root_ / folder);
    }
    fs::permissions(*root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    xvfb_ = new Process({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                        environment(false), *root_ / "xvfb.log", pipe_fds[1]);
    close(pipe_fds[1]);
    ASSERT_TRUE(xvfb_->started()) << "Xvfb is missing";
    std::string number;
    pollfd wait_for{pipe_fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&wait_for, 1, 30'000) > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipe_fds[0]);
    ASSERT_FALSE(number.empty()) << read_text(*root_ / "xvfb.log");
    display_ = new std::string(":" + number);

    port_ = free_port();
    driver_ = new Process({"WebKitWebDriver", "--port=" + std::to_string(port_)}, environment(true),
                          *root_ / "driver.log");
    ASSERT_TRUE(driver_->started()) << "WebKitWebDriver is missing (Debian package webkit2gtk-driver)";
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!http(port_, "GET", "/status") && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const fs::path program = program_copy(*root_ / "driven");
    const json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program.string()}, {"args", json::array()}}}}}}}};
    const auto session = http(port_, "POST", "/session", capabilities);
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(session->status, 200) << session->body.dump();
    session_ = new std::string(session->body["value"]["sessionId"].get<std::string>());
  }

  static void TearDownTestSuite() {
    if (session_) http(port_, "DELETE", "/session/" + *session_);
    delete driver_;
    delete xvfb_;
    if (root_ && !std::getenv("VELTRANO_KEEP_TEST_FOLDER")) fs::remove_all(*root_);
    delete root_;
    delete display_;
    delete session_;
    driver_ = xvfb_ = nullptr;
    root_ = nullptr;
    display_ = session_ = nullptr;
  }

  // A fresh environment: only the path, the test's own home and XDG folders
  // and, when asked, the display.
  static std::vector<std::string> environment(bool with_display) {
    const fs::path& r = *root_;
    std::vector<std::string> env = {
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + (r / "home").string(),
        "XDG_CONFIG_HOME=" + (r / "config").string(),
        "XDG_DATA_HOME=" + (r / "data").string(),
        "XDG_CACHE_HOME=" + (r / "cache").string(),
        "XDG_STATE_HOME=" + (r / "state").string(),
        "XDG_RUNTIME_DIR=" + (r / "runtime").string(),
        "LANG=C.UTF-8",
        "NO_AT_BRIDGE=1",
        "GDK_BACKEND=x11",
    };
    if (with_display) env.push_back("DISPLAY=" + *display_);
    return env;
  }

  static json webdriver(const std::string& method, const std::string& path, const std::optional<json>& body = {}) {
    const auto answer = http(port_, method, "/session/" + *session_ + path, body);
    if (!answer) return {{"transport", "failed"}};
    return answer->body["value"];
  }

  static json run_script(const std::string& script, const json& args = json::array()) {
    return webdriver("POST", "/execute/sync", json{{"script", script}, {"args", args}});
  }

  static json run_async_script(const std::string& script, const json& args = json::array()) {
    return webdriver("POST", "/execute/async", json{{"script", script}, {"args", args}});
  }

  // Loads the page anew and waits until its component has mounted.
  static void load_page() {
    webdriver("POST", "/url", json{{"url", "app://localhost/"}});
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      const json mounted = run_script("const app = document.querySelector('#app'); return !!app && app.children.length > 0;");
      if (mounted == true) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static inline fs::path* root_ = nullptr;
  static inline std::string* display_ = nullptr;
  static inline std::string* session_ = nullptr;
  static inline Process* xvfb_ = nullptr;
  static inline Process* driver_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(WindowTest, PageLoadsWithItsScriptStylesheetAndBridge) {
  load_page();
  EXPECT_EQ(webdriver("GET", "/title"), "Veltrano");
  EXPECT_EQ(webdriver("GET", "/url"), "app://localhost/");
  const json page = run_script(R"(
    const ipc = window.__VELTRANO_IPC__;
    return {
      lang: document.documentElement.lang,
      mounted: document.querySelector('#app').children.length > 0,
      scripts: [...document.scripts].map((s) => s.src ? new URL(s.src).pathname.replace(/-[^.]*/, '') : 'inline'),
      sheets: [...document.styleSheets].filter((s) => s.href && s.href.startsWith('app://localhost/assets/')).length,
      bridge: typeof ipc.invoke === 'function' && Object.isFrozen(ipc),
    };)");
  EXPECT_EQ(page["lang"], "zh-CN");
  EXPECT_EQ(page["mounted"], true) << "the module script ran";
  EXPECT_EQ(page["scripts"], json::array({"inline", "/assets/index.js"})) << "the bridge first, then the module";
  EXPECT_EQ(page["sheets"], 1) << "the stylesheet loaded";
  EXPECT_EQ(page["bridge"], true);
}

TEST_F(WindowTest, CommandsAnswerThroughTheIpcChannel) {
  load_page();
  const std::string invoke = R"(
    const [command, args, done] = arguments;
    window.__VELTRANO_IPC__.invoke(command, args ?? undefined).then(
      (value) => done(value instanceof ArrayBuffer
        ? { ok: true, bytes: value.byteLength, first: new Uint8Array(value)[0], last: new Uint8Array(value)[255] }
        : { ok: true, value }),
      (error) => done({ ok: false, type: typeof error, error }));)";
  struct Case {
    std::string command;
    json args;
    json expected;
  };
  const json text_args = {{"text", "中文"}, {"list", {1, 2.5, nullptr}}};
  const Case cases[] = {
      {"test_echo", nullptr, {{"ok", true}, {"value", {{"args", json::object()}}}}},
      {"test_echo", text_args, {{"ok", true}, {"value", {{"args", text_args}}}}},
      {"test_bytes", json::object(), {{"ok", true}, {"bytes", 256}, {"first", 0}, {"last", 255}}},
      {"test_fail", {{"message", "请先生成预览"}}, {{"ok", false}, {"type", "string"}, {"error", "请先生成预览"}}},
      {"test_echo ", nullptr,
       {{"ok", false}, {"type", "string"}, {"error", veltrano::backend::unknown_command_text("test_echo ")}}},
      {"no_such_command", nullptr,
       {{"ok", false}, {"type", "string"}, {"error", veltrano::backend::unknown_command_text("no_such_command")}}},
      {"test_echo", json::array({1}),
       {{"ok", false},
        {"type", "string"},
        {"error", veltrano::backend::invalid_arguments_text("test_echo", "the arguments are not a JSON object")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(run_async_script(invoke, json::array({c.command, c.args})), c.expected);
  }
}

TEST_F(WindowTest, PolicyRefusesInlineScriptsForeignFetchesAndNavigation) {
  load_page();
  const json outcome = run_async_script(R"(
    const [port, done] = arguments;
    const violations = [];
    document.addEventListener('securitypolicyviolation', (event) => violations.push(event.effectiveDirective));
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(script);

    const pixel = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGPIdJvwHwAEmgI/22bFxQAAAABJRU5ErkJggg==';
    const loads = (src) => new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve(true);
      image.onerror = () => resolve(false);
      image.src = src;
    });
    const bytes = Uint8Array.from(atob(pixel), (c) => c.charCodeAt(0));
    const box = document.createElement('div');
    box.setAttribute('style', 'width: 37px');
    document.body.appendChild(box);

    (async () => {
      const fetched = await fetch(`http://127.0.0.1:${port}/status`).then(() => 'answered', () => 'refused');
      const dataImage = await loads('data:image/png;base64,' + pixel);
      const blobImage = await loads(URL.createObjectURL(new Blob([bytes], { type: 'image/png' })));
      await new Promise((resolve) => setTimeout(resolve, 200));
      done({
        inlineRan: window.__inlineRan === true,
        fetched, dataImage, blobImage,
        inlineStyle: getComputedStyle(box).width,
        violations: [...new Set(violations)].sort(),
      });
    })();)",
                                        json::array({port_}));
  EXPECT_EQ(outcome["inlineRan"], false);
  EXPECT_EQ(outcome["fetched"], "refused") << "the address answers outside the page";
  EXPECT_EQ(outcome["dataImage"], true);
  EXPECT_EQ(outcome["blobImage"], true);
  EXPECT_EQ(outcome["inlineStyle"], "37px");
  const json expected_violations = json::array({"connect-src", "script-src-elem"});
  EXPECT_EQ(outcome["violations"], expected_violations);

  run_script("location.href = arguments[0]; return null;",
             json::array({"http://127.0.0.1:" + std::to_string(port_) + "/status"}));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(webdriver("GET", "/url"), "app://localhost/");
  EXPECT_EQ(run_script("return document.title;"), "Veltrano");
}

TEST_F(WindowTest, ClosingTheWindowEndsWithZero) {
  const fs::path folder = *root_ / "closed";
  const fs::path program = program_copy(folder);
  Process app({program.string()}, environment(true), *root_ / "closed.log");
  ASSERT_TRUE(app.started());

  const auto window = wait_for_x11_window(*display_, "Veltrano", app.pid(), 30);
  ASSERT_TRUE(window.has_value()) << read_text(*root_ / "closed.log");
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 850);
  EXPECT_TRUE(window->has_min_size);
  EXPECT_EQ(window->min_width, 940);
  EXPECT_EQ(window->min_height, 640);

  // The setup step made "data" and the web view's folder, and left no probe.
  EXPECT_TRUE(fs::is_directory(folder / "data" / "webview"));
  for (const auto& entry : fs::directory_iterator(folder / "data")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }

  ASSERT_TRUE(request_x11_close(*display_, window->id));
  EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0);
}

TEST_F(WindowTest, StartUpFailuresEndWith101) {
  {
    const fs::path folder = *root_ / "data-is-a-file";
    const fs::path program = program_copy(folder);
    std::ofstream(folder / "data") << "not a folder";
    Process app({program.string()}, environment(true), *root_ / "data-is-a-file.log");
    EXPECT_EQ(app.wait(std::chrono::seconds(30)), 101);
    const std::string report = read_text(*root_ / "data-is-a-file.log");
    EXPECT_NE(report.find("Veltrano could not be set up: "), std::string::npos) << report;
    EXPECT_NE(report.find((folder / "data").string()), std::string::npos) << report;
  }
  {
    const fs::path folder = *root_ / "no-display";
    const fs::path program = program_copy(folder);
    Process app({program.string()}, environment(false), *root_ / "no-display.log");
    EXPECT_EQ(app.wait(std::chrono::seconds(30)), 101);
    const std::string report = read_text(*root_ / "no-display.log");
    EXPECT_TRUE(report.starts_with("桌面窗口启动失败：")) << report;
    EXPECT_FALSE(fs::exists(folder / "data")) << "nothing is set up without a window";
  }
}

}  // namespace
