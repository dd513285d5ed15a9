// The real window under Xvfb. The page is driven through WebKitWebDriver in
// the test build of the program; start-up failures and closing the window
// are checked on copies of that program run directly. Every process gets a
// home and XDG folders of its own inside one temporary folder.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/webdriver.hpp"
#include "veltrano/backend/platform.hpp"
#include "x11_window.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using veltrano::e2e::Desktop;
using veltrano::e2e::Process;
using veltrano::e2e::read_text;
using veltrano::e2e::Session;
using veltrano::e2e::WebDriver;
using veltrano::e2e::start_deadline;
using veltrano::e2e::wait_until;

// A program folder of its own: a copy of the test build, so that its "data"
// lies in the temporary folder.
fs::path program_copy(const fs::path& folder) {
  // The folder may not exist yet; the program is overwritten so a rerun in the same root uses the
  // current test build.
  fs::create_directories(folder);
  const fs::path program = folder / "veltrano-test-app";
  // VELTRANO_TEST_APP is a preprocessor macro holding the path of the test build.
  fs::copy_file(VELTRANO_TEST_APP, program, fs::copy_options::overwrite_existing);
  return program;
}

class WindowTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so one display, one driver and one driven session are shared by
  // all tests. release() hands each object to a static pointer, and TearDownTestSuite deletes
  // them.
  static void SetUpTestSuite() {
    std::string failure;
    desktop_ = Desktop::start(failure).release();
    ASSERT_NE(desktop_, nullptr) << failure;
    root_ = new fs::path(desktop_->root());
    display_ = new std::string(desktop_->display());

    // The driver's log goes into the shared root so a failure can be read after the run.
    driver_ = new WebDriver(*desktop_, *root_ / "driver.log");
    ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver is missing (Debian package webkit2gtk-driver)";
    port_ = driver_->port();

    // The driven program runs from its own copy under "driven", so its data stays apart from the
    // copies other tests start.
    session_ = Session::start(*driver_, program_copy(*root_ / "driven"), failure).release();
    ASSERT_NE(session_, nullptr) << failure;
  }

  static void TearDownTestSuite() {
    // Deleted in reverse of their dependencies: the session before the driver it talks to, and the
    // desktop last because the driver was started on it.
    delete session_;
    delete driver_;
    delete root_;
    delete display_;
    delete desktop_;
    session_ = nullptr;
    driver_ = nullptr;
    root_ = nullptr;
    display_ = nullptr;
    desktop_ = nullptr;
  }

  // with_display false leaves the display out, which the no-display start-up check uses.
  static std::vector<std::string> environment(bool with_display) { return desktop_->environment(with_display); }

  static json webdriver(const std::string& method, const std::string& path, const std::optional<json>& body = {}) {
    return session_->command(method, path, body);
  }

  static json run_script(const std::string& script, const json& args = json::array()) {
    return session_->script(script, args);
  }

  // The script receives a completion callback as its last argument, and the result is the value it
  // passes to that callback.
  static json run_async_script(const std::string& script, const json& args = json::array()) {
    return session_->async_script(script, args);
  }

  // Loads the page anew and waits until its component has mounted.
  static void load_page() {
    // Each test navigates again, so state that a previous test left in the page, such as listeners
    // or globals, is gone.
    webdriver("POST", "/url", json{{"url", "app://localhost/"}});
    // The module script fills #app after the document loads, so polling for a child waits for the
    // script and not just the document.
    ASSERT_TRUE(wait_until([] {
      return run_script("const app = document.querySelector('#app'); return !!app && app.children.length > 0;") == true;
    })) << "the page did not mount";
  }

  static inline Desktop* desktop_ = nullptr;
  static inline fs::path* root_ = nullptr;
  static inline std::string* display_ = nullptr;
  static inline Session* session_ = nullptr;
  static inline WebDriver* driver_ = nullptr;
  // The driver's HTTP port, which answers outside the page and which the page's policy must not
  // let it reach.
  static inline int port_ = 0;
};

TEST_F(WindowTest, PageLoadsWithItsScriptStylesheetAndBridge) {
  ASSERT_NO_FATAL_FAILURE(load_page());
  EXPECT_EQ(webdriver("GET", "/title"), "Veltrano");
  EXPECT_EQ(webdriver("GET", "/url"), "app://localhost/");
  // Built file names carry a suffix after a dash. The regular expression removes from the first
  // dash up to the next dot, so /assets/index-abc.js compares as /assets/index.js.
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
  // Object.isFrozen shows the page cannot overwrite invoke or add to the bridge object.
  EXPECT_EQ(page["bridge"], true);
}

TEST_F(WindowTest, CommandsAnswerThroughTheIpcChannel) {
  ASSERT_NO_FATAL_FAILURE(load_page());
  // A null argument becomes undefined, so the command is sent no arguments. An ArrayBuffer result
  // is summed up by its length and its bytes at 0 and 255, and any other value is passed back as
  // it is.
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
  // With no arguments, test_echo sees an empty object. A trailing space in a name is not trimmed,
  // so that name is unknown. Errors reach the page as strings, and array arguments are refused
  // with the same text as the IPC checks.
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
  ASSERT_NO_FATAL_FAILURE(load_page());
  // The appended inline script and the fetch to the driver's port must each be refused and
  // reported. The data: and blob: images and an inline style attribute must still work under
  // img-src and style-src.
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
      // The reports arrive as events of their own; the script's time-out
      // catches any that never comes.
      while (!['connect-src', 'script-src-elem'].every((d) => violations.includes(d))) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      done({
        inlineRan: window.__inlineRan === true,
        fetched, dataImage, blobImage,
        inlineStyle: getComputedStyle(box).width,
        violations: [...new Set(violations)].sort(),
      });
    })();)",
                                        json::array({port_}));
  // The page's own inline bridge runs, but this appended script does not, since script-src allows
  // only the bridge's hash.
  EXPECT_EQ(outcome["inlineRan"], false) << outcome.dump();
  EXPECT_EQ(outcome["fetched"], "refused") << "the address answers outside the page";
  EXPECT_EQ(outcome["dataImage"], true);
  EXPECT_EQ(outcome["blobImage"], true);
  // 37px shows the style attribute was applied despite the policy.
  EXPECT_EQ(outcome["inlineStyle"], "37px");
  const json expected_violations = json::array({"connect-src", "script-src-elem"});
  EXPECT_EQ(outcome["violations"], expected_violations);

  // The status address would answer a real load, so staying on the app page can only come from the
  // navigation being refused.
  run_script("location.href = arguments[0]; return null;",
             json::array({"http://127.0.0.1:" + std::to_string(port_) + "/status"}));
  // A refusal has no event to wait for. The navigation starts in a task of
  // its own, whose question to the program goes ahead of a command the page
  // sends in a later task; a navigation let through cancels that command's
  // load or replaces the page before the command is answered.
  EXPECT_EQ(run_async_script(R"(
    const done = arguments[0];
    setTimeout(() => window.__VELTRANO_IPC__.invoke('test_echo').then(() => done(true), (e) => done(String(e))), 0);)"),
            true);
  // The URL and title together show the page was neither replaced nor sent elsewhere.
  EXPECT_EQ(webdriver("GET", "/url"), "app://localhost/");
  EXPECT_EQ(run_script("return document.title;"), "Veltrano");
}

TEST_F(WindowTest, ClosingTheWindowEndsWithZero) {
  // A separate copy started directly in its own folder, so closing it leaves the driven session
  // running.
  const fs::path folder = *root_ / "closed";
  const fs::path program = program_copy(folder);
  Process app({program.string()}, environment(true), *root_ / "closed.log");
  ASSERT_TRUE(app.started());

  // Looks for the window with this title that belongs to this process, waiting up to the start
  // deadline; the program's log is shown if none appears.
  const auto window = wait_for_x11_window(*display_, "Veltrano", app.pid(), start_deadline.count());
  ASSERT_TRUE(window.has_value()) << read_text(*root_ / "closed.log");
  // The window opens at 1280 by 850 and sets a minimum size hint of 940 by 640.
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 850);
  EXPECT_TRUE(window->has_min_size);
  EXPECT_EQ(window->min_width, 940);
  EXPECT_EQ(window->min_height, 640);

  // The setup step made "data" and the web view's folder, and left no probe.
  EXPECT_TRUE(fs::is_directory(folder / "data" / "webview"));
  // The data folder sits beside the program copy; any entry with a .tmp name would be the probe
  // left over.
  for (const auto& entry : fs::directory_iterator(folder / "data")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }

  // After the close request, exit code 0 shows closing the window is a normal end of the program.
  ASSERT_TRUE(request_x11_close(*display_, window->id));
  EXPECT_EQ(app.wait(), 0);
}

TEST_F(WindowTest, StartUpFailuresEndWith101) {
  {
    const fs::path folder = *root_ / "data-is-a-file";
    const fs::path program = program_copy(folder);
    // A file named data where the program expects a folder must make setup fail, and the report
    // must name that path.
    std::ofstream(folder / "data") << "not a folder";
    Process app({program.string()}, environment(true), *root_ / "data-is-a-file.log");
    EXPECT_EQ(app.wait(), 101);
    const std::string report = read_text(*root_ / "data-is-a-file.log");
    EXPECT_NE(report.find("Veltrano could not be set up: "), std::string::npos) << report;
    EXPECT_NE(report.find((folder / "data").string()), std::string::npos) << report;
  }
  // A "data" folder the program may not write: as root every folder is
  // writable, so the program then runs as the unprivileged user nobody.
  if (geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
    // mkdtemp replaces the XXXXXX and creates the folder outside the shared root.
    char pattern[] = "/tmp/veltrano-read-only-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const fs::path program = program_copy(folder);
    fs::create_directory(folder / "data");
    // The folder gets mode 755 and data gets 555, so nobody can enter both but create nothing
    // inside data.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder / "data", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // setpriv switches to nobody and nogroup and clears supplementary groups before starting the
    // program, so root's rights no longer apply.
    Process app({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", program.string()},
                environment(true), *root_ / "read-only-data.log");
    EXPECT_EQ(app.wait(), 101);
    const std::string report = read_text(*root_ / "read-only-data.log");
    EXPECT_NE(report.find("Veltrano could not be set up: Permission denied"), std::string::npos) << report;
    EXPECT_TRUE(fs::is_empty(folder / "data")) << "no probe file is left behind";
    // Cleanup errors are ignored so they cannot fail the test.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  {
    const fs::path folder = *root_ / "no-display";
    const fs::path program = program_copy(folder);
    // Without a display the window cannot open. The program still ends with 101, and its report
    // begins with the fixed text checked below.
    Process app({program.string()}, environment(false), *root_ / "no-display.log");
    EXPECT_EQ(app.wait(), 101);
    const std::string report = read_text(*root_ / "no-display.log");
    EXPECT_TRUE(report.starts_with("桌面窗口启动失败：")) << report;
    EXPECT_FALSE(fs::exists(folder / "data")) << "nothing is set up without a window";
  }
}

}  // namespace
