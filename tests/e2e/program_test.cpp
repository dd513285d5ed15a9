// The whole program in its real window under Xvfb: the page, the shell, the
// backend and the engine together, driven through WebKitWebDriver as a person
// would use it. Each test runs its own copy of the test build from a folder of
// its own (with "tools" and "licenses" beside it), so that every test has its
// own "data"; the test build answers its file dialogs from a script and logs
// every command with its answer, which is what the tests check besides the
// page and the files on disk.
//
// With VELTRANO_E2E_SCREENSHOTS naming a folder, the tests leave screenshots
// of the main window and of the two dialogs there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
// After <cstdio>: libjpeg needs FILE and size_t declared.
#include <jpeglib.h>
#include <png.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using veltrano::e2e::condition_deadline;
using veltrano::e2e::Desktop;
using veltrano::e2e::Process;
using veltrano::e2e::read_text;
using veltrano::e2e::Session;
using veltrano::e2e::start_deadline;
using veltrano::e2e::WebDriver;
using veltrano::e2e::wait_until;

// WebDriver key codes.
const std::string key_control = "\xee\x80\x89";      // U+E009
const std::string key_backspace = "\xee\x80\x83";    // U+E003
const std::string key_home = "\xee\x80\x91";         // U+E011
const std::string key_arrow_right = "\xee\x80\x94";  // U+E014
const std::string key_arrow_down = "\xee\x80\x95";   // U+E015
const std::string key_escape = "\xee\x80\x8c";       // U+E00C
const std::string key_end = "\xee\x80\x90";          // U+E010
const std::string key_tab = "\xee\x80\x84";          // U+E004
const std::string key_enter = "\xee\x80\x87";        // U+E007
const std::string key_shift = "\xee\x80\x88";        // U+E008

const std::string ready_status = "● 预览已就绪";

// ---- Fixture images ---------------------------------------------------------------

using PixelFunction = std::function<void(int x, int y, std::uint8_t* rgb)>;

bool write_jpeg(const fs::path& file, int width, int height, const PixelFunction& pixel) {
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, out);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixel(x, y, &row[static_cast<std::size_t>(x) * 3]);
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(out) == 0;
}

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Decodes the whole file; none when it is no complete JPEG.
std::optional<ImageSize> decode_jpeg(const fs::path& file) {
  FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return std::nullopt;
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1);
  };
  failure.manager.emit_message = [](j_common_ptr, int) {};
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&info);
    std::fclose(in);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, in);
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(info.output_width) * info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  const ImageSize size{static_cast<int>(info.output_width), static_cast<int>(info.output_height)};
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(in);
  return size;
}

// An RGBA PNG of the given size, its pixels from `pixel` (four bytes each).
bool write_png(const fs::path& file, int width, int height, const PixelFunction& pixel) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixel(x, y, &pixels[(static_cast<std::size_t>(y) * width + x) * 4]);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, file.c_str(), 0, pixels.data(), 0, nullptr) != 0;
}

std::optional<ImageSize> decode_png(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return ImageSize{static_cast<int>(image.width), static_cast<int>(image.height)};
}

// A landscape with a sky, hills and a bright sun, so that a person sees at
// once whether the photo sits right in the finished image.
void landscape(int x, int y, std::uint8_t* rgb) {
  const double hill = 520 + 60 * std::sin(x / 90.0);
  const double sun = std::hypot(x - 860.0, y - 200.0);
  if (sun < 70) {
    rgb[0] = 250, rgb[1] = 210, rgb[2] = 90;
  } else if (y < hill) {
    rgb[0] = static_cast<std::uint8_t>(90 + y / 8), rgb[1] = static_cast<std::uint8_t>(140 + y / 10), rgb[2] = 225;
  } else {
    rgb[0] = 60, rgb[1] = static_cast<std::uint8_t>(120 + (x + y) % 40), rgb[2] = 70;
  }
}

// The focused control as a person names it (a button by its text, another
// control by its label, its field's caption or its text) and whether it shows
// its focus ring; null when nothing has the focus.
constexpr const char* focused_control = R"js(
  const e = document.activeElement;
  if (!e || e === document.body) return null;
  const own = e.matches('button, summary') ? e.textContent : null;
  const labelled = e.id ? document.querySelector(`label[for="${e.id}"]`)?.textContent : null;
  const caption = e.closest('.field')?.querySelector('.field-caption')?.textContent;
  const label = e.closest('label')?.textContent;
  return {
    control: (e.getAttribute('aria-label') || own || labelled || caption || label || e.textContent).trim().replace(/\s+/g, ' '),
    ring: e.matches(':focus-visible') && getComputedStyle(e).outlineStyle !== 'none',
  };)js";

// ---- The test fixture ---------------------------------------------------------------

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string failure;
    desktop_ = Desktop::start(failure).release();
    ASSERT_NE(desktop_, nullptr) << failure;
    const fs::path fixtures = desktop_->root() / "fixtures";
    fs::create_directories(fixtures);

    photo_ = new fs::path(fixtures / "IMG_2041.jpg");
    ASSERT_TRUE(write_jpeg(*photo_, 1200, 800, landscape));
    Process tagging({"/usr/bin/exiftool", "-q", "-overwrite_original", "-Make=SONY", "-Model=ILCE-7M4",
                     "-LensModel=FE 35mm F1.8", "-FocalLength=35", "-FNumber=1.8", "-ExposureTime=1/250", "-ISO=200",
                     "-DateTimeOriginal=2024:05:18 09:30:00", photo_->string()},
                    desktop_->environment(false), fixtures / "exiftool.log");
    ASSERT_EQ(tagging.wait(), 0) << read_text(fixtures / "exiftool.log");

    // Larger than the workspace picture may be stored, so that it is
    // reduced; its left half is transparent.
    wallpaper_ = new fs::path(fixtures / "wallpaper.png");
    ASSERT_TRUE(write_png(*wallpaper_, 3000, 1500, [](int x, int y, std::uint8_t* rgba) {
      rgba[0] = static_cast<std::uint8_t>(40 + x * 150 / 3000);
      rgba[1] = static_cast<std::uint8_t>(70 + y * 100 / 1500);
      rgba[2] = 160;
      rgba[3] = x < 1500 ? 0 : 255;
    }));
  }

  static void TearDownTestSuite() {
    delete photo_;
    delete wallpaper_;
    delete desktop_;
    photo_ = wallpaper_ = nullptr;
    desktop_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(desktop_, nullptr);
    folder_ = desktop_->root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    program_ = install_program(folder_);
    const std::vector<std::string> environment = {
        "VELTRANO_TEST_DIALOG_ANSWERS=" + (folder_ / "answers.txt").string(),
        "VELTRANO_TEST_DIALOG_LOG=" + (folder_ / "dialogs.log").string(),
        "VELTRANO_TEST_OPENED_LOG=" + (folder_ / "opened.log").string(),
        "VELTRANO_TEST_COMMAND_LOG=" + (folder_ / "commands.log").string(),
    };
    driver_ = std::make_unique<WebDriver>(*desktop_, folder_ / "driver.log", environment);
    ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver is missing (Debian package webkit2gtk-driver)";
    ASSERT_NO_FATAL_FAILURE(start_program());
  }

  void TearDown() override {
    // A test that failed while it held the store lets the program end.
    release_styles_store();
    session_.reset();
    driver_.reset();
  }

  // A runnable folder: a copy of the test build and of the supervisor ExifTool
  // runs under, with the build's "tools" and "licenses" beside them.
  static fs::path install_program(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path program = folder / "veltrano-test-app";
    fs::copy_file(VELTRANO_TEST_APP, program, fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(VELTRANO_TEST_APP_FOLDER) / "exiftool-supervisor", folder / "exiftool-supervisor",
                  fs::copy_options::overwrite_existing);
    for (const char* name : {"tools", "licenses"}) fs::create_directory_symlink(fs::path(VELTRANO_TEST_APP_FOLDER) / name, folder / name);
    return program;
  }

  void start_program() {
    std::string failure;
    session_ = Session::start(*driver_, program_, failure);
    ASSERT_NE(session_, nullptr) << failure;
    ASSERT_TRUE(wait_for_page("return !!document.querySelector('.status-text');", json::array(), start_deadline))
        << "the page did not mount\n" << read_text(folder_ / "driver.log");
  }

  // Ends the program by closing its window and starts it again.
  void restart_program() {
    session_->end();
    session_.reset();
    ASSERT_NO_FATAL_FAILURE(start_program());
  }

  // ---- The page ----

  json script(const std::string& source, const json& args = json::array()) const {
    return session_->script(source, args);
  }

  // Waits until the script `condition` answers true.
  bool wait_for_page(const std::string& condition, const json& args = json::array(),
                     std::chrono::milliseconds limit = condition_deadline,
                     std::source_location where = std::source_location::current()) const {
    return wait_until([&] { return script(condition, args) == true; }, limit, where);
  }

  std::string text_of(const std::string& css) const {
    const json text = script("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;",
                             json::array({css}));
    return text.is_string() ? text.get<std::string>() : "<none>";
  }

  bool enabled(const std::string& element) const {
    return session_->command("GET", "/element/" + element + "/enabled") == true;
  }

  std::string element(const std::string& css) const {
    const std::string found = session_->find(css);
    EXPECT_FALSE(found.empty()) << "no element " << css;
    return found;
  }

  std::string button(const std::string& text, const std::string& scope = "") const {
    const std::string found = session_->find_by_text(scope + " button", text);
    EXPECT_FALSE(found.empty()) << "no button " << text;
    return found;
  }

  // As a person would, waits until the control can be used: a click on a
  // disabled one (a menu entry while the preferences still load, a button
  // while a render runs) would do nothing.
  void click(const std::string& element, std::source_location where = std::source_location::current()) const {
    EXPECT_TRUE(wait_until([&] { return enabled(element); }, condition_deadline, where)) << "still disabled";
    const json outcome = session_->click(element);
    EXPECT_TRUE(outcome.is_null()) << outcome.dump();
  }

  void type(const std::string& element, const std::string& text) const {
    const json outcome = session_->send_keys(element, text);
    EXPECT_TRUE(outcome.is_null()) << outcome.dump();
  }

  // Presses the keys in order, each down and up, as one action sequence.
  void press_keys(const json& actions) const {
    keys_while_held(actions);
    release_inputs();
  }

  // The same, leaving every other input as it is (a mouse button held down
  // stays down).
  void keys_while_held(const json& actions) const {
    const json outcome = session_->perform_actions(json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}));
    EXPECT_TRUE(outcome.is_null()) << outcome.dump();
  }

  static json key_strokes(const std::vector<std::string>& keys, json actions = json::array()) {
    for (const std::string& key : keys) {
      actions.push_back({{"type", "keyDown"}, {"value", key}});
      actions.push_back({{"type", "keyUp"}, {"value", key}});
    }
    return actions;
  }

  static json shift_tab() {
    return json::array({{{"type", "keyDown"}, {"value", key_shift}},
                        {{"type", "keyDown"}, {"value", key_tab}},
                        {{"type", "keyUp"}, {"value", key_tab}},
                        {{"type", "keyUp"}, {"value", key_shift}}});
  }

  // The keys of `text`, one for each character, as a person types it.
  static std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> keys;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t length = 1;
      while (at + length < text.size() && (static_cast<unsigned char>(text[at + length]) & 0xc0) == 0x80) ++length;
      keys.push_back(text.substr(at, length));
      at += length;
    }
    return keys;
  }

  // Ctrl held around `key`.
  static json with_control(const std::string& key) {
    json actions = key_strokes({key}, json::array({{{"type", "keyDown"}, {"value", key_control}}}));
    actions.push_back({{"type", "keyUp"}, {"value", key_control}});
    return actions;
  }

  // Clicks into the field, selects all of it with Ctrl+A and types `keys`
  // over it (send keys would keep Ctrl held for the typing).
  void type_over(const std::string& element, const std::vector<std::string>& keys) const {
    click(element);
    press_keys(key_strokes(keys, with_control("a")));
  }

  // Empties a text field and types `text` into it.
  void replace_text(const std::string& element, const std::string& text) const {
    const json cleared = session_->command("POST", "/element/" + element + "/clear", json::object());
    EXPECT_TRUE(cleared.is_null()) << cleared.dump();
    type(element, text);
  }

  // Picks the option of `value` in the select `css` as a person would, by
  // clicking it.
  void choose(const std::string& css, const std::string& value) const {
    click(element(css + " option[value=\"" + value + "\"]"));
    EXPECT_EQ(script("return document.querySelector(arguments[0]).value;", json::array({css})), value) << css;
  }

  // The status bar reads "预览已就绪" and the stage shows a decoded blob: image.
  bool wait_for_preview(std::source_location where = std::source_location::current()) const {
    return wait_for_page(R"(
      const status = document.querySelector('.status-text')?.textContent.trim();
      const image = document.querySelector('img.canvas-image');
      return status === arguments[0] && !!image && image.src.startsWith('blob:') && image.complete &&
        image.naturalWidth > 0;)",
                         json::array({ready_status}), condition_deadline, where);
  }

  // Two frames drawn: what the page measured meanwhile (its resize
  // observers) has been applied and laid out.
  void settle() const {
    session_->async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
  }

  // The settings panel with every control it has: the frame style with its
  // shadow on, rendered, and the styles panel's management block open.
  void show_every_settings_control() const {
    choose(".settings-panel select", "frame");
    click(element(".settings-panel .check-row input"));
    ASSERT_TRUE(wait_until([&] { return requests("render_preview").back()["args"]["frameOptions"]["shadow"] == true; }));
    ASSERT_TRUE(wait_for_preview());
    click(element(".styles-manage summary"));
  }

  // Lets `pause` pass on the page's own clock and then sends a command, so
  // that a test can tell that something did not happen: every timer the page
  // set before with no longer a delay has fired by then, and any command it
  // sent reached the program ahead of this one, however slow the machine.
  void let_page_pause(std::chrono::milliseconds pause) const {
    const json outcome = session_->async_script(R"(
      const [pause, done] = arguments;
      const echo = () => window.__VELTRANO_IPC__.invoke('test_echo').then(() => done(true), (e) => done(String(e)));
      setTimeout(echo, pause);)",
                                                json::array({pause.count()}));
    EXPECT_EQ(outcome, true) << outcome.dump();
  }

  void screenshot(const std::string& name) const {
    const char* folder = std::getenv("VELTRANO_E2E_SCREENSHOTS");
    if (!folder || !*folder) return;
    fs::create_directories(folder);
    settle();
    EXPECT_TRUE(session_->save_screenshot(fs::path(folder) / (name + ".png")));
  }

  // Every render's answer reaches the page only once it has drawn two more
  // frames, as on a loaded machine: a control that the render disables stays
  // disabled across a frame, at which the browser takes the focus from it.
  // The page's bridge is frozen; the fetch it answers through is not.
  void slow_renders() const {
    script(R"js(
      const fetch = window.fetch;
      const frames = (answer) => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(answer))));
      window.fetch = (url, init) =>
        String(url).endsWith('/render_preview') ? fetch(url, init).then(frames) : fetch(url, init);)js");
  }

  // ---- The keyboard's focus ----

  json focused() const { return script(focused_control); }

  std::string focused_name() const {
    const json now = focused();
    return now.is_object() ? now["control"].get<std::string>() : "<nothing>";
  }

  // The control as `focused` answers it when it has the focus with its ring.
  static json ringed(const std::string& control) { return {{"control", control}, {"ring", true}}; }

  // Presses Tab, or Shift+Tab, until `control` has the focus.
  void tab_to(const std::string& control, bool backwards = false) const {
    for (int tabs = 0; tabs < 60 && focused_name() != control; ++tabs) press_keys(backwards ? shift_tab() : key_strokes({key_tab}));
    ASSERT_EQ(focused_name(), control);
  }

  // ---- Dialogs and the command log ----

  void answer_dialog(const std::string& line) const {
    std::ofstream(folder_ / "answers.txt", std::ios::app) << line << '\n';
  }

  // The next file dialog stays open, as while a person chooses, until
  // `answer_held_dialog`: the answers come through a named pipe, on which
  // the dialog's read of them waits.
  void hold_next_dialog() {
    const fs::path answers = folder_ / "answers.txt";
    held_answers_ = fs::exists(answers) ? read_text(answers) : "";
    fs::remove(answers);
    ASSERT_EQ(mkfifo(answers.c_str(), 0600), 0) << answers;
  }

  // While the page waits for the held dialog, lets it draw two frames (at a
  // frame the browser takes the focus from a control that became disabled)
  // and does what the user does `meanwhile`; then answers the dialog with
  // `line`. Later answers go into a plain file again.
  void answer_held_dialog(const std::string& line, const std::function<void()>& meanwhile = {}) {
    settle();
    if (meanwhile) meanwhile();
    const fs::path answers = folder_ / "answers.txt";
    held_answers_ += line + '\n';
    // Opens once the dialog reads.
    int pipe = -1;
    ASSERT_TRUE(wait_until([&] { return (pipe = ::open(answers.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        << "no dialog reads its answer";
    const ssize_t written = ::write(pipe, held_answers_.data(), held_answers_.size());
    ::close(pipe);
    ASSERT_EQ(written, static_cast<ssize_t>(held_answers_.size()));
    fs::remove(answers);
    std::ofstream(answers) << held_answers_;
  }

  // The next change of the styles store waits until `release_styles_store`,
  // as on a slow disk: the test holds a read lease on the store's lock file,
  // and the store's open of it for writing waits until the lease goes.
  void hold_styles_store() {
    // The lease's break is told by SIGIO, which would end the test.
    std::signal(SIGIO, SIG_IGN);
    const fs::path lock = folder_ / "data" / "styles.lock";
    std::ofstream(lock, std::ios::app).close();
    held_store_ = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held_store_, 0) << lock;
    ASSERT_EQ(::fcntl(held_store_, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
  }

  void release_styles_store() {
    if (held_store_ >= 0) ::close(held_store_);
    held_store_ = -1;
  }

  std::vector<json> log_lines(const std::string& name) const {
    std::vector<json> lines;
    std::istringstream in(read_text(folder_ / name));
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded()) lines.push_back(std::move(entry));
    }
    return lines;
  }

  // The requests of `command`, each with its line in the log, since the ids
  // start anew with every run of the program.
  std::vector<json> requests(const std::string& command) const {
    std::vector<json> found;
    std::vector<json> lines = log_lines("commands.log");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i]["event"] != "request" || lines[i]["command"] != command) continue;
      lines[i]["line"] = i;
      found.push_back(std::move(lines[i]));
    }
    return found;
  }

  std::optional<json> answer_to(const json& request) const {
    std::vector<json> lines = log_lines("commands.log");
    for (std::size_t i = request["line"].get<std::size_t>() + 1; i < lines.size(); ++i) {
      if (lines[i]["event"] == "request" && lines[i]["id"] == request["id"]) break;
      if (lines[i]["event"] == "answer" && lines[i]["id"] == request["id"]) return std::move(lines[i]);
    }
    return std::nullopt;
  }

  // The preview record the page shows: the answer of the latest render before
  // the page's last successful commit with the revision that commit named.
  json shown_record() const {
    const std::vector<json> commits = requests("commit_preview");
    const std::vector<json> renders = requests("render_preview");
    for (auto commit = commits.rbegin(); commit != commits.rend(); ++commit) {
      const auto answer = answer_to(*commit);
      if (!answer || !answer->contains("value")) continue;
      for (auto render = renders.rbegin(); render != renders.rend(); ++render) {
        if ((*render)["line"] > (*commit)["line"]) continue;
        const auto record = answer_to(*render);
        if (record && record->contains("value") && (*record)["value"]["revision"] == (*commit)["args"]["revision"]) {
          return (*record)["value"];
        }
      }
    }
    return nullptr;
  }

  // Chooses the fixture photo in the open dialog and waits for its preview.
  void open_fixture_photo() {
    answer_dialog("path:" + photo_->string());
    click(element(".top-actions > button.primary"));
    ASSERT_TRUE(wait_for_preview()) << text_of(".status-text") << " / " << text_of(".message-bars");
  }

  // ---- The mouse ----

  // Performs `actions` of the mouse. Its state stays as the actions leave it:
  // a button pressed here stays pressed until a later call releases it, so a
  // test can look at the page in the middle of a drag.
  void mouse(const json& actions) const {
    const json outcome = session_->perform_actions(
        json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", actions}}}));
    EXPECT_TRUE(outcome.is_null()) << outcome.dump();
  }

  static json press_at(const json& point) {
    return json::array({{{"type", "pointerMove"}, {"origin", "viewport"}, {"x", point["x"]}, {"y", point["y"]}, {"duration", 0}},
                        {{"type", "pointerDown"}, {"button", 0}}});
  }

  // `steps` moves of the pointer by `dx`, `dy` each, as a hand moves it.
  static json moves(int steps, int dx, int dy = 0, json actions = json::array()) {
    for (int i = 0; i < steps; ++i)
      actions.push_back({{"type", "pointerMove"}, {"origin", "pointer"}, {"x", dx}, {"y", dy}, {"duration", 30}});
    return actions;
  }

  static json released(json actions) {
    actions.push_back({{"type", "pointerUp"}, {"button", 0}});
    return actions;
  }

  void release_inputs() const { session_->command("DELETE", "/actions"); }

  // The centre of a range input's thumb, in the viewport, after the input was
  // brought into sight. WebKitGTK draws the thumb 20 px wide; its centre
  // travels the input's width less the thumb.
  json thumb_of(const std::string& slider) const {
    return script(R"(
      const input = arguments[0];
      input.scrollIntoView({ block: 'nearest' });
      const box = input.getBoundingClientRect();
      const fraction = (input.valueAsNumber - Number(input.min)) / (Number(input.max) - Number(input.min));
      return { x: Math.round(box.left + 10 + fraction * (box.width - 20)), y: Math.round(box.top + box.height / 2) };)",
                  json::array({json{{veltrano::e2e::element_key, slider}}}));
  }

  // ---- The window ----

  // Sizes the window as a person would drag its corner, and waits until the
  // page has the new size.
  void resize_window(int width, int height) const {
    session_->command("POST", "/window/rect", json{{"width", width}, {"height", height}});
    ASSERT_TRUE(wait_for_page("return innerWidth === arguments[0] && innerHeight === arguments[1];",
                              json::array({width, height})))
        << script("return [innerWidth, innerHeight];").dump();
    settle();
  }

  // Opens the text and logo dialog and waits until its layer boxes can be
  // moved.
  void open_editor() const {
    click(element(".editor-button"));
    ASSERT_NO_FATAL_FAILURE(wait_for_editor());
  }

  void wait_for_editor() const {
    ASSERT_TRUE(wait_for_page(R"(
      const dialog = document.querySelector('.editor-dialog');
      const box = dialog.querySelector('.layer-box');
      return dialog.open && !!box && !box.disabled && !!box.querySelector('img')?.complete;)"))
        << text_of(".editor-dialog");
  }

  static inline Desktop* desktop_ = nullptr;
  static inline fs::path* photo_ = nullptr;
  static inline fs::path* wallpaper_ = nullptr;

  fs::path folder_;
  fs::path program_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<Session> session_;
  // The answers given before `hold_next_dialog`.
  std::string held_answers_;
  int held_store_ = -1;
};

// ---- The tests -------------------------------------------------------------------------

TEST_F(ProgramTest, OpensAPhotoWithItsShootingInformationAndShowsItsPreview) {
  EXPECT_EQ(text_of(".status-text"), "● 选择一张照片开始");
  EXPECT_EQ(text_of(".photo-empty"), "未选择照片");
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());

  const std::vector<json> dialogs = log_lines("dialogs.log");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["dialog"], "open");

  const std::vector<json> opens = requests("open_photo");
  ASSERT_EQ(opens.size(), 1u);
  const auto opened = answer_to(opens[0]);
  ASSERT_TRUE(opened.has_value());
  const json expected_footer = {{"title", ""},
                                {"camera", "ILCE-7M4"},
                                {"lens", "FE 35mm F1.8"},
                                {"exposure", "35 mm   f/1.8   1/250 s   ISO 200"},
                                {"date", "2024:05:18 09:30:00"},
                                {"signature", ""}};
  EXPECT_EQ((*opened)["value"]["name"], "IMG_2041.jpg");
  EXPECT_EQ((*opened)["value"]["footer"], expected_footer);
  EXPECT_TRUE((*opened)["value"]["warning"].is_null()) << opened->dump();

  // The footer texts went into the render, and the preview drew them.
  const std::vector<json> renders = requests("render_preview");
  ASSERT_FALSE(renders.empty());
  EXPECT_EQ(renders.back()["args"]["footer"], expected_footer);
  EXPECT_EQ(renders.back()["args"]["generation"], (*opened)["value"]["generation"]);
  const json record = shown_record();
  ASSERT_TRUE(record.is_object());
  std::vector<std::string> layer_fields;
  for (const json& layer : record["layers"]) layer_fields.push_back(layer["field"].get<std::string>());
  EXPECT_EQ(layer_fields, (std::vector<std::string>{"camera", "lens", "exposure", "date"}));

  // What the main window shows of it.
  EXPECT_EQ(text_of(".photo-name"), "IMG_2041.jpg");
  EXPECT_EQ(text_of(".finished-size"),
            std::to_string(record["width"].get<int>()) + " × " + std::to_string(record["height"].get<int>()) + " px");
  EXPECT_EQ(text_of(".workspace-caption span"), record["colorNotice"].get<std::string>());
  EXPECT_EQ(script("return !!document.querySelector('.thumbnail svg[aria-label=\"当前照片缩略图\"] image');"), true);
  EXPECT_EQ(script("return document.querySelector('.message-bars').textContent.trim();"), "");
  EXPECT_TRUE(enabled(button("导出照片")));
  EXPECT_TRUE(enabled(element(".editor-button")));
  screenshot("main-window");
}

TEST_F(ProgramTest, ChangingTheBarHeightRendersOnceAfterTheKeyIsReleased) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  const json before = shown_record();
  const json shown_url = script("return document.querySelector('img.canvas-image').src;");
  const std::size_t renders_before = requests("render_preview").size();

  const std::string slider = element(".settings-panel input[type=range]");
  type(slider, key_arrow_right);
  ASSERT_TRUE(wait_until([&] { return requests("render_preview").size() > renders_before; }));
  ASSERT_TRUE(wait_for_preview());
  EXPECT_EQ(text_of(".settings-panel .range-caption b"), "13%");

  // One key press and release: one render, of the new height.
  const std::vector<json> renders = requests("render_preview");
  ASSERT_EQ(renders.size(), renders_before + 1);
  EXPECT_EQ(renders.back()["args"]["barPercent"], 13);
  const json after = shown_record();
  ASSERT_TRUE(after.is_object());
  EXPECT_GT(after["revision"], before["revision"]);
  EXPECT_NE(after["backgroundId"], before["backgroundId"]);
  EXPECT_GT(after["height"], before["height"]) << "a higher bar makes a taller image";
  EXPECT_EQ(after["width"], before["width"]);
  EXPECT_NE(script("return document.querySelector('img.canvas-image').src;"), shown_url);
  EXPECT_EQ(text_of(".finished-size"),
            std::to_string(after["width"].get<int>()) + " × " + std::to_string(after["height"].get<int>()) + " px");
}

// The slider of the settings panel whose caption starts with `caption`.
constexpr const char* slider_by_caption = R"(
  const field = [...document.querySelectorAll('.settings-panel label.field')]
    .find((f) => f.querySelector('.range-caption')?.textContent.trim().startsWith(arguments[0]));
  return field?.querySelector('input[type=range]') ?? null;)";

// The value a slider's caption shows.
constexpr const char* caption_value = "return arguments[0].closest('label.field').querySelector('.range-caption b').textContent;";

TEST_F(ProgramTest, DraggingASliderWithTheMouseFollowsThePointerAndRendersOnceAfterTheRelease) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  struct Case {
    std::string style;
    std::string caption;
    json::json_pointer argument;  // where the render request carries the value
  };
  const Case cases[] = {
      {"bar", "底栏高度", json::json_pointer("/barPercent")},
      {"frame", "照片圆角", json::json_pointer("/frameOptions/cornerPercent")},
      {"blur", "背景边距", json::json_pointer("/frameOptions/blurMarginPercent")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    if (script("return document.querySelector('.settings-panel select').value;") != c.style) {
      choose(".settings-panel select", c.style);
      ASSERT_TRUE(wait_until([&] { return requests("render_preview").back()["args"]["frameStyle"] == c.style; }));
      ASSERT_TRUE(wait_for_preview());
    }
    const json slider_found = script(slider_by_caption, json::array({c.caption}));
    ASSERT_TRUE(slider_found.is_object()) << c.caption;
    const std::string slider = slider_found[veltrano::e2e::element_key].get<std::string>();
    // The number the caption shows ("27%" shows 27), and the input's own value.
    const auto shown_value = [&] {
      const json text = script(caption_value, json::array({slider_found}));
      return text.is_string() ? std::stoi(text.get<std::string>()) : -1;
    };
    const auto slider_value = [&] {
      return std::stoi(session_->command("GET", "/element/" + slider + "/property/value").get<std::string>());
    };
    const json before = shown_record();
    const json image_before = script("return document.querySelector('img.canvas-image').src;");
    const int value_before = shown_value();
    const std::size_t renders = requests("render_preview").size();
    const std::size_t cancels = requests("cancel_preview").size();

    mouse(press_at(thumb_of(slider)));
    EXPECT_EQ(shown_value(), value_before) << "a press on the thumb keeps the value";
    mouse(moves(3, 12));
    // The value follows the pointer while the button is held...
    EXPECT_TRUE(wait_until([&] { return shown_value() != value_before; })) << "the thumb did not follow the pointer";
    const int value_during = shown_value();
    EXPECT_EQ(value_during, slider_value());
    // ...and nothing renders until the release, although the pause after a
    // change has long passed; the press cancelled the work in flight.
    let_page_pause(400ms);
    EXPECT_EQ(requests("render_preview").size(), renders);
    EXPECT_GT(requests("cancel_preview").size(), cancels);
    EXPECT_EQ(text_of(".stage-badge"), "设置已更改，等待预览");

    mouse(released(moves(3, 12)));
    release_inputs();
    ASSERT_TRUE(wait_until([&] { return requests("render_preview").size() > renders; }));
    ASSERT_TRUE(wait_for_preview());
    const int released_at = slider_value();
    EXPECT_EQ(shown_value(), released_at);
    EXPECT_GT(released_at, value_during) << "the second half of the drag moved it further";

    // One render after the release, of the value where the thumb was let go.
    const std::vector<json> after_release = requests("render_preview");
    ASSERT_EQ(after_release.size(), renders + 1);
    EXPECT_EQ(after_release.back()["args"][c.argument], released_at);
    const json after = shown_record();
    ASSERT_TRUE(after.is_object());
    EXPECT_GT(after["revision"], before["revision"]);
    EXPECT_NE(after["backgroundId"], before["backgroundId"]);
    EXPECT_NE(script("return document.querySelector('img.canvas-image').src;"), image_before);
  }
}

TEST_F(ProgramTest, AMarginOverFiftyRollsBackToTheLastGoodSettings) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  choose(".settings-panel select", "frame");
  ASSERT_TRUE(wait_for_page("return document.querySelectorAll('.margin-row input').length === 3;"));
  ASSERT_TRUE(wait_for_preview());
  EXPECT_EQ(requests("render_preview").back()["args"]["frameStyle"], "frame");
  const json good = shown_record();
  const std::size_t renders_before = requests("render_preview").size();

  const std::string top = element(".margin-row input");
  type_over(top, {"5", "1"});
  ASSERT_TRUE(wait_for_page("return !!document.querySelector('.message.error');"));
  EXPECT_EQ(text_of(".message.error"), "未应用本次修改：参数超出范围，请检查边距、模糊、圆角和阴影设置。已恢复上次可用设置。");
  EXPECT_EQ(script("return document.querySelector('.margin-row input').value;"), "6");
  EXPECT_EQ(text_of(".status-text"), ready_status);
  EXPECT_TRUE(enabled(button("导出照片")));
  // The page refused the value itself: nothing with it reached the backend.
  for (const json& render : requests("render_preview")) EXPECT_NE(render["args"]["frameOptions"]["topPercent"], 51);
  EXPECT_EQ(requests("render_preview").size(), renders_before);
  EXPECT_EQ(shown_record(), good);
}

TEST_F(ProgramTest, AClearedJpegQualityDisablesExportUntilPngIsChosen) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  const std::size_t renders_before = requests("render_preview").size();
  const std::string quality = element(".export-row input[type=number]");
  type_over(quality, {key_backspace});

  ASSERT_TRUE(wait_for_page("return !!document.querySelector('.export-block .inline-error');"));
  EXPECT_EQ(text_of(".export-block .inline-error"), "JPEG 质量请输入 1–100 的整数");
  EXPECT_EQ(text_of(".status-text"), "● 请检查 JPEG 质量");
  EXPECT_FALSE(enabled(button("导出照片")));
  EXPECT_EQ(script("return document.querySelector('.export-row input').getAttribute('aria-invalid');"), "true");
  let_page_pause(600ms);
  EXPECT_EQ(requests("render_preview").size(), renders_before) << "no render while the quality is invalid";

  choose(".export-row select", "png");
  ASSERT_TRUE(wait_for_preview());
  EXPECT_EQ(text_of(".png-note"), "透明区域填充白色");
  EXPECT_EQ(script("return !!document.querySelector('.export-block .inline-error');"), false);
  ASSERT_EQ(requests("render_preview").size(), renders_before + 1);
  EXPECT_EQ(requests("render_preview").back()["args"]["jpegQuality"], 95);
  EXPECT_TRUE(enabled(button("导出照片")));
}

TEST_F(ProgramTest, ExportWritesANewFileEachTimeAtThePreviewsSize) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  const json record = shown_record();
  const ImageSize finished{record["width"].get<int>(), record["height"].get<int>()};
  const fs::path exports = folder_ / "exports";
  fs::create_directories(exports);

  const auto export_as = [&](const std::string& chosen, bool by_shortcut = false) {
    answer_dialog("path:" + (exports / chosen).string());
    const std::size_t before = requests("export_current").size();
    if (by_shortcut) {
      press_keys(with_control("s"));
    } else {
      click(button("导出照片"));
    }
    EXPECT_TRUE(wait_until([&] { return requests("export_current").size() > before; }));
    EXPECT_TRUE(wait_for_page("return !!document.querySelector('.message.success');")) << text_of(".message-bars");
    const std::string shown = text_of(".message.success");
    EXPECT_TRUE(wait_for_page("return !document.querySelector('.export-block').disabled;"));
    return shown;
  };

  EXPECT_EQ(export_as("final.jpg"), "已保存：" + (exports / "final.jpg").string());
  EXPECT_EQ(decode_jpeg(exports / "final.jpg"), finished);
  EXPECT_EQ(export_as("final.jpg"), "已保存：" + (exports / "final (1).jpg").string());
  EXPECT_EQ(decode_jpeg(exports / "final (1).jpg"), finished);
  EXPECT_EQ(decode_jpeg(exports / "final.jpg"), finished) << "the first file stays";

  const std::vector<json> dialogs = log_lines("dialogs.log");
  ASSERT_EQ(dialogs.size(), 3u);
  const json expected_save = {{"dialog", "save"},
                              {"defaultName", "IMG_2041_watermark.jpg"},
                              {"filters", {{{"name", "JPG"}, {"extensions", {"jpg"}}}}},
                              {"startFolder", photo_->parent_path().string()}};
  EXPECT_EQ(dialogs[1], expected_save);
  EXPECT_EQ(requests("export_current").back()["args"], (json{{"revision", record["revision"]}, {"format", "jpg"}}));

  // PNG with the quality at 95 renders nothing new; the name typed with
  // another extension gets the format's own. Ctrl+S exports as the button does.
  const std::size_t renders = requests("render_preview").size();
  choose(".export-row select", "png");
  EXPECT_EQ(export_as("final.jpg", true), "已保存：" + (exports / "final.png").string());
  EXPECT_EQ(decode_png(exports / "final.png"), finished);
  EXPECT_EQ(log_lines("dialogs.log").back()["defaultName"], "IMG_2041_watermark.png");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(exports)) ++files;
  EXPECT_EQ(files, 3u) << "no temporary file is left";
  EXPECT_EQ(requests("render_preview").size(), renders);
}

TEST_F(ProgramTest, AboutShowsItsNoticeAndOpensTheLicencesAndTheWebSite) {
  click(button("关于"));
  ASSERT_TRUE(wait_for_page("return document.querySelector('.about-dialog').open;"));
  EXPECT_EQ(text_of(".about-dialog .dialog-subtitle"), "版本 0.1.0");
  // The whole notice shows: its box is as tall as the text, or scrolls when
  // the window is too low for it.
  const json notice = script(R"(
    const content = document.querySelector('.about-content');
    const text = document.querySelector('.about-notice');
    return { shown: content.clientHeight >= Math.min(text.offsetHeight, 300), text: text.textContent };)");
  EXPECT_EQ(notice["shown"], true);
  EXPECT_NE(notice["text"].get<std::string>().find("licenses 和 tools/exiftool"), std::string::npos) << notice.dump();

  const std::string website = session_->find_by_text(".about-links button", text_of(".about-links button"));
  click(button("第三方许可", ".about-dialog"));
  click(website);
  const auto opened = [&] { return std::ranges::count(read_text(folder_ / "opened.log"), '\n'); };
  ASSERT_TRUE(wait_until([&] { return opened() == 2; })) << read_text(folder_ / "opened.log");
  EXPECT_EQ(read_text(folder_ / "opened.log"),
            "file://" + (folder_ / "licenses").string() + "\nhttps://" + text_of(".about-links button") + "\n");
  EXPECT_EQ(script("return !!document.querySelector('.about-dialog .inline-error');"), false);
  click(button("关闭", ".about-dialog"));
  EXPECT_EQ(script("return document.querySelector('.about-dialog').open;"), false);
}

TEST_F(ProgramTest, StylesAreSavedRenamedCopiedAndAppliedInTheProgramsDataFolder) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  const fs::path styles_file = folder_ / "data" / "styles.json";
  EXPECT_FALSE(fs::exists(styles_file));
  const auto stored = [&] { return json::parse(read_text(styles_file), nullptr, false); };
  const auto stored_names = [&] {
    std::vector<std::string> names;
    const json library = stored();
    if (library.is_object())
      for (const json& style : library["styles"]) names.push_back(style["name"].get<std::string>());
    return names;
  };
  const auto wait_for_notice = [&](const std::string& text) {
    return wait_for_page("return document.querySelector('.styles-notice')?.textContent.trim() === arguments[0];",
                         json::array({text}));
  };
  const std::string name_field = ".styles-manage input[type=text]";

  click(element(".styles-manage summary"));
  type(element(name_field), "旅行署名");
  click(button("保存为新样式"));
  ASSERT_TRUE(wait_for_notice("已保存「旅行署名」")) << text_of(".styles-section");
  EXPECT_EQ(stored()["version"], 7);
  EXPECT_EQ(stored_names(), std::vector<std::string>{"旅行署名"});
  EXPECT_EQ(stored()["styles"][0]["settings"]["barPercent"], 12);
  EXPECT_EQ(stored()["styles"][0]["settings"]["format"], "jpg");
  EXPECT_TRUE(fs::exists(folder_ / "data" / "styles.lock"));
  EXPECT_EQ(script("return document.querySelector('.styles-picker select').value;"), "旅行署名");
  EXPECT_EQ(script("return !!document.querySelector('.styles-differs');"), false);

  replace_text(element(name_field), "山野");
  click(button("重命名"));
  ASSERT_TRUE(wait_for_notice("已保存「山野」"));
  EXPECT_EQ(stored_names(), std::vector<std::string>{"山野"});

  replace_text(element(name_field), "山野 副本");
  click(button("复制"));
  ASSERT_TRUE(wait_for_notice("已保存「山野 副本」"));
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"山野", "山野 副本"}));
  EXPECT_EQ(stored()["styles"][1]["settings"], stored()["styles"][0]["settings"]);

  // A changed setting differs from the selected style until it is applied.
  type(element(".settings-panel input[type=range]"), key_arrow_right + key_arrow_right);
  ASSERT_TRUE(wait_for_page("return document.querySelector('.range-caption b').textContent === '14%';"));
  ASSERT_TRUE(wait_for_preview());
  EXPECT_EQ(text_of(".styles-differs"), "与所选样式不同");
  choose(".styles-picker select", "山野");
  click(button("应用样式"));
  ASSERT_TRUE(wait_for_page("return document.querySelector('.range-caption b').textContent === '12%';"));
  ASSERT_TRUE(wait_for_preview());
  EXPECT_EQ(requests("render_preview").back()["args"]["barPercent"], 12);
  EXPECT_EQ(script("return !!document.querySelector('.styles-differs');"), false);

  // The list comes back from the file after a restart.
  ASSERT_NO_FATAL_FAILURE(restart_program());
  ASSERT_TRUE(wait_for_page("return document.querySelectorAll('.styles-picker option').length === 3;"));
  EXPECT_EQ(script("return [...document.querySelectorAll('.styles-picker option')].map((o) => o.textContent);"),
            (json{"选择个人样式", "山野", "山野 副本"}));
}

TEST_F(ProgramTest, DraggingALayerInTheTextAndLogoDialogMovesItInTheNextRender) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  click(element(".editor-button"));
  ASSERT_TRUE(wait_for_page("return document.querySelector('.editor-dialog').open;"));
  EXPECT_EQ(text_of(".editor-dialog .dialog-header h2"), "文字/Logo设置");
  EXPECT_EQ(script("return document.querySelector('.editor-dialog input[type=text]:not([id])').value;"), "");
  EXPECT_EQ(script(R"(return [...document.querySelectorAll('.editor-options label.field')]
                        .find((l) => l.textContent.trim().startsWith('相机')).querySelector('input').value;)"),
            "ILCE-7M4");

  const std::size_t renders_before = requests("render_preview").size();
  choose(".editor-section select", "xiaomi");
  ASSERT_TRUE(wait_until([&] { return requests("render_preview").size() > renders_before; }));
  const std::string apply = button("确定", ".editor-dialog");
  ASSERT_TRUE(wait_for_page(R"(
    const box = document.querySelector('.layer-box[aria-label="移动Logo"]');
    return !!box && !box.disabled && !!box.querySelector('img')?.complete;)"))
      << text_of(".editor-placement");
  ASSERT_TRUE(wait_until([&] { return enabled(apply); }));
  EXPECT_EQ(script("return document.querySelector('.grid-controls select').value;"), "logo");

  // Where the dialog's render put the logo, and how the grid maps it.
  const json editor_render = requests("render_preview").back();
  EXPECT_EQ(editor_render["args"]["textOptions"]["logo"]["brand"], "xiaomi");
  const auto editor_record = answer_to(editor_render);
  ASSERT_TRUE(editor_record && editor_record->contains("value")) << editor_render.dump();
  const json& content = (*editor_record)["value"]["geometry"]["content"];
  json logo;
  for (const json& layer : (*editor_record)["value"]["layers"])
    if (layer["field"] == "logo") logo = layer;
  ASSERT_TRUE(logo.is_object());
  const double viewport_width = script("return document.querySelector('.grid-viewport').clientWidth;").get<double>();
  const double cx = content["x"].get<double>(), cy = content["y"].get<double>();
  const double cw = content["width"].get<double>(), ch = content["height"].get<double>();
  const double lw = logo["width"].get<double>(), lh = logo["height"].get<double>();
  const double scale = std::max(1.0, viewport_width - 42) / cw;
  const double cell = ch / 8;
  screenshot("text-and-logo-dialog");

  const int dx = 200, dy = 8;
  const auto snapped = [&](double corner, double delta, double origin, double room) {
    const double raw = corner + delta / scale;
    const double snap = origin + std::floor((raw - origin) / cell + 0.5) * cell;
    return std::floor(std::clamp(snap, origin, origin + room) + 0.5);
  };
  const double x = snapped(logo["x"].get<double>(), dx, cx, cw - lw);
  const double y = snapped(logo["y"].get<double>(), dy, cy, ch - lh);
  ASSERT_NE(x, logo["x"].get<double>()) << "the drag moves the logo";

  const std::string box = element(".layer-box[aria-label=\"移动Logo\"]");
  const json outcome = session_->perform_actions(json::array({{
      {"type", "pointer"},
      {"id", "mouse"},
      {"parameters", {{"pointerType", "mouse"}}},
      {"actions",
       {{{"type", "pointerMove"}, {"origin", {{veltrano::e2e::element_key, box}}}, {"x", 0}, {"y", 0}, {"duration", 0}},
        {{"type", "pointerDown"}, {"button", 0}},
        {{"type", "pointerMove"}, {"origin", "pointer"}, {"x", dx / 2}, {"y", dy / 2}, {"duration", 50}},
        {{"type", "pointerMove"}, {"origin", "pointer"}, {"x", dx - dx / 2}, {"y", dy - dy / 2}, {"duration", 50}},
        {{"type", "pointerUp"}, {"button", 0}}}},
  }}));
  ASSERT_TRUE(outcome.is_null()) << outcome.dump();
  release_inputs();

  const std::size_t renders_at_apply = requests("render_preview").size();
  EXPECT_EQ(renders_at_apply, renders_before + 1) << "moving a layer renders nothing";
  ASSERT_TRUE(enabled(apply));
  click(apply);
  ASSERT_TRUE(wait_for_page("return !document.querySelector('.editor-dialog').open;"));
  ASSERT_TRUE(wait_until([&] { return requests("render_preview").size() > renders_at_apply; }));
  ASSERT_TRUE(wait_for_preview());

  const json render = requests("render_preview").back();
  const json& position = render["args"]["positions"]["logo"];
  ASSERT_TRUE(position.is_object()) << render["args"].dump();
  EXPECT_NEAR(position["x"].get<double>(), (x - cx) / std::max(1.0, cw - lw), 1e-9);
  EXPECT_NEAR(position["y"].get<double>(), (y - cy) / std::max(1.0, ch - lh), 1e-9);
  EXPECT_EQ(render["args"]["textOptions"]["logo"]["brand"], "xiaomi");
  const json shown = shown_record();
  ASSERT_TRUE(shown.is_object());
  json placed;
  for (const json& layer : shown["layers"])
    if (layer["field"] == "logo") placed = layer;
  ASSERT_TRUE(placed.is_object());
  EXPECT_EQ(placed["x"].get<double>(), x);
  EXPECT_EQ(placed["y"].get<double>(), y);
}

TEST_F(ProgramTest, TheTextAndLogoDialogsGridSlidersFollowTheMouse) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  ASSERT_NO_FATAL_FAILURE(open_editor());
  const std::size_t renders = requests("render_preview").size();
  const auto grid = [&] {
    return script(R"(
      const grid = document.querySelector('.snap-grid');
      return { width: parseFloat(grid.style.width), lines: grid.querySelector('.grid-lines').style.backgroundSize,
               viewport: document.querySelector('.grid-viewport').clientWidth };)");
  };
  const auto control = [&](const std::string& caption) {
    const json found = script(R"(
      return [...document.querySelectorAll('.editor-dialog .grid-control')]
        .find((c) => c.firstElementChild.textContent.trim() === arguments[0])?.querySelector('input') ?? null;)",
                              json::array({caption}));
    return found.is_object() ? found[veltrano::e2e::element_key].get<std::string>() : std::string();
  };
  const auto shown_value = [&](const std::string& caption) {
    return script(R"(
      return [...document.querySelectorAll('.editor-dialog .grid-control')]
        .find((c) => c.firstElementChild.textContent.trim() === arguments[0]).querySelector('.grid-value').textContent;)",
                  json::array({caption}));
  };
  // Drags the thumb right and answers the value shown in the middle of the
  // drag and after the release.
  const auto drag = [&](const std::string& caption) {
    const std::string slider = control(caption);
    EXPECT_FALSE(slider.empty()) << caption;
    const json before = shown_value(caption);
    mouse(moves(3, 8, 0, press_at(thumb_of(slider))));
    EXPECT_TRUE(wait_until([&] { return shown_value(caption) != before; })) << caption << " did not follow the pointer";
    const json during = shown_value(caption);
    mouse(released(moves(3, 8)));
    release_inputs();
    return std::pair{during, shown_value(caption)};
  };

  const json grid_before = grid();
  EXPECT_EQ(shown_value("方格密度"), "8 行");
  const auto [density_during, density_after] = drag("方格密度");
  EXPECT_NE(density_after, density_during) << "the density followed the whole drag";
  const int rows = std::stoi(density_after.get<std::string>());
  EXPECT_GT(rows, 8);
  EXPECT_NE(grid()["lines"], grid_before["lines"]) << "the grid lines follow the density";

  EXPECT_EQ(shown_value("放大"), "100%");
  const auto [zoom_during, zoom_after] = drag("放大");
  EXPECT_NE(zoom_after, zoom_during);
  const double zoom = std::stoi(zoom_after.get<std::string>()) / 100.0;
  EXPECT_GT(zoom, 1);
  // At zoom 1 the grid with its border fills the viewport's inner width (the
  // viewport's client width narrows once it scrolls).
  const json zoomed = grid();
  EXPECT_NEAR(grid_before["width"].get<double>(), grid_before["viewport"].get<double>() - 42, 1);
  EXPECT_NEAR(zoomed["width"].get<double>(), (zoomed["viewport"].get<double>() - 42) * zoom, 1) << "the grid grows with the zoom";

  // The grid is the dialog's own view: nothing renders.
  let_page_pause(400ms);
  EXPECT_EQ(requests("render_preview").size(), renders);
  screenshot("text-and-logo-dialog-zoomed");
}

TEST_F(ProgramTest, EscapeDuringALayerDragPutsTheLayerBackAndASecondEscapeClosesTheDialog) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  const json positions_before = requests("render_preview").back()["args"]["positions"];
  ASSERT_NO_FATAL_FAILURE(open_editor());
  const std::string box = element(".layer-box");
  const auto box_place = [&] {
    return script(R"(
      const box = document.querySelector('.layer-box');
      return { left: box.style.left, top: box.style.top, dragging: box.classList.contains('dragging') };)");
  };
  const json resting = box_place();
  ASSERT_EQ(resting["dragging"], false);

  mouse(moves(4, 40, 0, press_at(script(R"(
    const box = arguments[0].getBoundingClientRect();
    return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };)",
                                       json::array({json{{veltrano::e2e::element_key, box}}})))));
  const json dragged = box_place();
  ASSERT_EQ(dragged["dragging"], true) << dragged.dump();
  ASSERT_NE(dragged["left"], resting["left"]) << "the box follows the pointer";

  // Escape with the button still held ends the drag where it began.
  keys_while_held(key_strokes({key_escape}));
  EXPECT_EQ(box_place(), resting);
  EXPECT_EQ(script("return document.querySelector('.editor-dialog').open;"), true);
  mouse(released(moves(2, 20)));
  release_inputs();
  EXPECT_EQ(box_place(), resting) << "the release after the Escape moves nothing";
  EXPECT_TRUE(enabled(button("确定", ".editor-dialog")));

  const std::size_t renders = requests("render_preview").size();
  press_keys(key_strokes({key_escape}));
  ASSERT_TRUE(wait_for_page("return !document.querySelector('.editor-dialog').open;"));
  // Closed without applying: the main window renders nothing, and the next
  // render carries the positions it had.
  let_page_pause(400ms);
  EXPECT_EQ(requests("render_preview").size(), renders);
  EXPECT_EQ(text_of(".status-text"), ready_status);
  type(element(".settings-panel input[type=range]"), key_arrow_right);
  ASSERT_TRUE(wait_until([&] { return requests("render_preview").size() > renders; }));
  EXPECT_EQ(requests("render_preview").back()["args"]["positions"], positions_before);
}

TEST_F(ProgramTest, AFailedFirstPreviewOffersARetryThatRendersAgain) {
  // A photo whose copy has not finished: its shooting information is there,
  // its image data stops short.
  const fs::path photo = folder_ / "copying" / "IMG_2041.jpg";
  fs::create_directories(photo.parent_path());
  {
    const std::string whole = read_text(*photo_);
    std::ofstream(photo, std::ios::binary) << whole.substr(0, whole.size() / 2);
  }
  answer_dialog("path:" + photo.string());
  click(element(".top-actions > button.primary"));
  ASSERT_TRUE(wait_for_page("return !!document.querySelector('.message.error');")) << text_of(".status-text");
  const std::vector<json> renders = requests("render_preview");
  ASSERT_EQ(renders.size(), 1u);
  const auto failure = answer_to(renders[0]);
  ASSERT_TRUE(failure && failure->contains("error")) << renders[0].dump();
  const std::string message = (*failure)["error"].get<std::string>();
  EXPECT_EQ(text_of(".message.error"), message + " 重新预览");
  EXPECT_EQ(text_of(".empty-state h3"), "无法显示预览");
  EXPECT_EQ(text_of(".status-text"), "● 操作未完成");
  EXPECT_FALSE(enabled(button("导出照片")));
  EXPECT_FALSE(enabled(element(".editor-button")));
  screenshot("first-preview-failed");

  // The copy completes; "重新预览" renders again and shows the photo.
  fs::copy_file(*photo_, photo, fs::copy_options::overwrite_existing);
  click(button("重新预览", ".message-bars"));
  ASSERT_TRUE(wait_for_preview()) << text_of(".message-bars");
  EXPECT_EQ(requests("render_preview").size(), 2u);
  EXPECT_EQ(requests("open_photo").size(), 1u) << "the photo was not opened again";
  EXPECT_EQ(script("return document.querySelector('.message-bars').textContent.trim();"), "");
  EXPECT_TRUE(enabled(button("导出照片")));
}

TEST_F(ProgramTest, AFailedExportStaysDisabledUntilARetryRendersAgain) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  // The folder chosen in the dialog is gone by the time the file is written
  // (a card pulled out, a folder removed meanwhile).
  answer_dialog("path:" + (folder_ / "gone" / "final.jpg").string());
  click(button("导出照片"));
  ASSERT_TRUE(wait_for_page("return !!document.querySelector('.message.error');")) << text_of(".message-bars");
  const auto failure = answer_to(requests("export_current").back());
  ASSERT_TRUE(failure && failure->contains("error")) << requests("export_current").back().dump();
  EXPECT_EQ(text_of(".message.error"), (*failure)["error"].get<std::string>() + " 重新预览");
  EXPECT_FALSE(fs::exists(folder_ / "gone"));
  EXPECT_EQ(text_of(".status-text"), "● 操作未完成");
  EXPECT_FALSE(enabled(button("导出照片")));
  EXPECT_EQ(script("return !!document.querySelector('img.canvas-image');"), true) << "the preview stays";

  const std::size_t renders = requests("render_preview").size();
  click(button("重新预览", ".message-bars"));
  ASSERT_TRUE(wait_for_preview()) << text_of(".message-bars");
  EXPECT_EQ(requests("render_preview").size(), renders + 1);
  EXPECT_EQ(script("return document.querySelector('.message-bars').textContent.trim();"), "");

  const fs::path exports = folder_ / "exports";
  fs::create_directories(exports);
  answer_dialog("path:" + (exports / "final.jpg").string());
  click(button("导出照片"));
  ASSERT_TRUE(wait_for_page("return !!document.querySelector('.message.success');")) << text_of(".message-bars");
  EXPECT_EQ(text_of(".message.success"), "已保存：" + (exports / "final.jpg").string());
  EXPECT_TRUE(decode_jpeg(exports / "final.jpg").has_value());
}

TEST_F(ProgramTest, ASecondPhotoKeepsTheSignatureAndReplacesTheOtherTexts) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  ASSERT_NO_FATAL_FAILURE(open_editor());
  const auto footer_field = [&](const std::string& label) {
    const json found = script(R"(
      return [...document.querySelectorAll('.editor-options label.field')]
        .find((l) => l.querySelector('.field-caption').textContent.trim() === arguments[0])?.querySelector('input') ?? null;)",
                              json::array({label}));
    return found.is_object() ? found[veltrano::e2e::element_key].get<std::string>() : std::string();
  };
  type(footer_field("标题"), "晨光");
  type(footer_field("署名"), "李雷 摄");
  const std::string apply = button("确定", ".editor-dialog");
  click(apply);
  ASSERT_TRUE(wait_for_page("return !document.querySelector('.editor-dialog').open;"));
  ASSERT_TRUE(wait_until([&] { return requests("render_preview").back()["args"]["footer"]["signature"] == "李雷 摄"; }));
  ASSERT_TRUE(wait_for_preview());

  // A photo written by another program, without shooting information.
  const fs::path second = folder_ / "harbour.png";
  Process convert({"/usr/bin/convert", "-size", "900x600", "gradient:#3a6ea5-#f2d6a2", "-depth", "8", second.string()},
                  desktop_->environment(false),
                  folder_ / "convert.log");
  ASSERT_EQ(convert.wait(), 0) << read_text(folder_ / "convert.log");
  const std::size_t renders = requests("render_preview").size();
  answer_dialog("path:" + second.string());
  click(element(".top-actions > button.primary"));
  ASSERT_TRUE(wait_until([&] { return requests("open_photo").size() == 2 && answer_to(requests("open_photo")[1]); }));
  ASSERT_TRUE(wait_for_page("return document.querySelector('.photo-name')?.textContent.trim() === 'harbour.png';"));
  ASSERT_TRUE(wait_for_preview()) << text_of(".message-bars");

  const json opened = (*answer_to(requests("open_photo")[1]))["value"];
  const json render = requests("render_preview")[renders];
  EXPECT_EQ(render["args"]["generation"], opened["generation"]);
  const json expected_footer = {{"title", ""}, {"camera", ""}, {"lens", ""}, {"exposure", ""}, {"date", ""}, {"signature", "李雷 摄"}};
  EXPECT_EQ(render["args"]["footer"], expected_footer);
  const json shown = shown_record();
  ASSERT_TRUE(shown.is_object());
  std::vector<std::string> fields;
  for (const json& layer : shown["layers"]) fields.push_back(layer["field"].get<std::string>());
  EXPECT_EQ(fields, std::vector<std::string>{"signature"});
  EXPECT_EQ(text_of(".message.notice"), opened["warning"]) << "ExifTool's own warning about the file";
  ASSERT_NO_FATAL_FAILURE(open_editor());
  EXPECT_EQ(session_->command("GET", "/element/" + footer_field("署名") + "/property/value"), "李雷 摄");
  EXPECT_EQ(session_->command("GET", "/element/" + footer_field("标题") + "/property/value"), "");
}

// Whatever of the element `arguments[0]` a person cannot see or reach: a
// control outside the window, or cut by a box around it, even after it was
// scrolled into sight in the scrolling panels around it (and only in those:
// a box that clips without a scroll bar cannot be scrolled by hand); text
// wider than its box, running out of its parent or cut by a clipping box; a
// drop-down too narrow for one of its choices. A text whose whole is its
// tooltip may be shortened.
constexpr const char* layout_faults = R"js(
  const root = document.querySelector(arguments[0]);
  if (!root) return ['nothing matches ' + arguments[0]];
  const faults = [];
  const describe = (e) => {
    const classes = typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\s+/).join('.') : '';
    const text = (e.getAttribute('aria-label') || e.textContent || e.value || '').trim().replace(/\s+/g, ' ').slice(0, 30);
    return `${e.tagName.toLowerCase()}${classes} «${text}»`;
  };
  const rect = (r) => `[${Math.round(r.left)}, ${Math.round(r.top)}, ${Math.round(r.right)}, ${Math.round(r.bottom)}]`;
  // WebKit keeps boxes for the content of a closed details element.
  const shown = (e) =>
    e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' && !e.closest('details:not([open]) > :not(summary)');
  // The boxes that clip `e`: its ancestors up to its modal dialog, which
  // shows above everything else and is clipped by nothing.
  const clipping = (e) => {
    const boxes = [];
    for (let p = e.parentElement; p; p = p.parentElement) {
      const style = getComputedStyle(p);
      if (style.overflowX !== 'visible' || style.overflowY !== 'visible') boxes.push(p);
      if (p.tagName === 'DIALOG') break;
    }
    return boxes;
  };
  const scrollsByHand = (p) => /auto|scroll/.test(getComputedStyle(p).overflowY + getComputedStyle(p).overflowX);
  const within = (r, b) => r.left >= b.left - 1 && r.right <= b.right + 1 && r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
  const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };

  for (const e of root.querySelectorAll('button, input, select, textarea, summary, a[href]')) {
    if (!shown(e)) continue;
    const boxes = clipping(e);
    const scrolled = boxes.map((p) => [p, p.scrollTop, p.scrollLeft]);
    e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = e.getBoundingClientRect();
    for (const [p, top, left] of scrolled) {
      if (!scrollsByHand(p) && (p.scrollTop !== top || p.scrollLeft !== left))
        faults.push(`${describe(e)} only in sight when ${describe(p)}, which has no scroll bar, is scrolled`);
    }
    if (!within(r, view)) faults.push(`${describe(e)} at ${rect(r)} lies outside the window`);
    for (const p of boxes) {
      if (!within(r, p.getBoundingClientRect())) faults.push(`${describe(e)} at ${rect(r)} is cut by ${describe(p)}`);
    }
    for (const [p, top, left] of scrolled) {
      p.scrollTop = top;
      p.scrollLeft = left;
    }
  }

  // The dialogs scroll inside (the text and logo dialog its columns, the
  // About dialog its notice); scrolling as a whole would move their header
  // and buttons away.
  if (root.tagName === 'DIALOG' && root.scrollHeight > root.clientHeight + 1)
    faults.push(`${describe(root)} scrolls as a whole: ${root.scrollHeight} px in ${root.clientHeight} px`);

  const measure = document.createElement('canvas').getContext('2d');
  for (const e of root.querySelectorAll('*')) {
    if (!shown(e) || e.closest('svg') || e.parentElement.closest('select')) continue;
    const style = getComputedStyle(e);
    if (e.tagName === 'SELECT') {
      measure.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = e.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      for (const option of e.options) {
        const width = measure.measureText(option.textContent.trim()).width;
        if (width > room + 1) faults.push(`${describe(e)}: the choice «${option.textContent.trim()}» (${Math.ceil(width)} px) does not fit in ${room} px`);
      }
      continue;
    }
    const text = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    if (!text || e.tagName === 'TEXTAREA' || (e.title && e.title === e.textContent.trim())) continue;
    if (style.display !== 'inline' && !/auto|scroll/.test(style.overflowX)) {
      if (e.scrollWidth > e.clientWidth + 1) faults.push(`${describe(e)}: text ${e.scrollWidth} px wide in a box of ${e.clientWidth} px`);
      if (style.overflowY !== 'visible' && e.scrollHeight > e.clientHeight + 1)
        faults.push(`${describe(e)}: text ${e.scrollHeight} px high in a box of ${e.clientHeight} px`);
    }
    // Text running out of its parent sideways, or cut by a box that clips
    // without a scroll bar (one it has left wholly is hidden on purpose).
    const r = e.getBoundingClientRect();
    const parent = e.parentElement;
    const pr = parent.getBoundingClientRect();
    const parentStyle = getComputedStyle(parent);
    const parentClips = parentStyle.overflowX !== 'visible' || parentStyle.overflowY !== 'visible';
    if (!parentClips && (r.left < pr.left - 1 || r.right > pr.right + 1))
      faults.push(`${describe(e)} at ${rect(r)} runs out of ${describe(parent)} at ${rect(pr)}`);
    for (const p of clipping(e)) {
      if (scrollsByHand(p)) break;  // scrolled into sight there, it shows whole
      const b = p.getBoundingClientRect();
      const overlaps = r.left < b.right && r.right > b.left && r.top < b.bottom && r.bottom > b.top;
      if (overlaps && !within(r, b)) faults.push(`${describe(e)} at ${rect(r)} is cut by ${describe(p)} at ${rect(b)}`);
    }
  }
  return faults;)js";

TEST_F(ProgramTest, EveryControlCanBeReachedAndEveryTextReadAtBothWindowSizes) {
  struct Size {
    int width;
    int height;
  };
  const Size sizes[] = {{940, 640}, {1280, 850}};
  // Checks what `scope` shows at both sizes and leaves a screenshot of each.
  const auto check = [&](const std::string& scope, const std::string& name) {
    for (const Size& size : sizes) {
      const std::string label = name + "-" + std::to_string(size.width) + "x" + std::to_string(size.height);
      SCOPED_TRACE(label);
      ASSERT_NO_FATAL_FAILURE(resize_window(size.width, size.height));
      EXPECT_EQ(script(layout_faults, json::array({scope})), json::array());
      // The picture shows the panels from their start, as they open.
      script(R"(for (const e of document.querySelectorAll(arguments[0] + ' *'))
                  if (/auto|scroll/.test(getComputedStyle(e).overflowY)) e.scrollTop = 0;)",
             json::array({scope}));
      screenshot(label);
    }
  };
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());

  // The settings panel with every control of the frame style, the styles
  // panel's management open and its error line showing.
  ASSERT_NO_FATAL_FAILURE(show_every_settings_control());
  click(button("保存为新样式"));
  ASSERT_EQ(text_of(".styles-section .inline-error"), "请填写样式名称 重新加载样式");
  check(".app-shell", "settings-frame");
  choose(".settings-panel select", "blur");
  choose(".export-row select", "png");
  ASSERT_TRUE(wait_for_preview());
  check(".app-shell", "settings-blur");

  click(button("设置"));
  check("#app-settings-menu", "gear-menu");
  click(button("个性化"));
  ASSERT_TRUE(wait_for_page("return document.querySelector('.appearance-dialog').open;"));
  type(element(".appearance-dialog input[type=file]"), wallpaper_->string());
  ASSERT_TRUE(wait_for_page("return !!document.querySelector('.sample-picture');")) << text_of(".appearance-dialog");
  check(".appearance-dialog", "personalisation");
  click(button("取消", ".appearance-dialog"));

  click(button("关于"));
  ASSERT_TRUE(wait_for_page("return document.querySelector('.about-dialog').open;"));
  check(".about-dialog", "about");
  click(button("关闭", ".about-dialog"));

  // The text and logo dialog with every field it can show, then zoomed in;
  // the highest bar has room for all of its texts.
  type(element(".settings-panel input[max='50'][min='1']"), key_end);
  ASSERT_TRUE(wait_until([&] { return requests("render_preview").back()["args"]["barPercent"] == 50; }));
  ASSERT_TRUE(wait_for_preview());
  ASSERT_NO_FATAL_FAILURE(open_editor());
  choose(".editor-options select[aria-label=字号模式]", "custom");
  type_over(element(".editor-options input[type=number]"), {"1", "4"});
  choose(".editor-options select[aria-label=文字颜色模式]", "custom");
  choose(".editor-section select", "sony");
  click(element(".editor-section .check-row input"));
  click(button("添加自定义文字", ".editor-dialog"));
  ASSERT_TRUE(wait_for_page(R"(
    const box = document.querySelector('.layer-box[aria-label="移动Logo"]');
    return !!box && !box.disabled && !document.querySelector('.editor-status');)"))
      << text_of(".editor-placement");
  check(".editor-dialog", "text-and-logo");
  type(element(".editor-dialog .grid-control input[max='4']"), key_end);
  ASSERT_EQ(text_of(".editor-dialog .grid-control:last-child .grid-value"), "400%");
  check(".editor-dialog", "text-and-logo-400");
  click(button("取消", ".editor-dialog"));
}

TEST_F(ProgramTest, TheWorkspacePictureIsKeptInTheDataFolderAcrossARestart) {
  click(button("设置"));
  click(button("个性化"));
  ASSERT_TRUE(wait_for_page("return document.querySelector('.appearance-dialog').open;"));
  EXPECT_EQ(text_of(".sample-default"), "默认背景");

  type(element(".appearance-dialog input[type=file]"), wallpaper_->string());
  ASSERT_TRUE(wait_for_page("return !!document.querySelector('.sample-picture');"))
      << text_of(".appearance-dialog");
  type(element(".appearance-dialog input[type=range]"), key_home + [] {
    std::string keys;
    for (int i = 0; i < 60; ++i) keys += key_arrow_right;
    return keys;
  }());
  EXPECT_EQ(text_of(".appearance-dialog .accent-value"), "变暗 40%");
  EXPECT_EQ(script("return document.querySelector('.workspace .wallpaper-shade')?.style.opacity ?? null;"), "0.4");
  screenshot("personalisation-dialog");

  click(button("保存", ".appearance-dialog"));
  ASSERT_TRUE(wait_for_page("return !document.querySelector('.appearance-dialog').open;"))
      << text_of(".appearance-dialog");

  const std::string workspace = R"js(
    const picture = document.querySelector('.workspace .wallpaper');
    const shade = document.querySelector('.workspace .wallpaper-shade');
    if (!picture || !shade) return null;
    const url = /url\("?(blob:[^")]*)"?\)/.exec(picture.style.backgroundImage)?.[1];
    return { blob: !!url, shade: shade.style.background, opacity: shade.style.opacity };)js";
  const json shown = {{"blob", true}, {"shade", "rgb(0, 0, 0)"}, {"opacity", "0.4"}};
  EXPECT_EQ(script(workspace), shown);

  ASSERT_NO_FATAL_FAILURE(restart_program());
  ASSERT_TRUE(wait_for_page("return !!document.querySelector('.workspace .wallpaper');"));
  EXPECT_EQ(script(workspace), shown);
  // Stored reduced to 2560 pixels on its longer side, its transparent half
  // filled with light grey.
  const json stored = session_->async_script(R"js(
    const done = arguments[0];
    const url = /url\("?(blob:[^")]*)"?\)/.exec(document.querySelector('.workspace .wallpaper').style.backgroundImage)[1];
    const image = new Image();
    image.src = url;
    image.decode().then(() => {
      const canvas = document.createElement('canvas');
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const pixel = (x, y) => [...context.getImageData(x, y, 1, 1).data.slice(0, 3)];
      done({ width: image.naturalWidth, height: image.naturalHeight, clear: pixel(400, 640), opaque: pixel(2200, 640) });
    }, (e) => done(String(e)));)js");
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  EXPECT_EQ(stored["width"], 2560);
  EXPECT_EQ(stored["height"], 1280);
  const auto near = [](const json& pixel, std::array<int, 3> expected) {
    for (std::size_t c = 0; c < 3; ++c)
      if (std::abs(pixel[c].get<int>() - expected[c]) > 4) return false;
    return true;
  };
  EXPECT_TRUE(near(stored["clear"], {0xee, 0xf0, 0xf5})) << stored["clear"].dump();
  EXPECT_TRUE(near(stored["opaque"], {40 + 2578 * 150 / 3000, 70 + 750 * 100 / 1500, 160})) << stored["opaque"].dump();
  screenshot("main-window-with-picture");

  // The web view keeps the database beside the program, nowhere else.
  const auto holds_indexeddb = [](const fs::path& folder) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->path().filename().string().find("IndexedDB") != std::string::npos ||
          it->path().filename() == "indexeddb")
        return true;
    }
    return false;
  };
  EXPECT_TRUE(holds_indexeddb(folder_ / "data" / "webview"));
  EXPECT_FALSE(holds_indexeddb(desktop_->root() / "data"));
  EXPECT_FALSE(holds_indexeddb(desktop_->root() / "home"));
}

TEST_F(ProgramTest, AStylesFileThatCannotBeReadShowsItsErrorAndItsReloadInSightInTheSmallestWindow) {
  const fs::path styles_file = folder_ / "data" / "styles.json";
  std::ofstream(styles_file) << R"({"version": 7, "styles": [)";
  ASSERT_NO_FATAL_FAILURE(resize_window(940, 640));
  // The page loads again at this size, as it does when the program starts in
  // a window this small.
  const std::size_t lists = requests("list_styles").size();
  EXPECT_TRUE(session_->command("POST", "/refresh", json::object()).is_null());
  ASSERT_TRUE(wait_for_page("return !!document.querySelector('.styles-section .inline-error');"));
  ASSERT_EQ(requests("list_styles").size(), lists + 1);
  const auto refused = answer_to(requests("list_styles").back());
  ASSERT_TRUE(refused && refused->contains("error")) << requests("list_styles").back().dump();
  EXPECT_EQ(text_of(".styles-section .inline-error"), (*refused)["error"].get<std::string>() + " 重新加载样式");

  settle();
  // The error line and its button lie wholly inside the visible part of the
  // settings panel.
  const json in_sight = script(R"(
    const panel = document.querySelector('.settings-scroll');
    const top = panel.getBoundingClientRect().top + panel.clientTop;
    const bottom = top + panel.clientHeight;
    return [...document.querySelectorAll('.styles-section .inline-error, .styles-section .inline-error button')]
      .map((e) => e.getBoundingClientRect())
      .map((r) => r.top >= top && r.bottom <= bottom);)");
  EXPECT_EQ(in_sight, json::array({true, true}));
  screenshot("styles-file-unreadable");

  fs::remove(styles_file);
  click(button("重新加载样式", ".styles-section"));
  ASSERT_TRUE(wait_for_page("return !document.querySelector('.styles-section .inline-error');"));
  EXPECT_TRUE(enabled(element(".styles-picker select")));
}

TEST_F(ProgramTest, AboutOpensWithTheFocusOnItsCloseButton) {
  click(button("关于"));
  ASSERT_TRUE(wait_for_page("return document.querySelector('.about-dialog').open;"));
  ASSERT_EQ(script("return document.activeElement.closest('.about-dialog .dialog-actions')?.textContent.trim() ?? null;"), "关闭");
  screenshot("about-first-focus");
  // Enter closes the dialog and opens nothing.
  press_keys(key_strokes({key_enter}));
  ASSERT_TRUE(wait_for_page("return !document.querySelector('.about-dialog').open;"));
  EXPECT_TRUE(requests("open_about_resource").empty());
  EXPECT_EQ(read_text(folder_ / "opened.log"), "");
}

TEST_F(ProgramTest, AnArrowKeyTappedWhileTheMouseHoldsASliderRendersNothingUntilTheRelease) {
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  const json slider_found = script(slider_by_caption, json::array({"底栏高度"}));
  ASSERT_TRUE(slider_found.is_object());
  const std::string slider = slider_found[veltrano::e2e::element_key].get<std::string>();
  const auto shown_value = [&] { return script(caption_value, json::array({slider_found})); };
  const json value_before = shown_value();
  const std::size_t renders = requests("render_preview").size();

  mouse(press_at(thumb_of(slider)));
  ASSERT_EQ(script("return document.activeElement === arguments[0];", json::array({slider_found})), true)
      << "the press focuses the slider, which then takes the keys";
  keys_while_held(key_strokes({key_arrow_right}));
  mouse(moves(3, 12));
  EXPECT_TRUE(wait_until([&] { return shown_value() != value_before; })) << "the thumb did not follow the pointer";
  // The key's release left the hold to the mouse: nothing renders while the
  // button is held, although the pause after a change has long passed.
  let_page_pause(400ms);
  EXPECT_EQ(requests("render_preview").size(), renders);
  EXPECT_EQ(text_of(".stage-badge"), "设置已更改，等待预览");

  mouse(released(moves(2, 12)));
  release_inputs();
  ASSERT_TRUE(wait_until([&] { return requests("render_preview").size() > renders; }));
  ASSERT_TRUE(wait_for_preview());
  const int released_at = std::stoi(session_->command("GET", "/element/" + slider + "/property/value").get<std::string>());
  ASSERT_EQ(requests("render_preview").size(), renders + 1);
  EXPECT_EQ(requests("render_preview").back()["args"]["barPercent"], released_at);
  EXPECT_EQ(shown_value(), std::to_string(released_at) + "%");
}

// Where the focused control's focus ring lies (its box grown by the outline's
// width and offset) against the client box of the scrolling area
// `arguments[0]` around it; null when the focus is outside that area.
constexpr const char* focus_ring_place = R"js(
  const e = document.activeElement;
  const area = e.closest(arguments[0]);
  if (!area) return null;
  const style = getComputedStyle(e);
  const reach = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
  const r = e.getBoundingClientRect();
  const b = area.getBoundingClientRect();
  const left = b.left + area.clientLeft, top = b.top + area.clientTop;
  const ring = [r.left - reach, r.top - reach, r.right + reach, r.bottom + reach];
  const client = [left, top, left + area.clientWidth, top + area.clientHeight];
  const caption = e.closest('.field, .check-row')?.querySelector('.field-caption, span')?.textContent;
  return {
    control: (e.getAttribute('aria-label') || caption || e.textContent || e.tagName).trim().replace(/\s+/g, ' '),
    ring: e.matches(':focus-visible') && style.outlineStyle !== 'none',
    inside: ring[0] >= client[0] - 0.01 && ring[1] >= client[1] - 0.01 && ring[2] <= client[2] + 0.01 && ring[3] <= client[3] + 0.01,
    box: ring.map(Math.round),
    area: client.map(Math.round),
  };)js";

TEST_F(ProgramTest, FocusRingsShowWholeInTheScrollingPanelsOfTheSmallestWindow) {
  ASSERT_NO_FATAL_FAILURE(resize_window(940, 640));
  ASSERT_NO_FATAL_FAILURE(open_fixture_photo());
  // Every kind of control the panel has: selects, number fields, sliders, a
  // check box, buttons, the management block's summary and its text field.
  ASSERT_NO_FATAL_FAILURE(show_every_settings_control());

  // Tabs from the first control of `area` through all of it, each control
  // scrolled into sight by its focus; answers the controls checked. A
  // screenshot shows the ring of `shown`.
  const auto tab_through = [&](const std::string& area, const std::string& first, const std::string& shown) {
    script("for (const e of document.querySelectorAll(arguments[0])) e.scrollTop = 0; document.querySelector(arguments[1]).focus();",
           json::array({area, first}));
    std::vector<std::string> controls;
    for (json place; controls.size() < 60; press_keys(key_strokes({key_tab}))) {
      settle();
      place = script(focus_ring_place, json::array({area}));
      if (!place.is_object()) break;
      const std::string control = place["control"].get<std::string>();
      controls.push_back(control);
      EXPECT_EQ(place["ring"], true) << place.dump();
      EXPECT_EQ(place["inside"], true) << "the ring is cut: " << place.dump();
      if (control == shown) screenshot("focus-ring-" + area.substr(1));
    }
    return controls;
  };

  const std::vector<std::string> panel = tab_through(".settings-scroll", ".settings-panel select", "水印风格");
  ASSERT_FALSE(panel.empty());
  EXPECT_EQ(panel.front(), "水印风格") << "the top field";
  EXPECT_NE(std::ranges::find(panel, "样式名称"), panel.end());
  EXPECT_GE(panel.size(), 12u);

  ASSERT_NO_FATAL_FAILURE(open_editor());
  const std::vector<std::string> editor = tab_through(".editor-options", ".editor-options select", "署名");
  EXPECT_NE(std::ranges::find(editor, "署名"), editor.end()) << "the bottom field";
  EXPECT_GE(editor.size(), 10u);
}

// A keyboard user reaches a control with Tab and uses it with Enter; when
// the dialog it opened closes or the action it started ends (and the render
// that follows), the focus is back on it, with its ring, and the next Tab
// goes on from there. Each of these controls is disabled, or hidden in its
// menu, when its dialog closes or its action ends; one that the action took
// away has a control that stands in for it.
TEST_F(ProgramTest, FocusComesBackToTheControlThatOpenedADialogOrStartedAnAction) {
  const auto enter = [&] { press_keys(key_strokes({key_enter})); };
  const auto escape = [&] { press_keys(key_strokes({key_escape})); };
  const auto tab_and_enter = [&](const std::string& control) {
    return [=, this] {
      ASSERT_NO_FATAL_FAILURE(tab_to(control));
      enter();
    };
  };
  const fs::path exported = folder_ / "exports" / "keyboard.jpg";
  fs::create_directories(exported.parent_path());

  // The text and logo dialog, opened with Enter and closed by `close`;
  // "确定" renders the main preview again, the others do not.
  const auto through_editor = [&](std::function<void()> close, std::size_t renders) {
    return [=, this] {
      const std::size_t before = requests("render_preview").size();
      enter();
      ASSERT_NO_FATAL_FAILURE(wait_for_editor());
      ASSERT_NO_FATAL_FAILURE(close());
      ASSERT_TRUE(wait_for_page("return !document.querySelector('.editor-dialog').open;"));
      ASSERT_TRUE(wait_for_preview());
      EXPECT_EQ(requests("render_preview").size(), before + renders);
    };
  };
  // A file dialog opened with Enter and held open as while a person chooses,
  // answered after what the user does `meanwhile`; then the wait for `ended`.
  const auto through_file_dialog = [&](std::string answer, std::function<bool()> ended,
                                       std::function<void()> meanwhile = {}) {
    return [=, this] {
      ASSERT_NO_FATAL_FAILURE(hold_next_dialog());
      enter();
      ASSERT_NO_FATAL_FAILURE(answer_held_dialog(answer, meanwhile));
      ASSERT_TRUE(ended()) << text_of(".message-bars");
    };
  };
  const auto preview_shown = [&] { return wait_for_preview(); };
  // The personalisation dialog, opened from the gear menu with Enter, Tab
  // and Enter, and closed by `close`.
  const auto through_personalisation = [&](std::function<void()> close) {
    return [=, this] {
      // The entry can be used once the stored preferences are read.
      ASSERT_TRUE(wait_for_page("return !document.querySelector('#app-settings-menu button').disabled;"));
      enter();
      press_keys(key_strokes({key_tab}));
      ASSERT_EQ(focused_name(), "个性化");
      enter();
      ASSERT_TRUE(wait_for_page("return document.querySelector('.appearance-dialog').open;"));
      ASSERT_NO_FATAL_FAILURE(close());
      ASSERT_TRUE(wait_for_page("return !document.querySelector('.appearance-dialog').open;"));
    };
  };

  struct Case {
    std::string name;
    std::string control;
    // With the focus on the control: the keys, and the wait for the end.
    std::function<void()> use;
    std::string focused_after;
    json next_keys;
    std::string next;
  };
  const json tab = key_strokes({key_tab});
  const auto style_commands = [&] {
    return requests("save_style").size() + requests("rename_style").size() + requests("list_styles").size();
  };
  // A style command started with Enter, until the section shows its outcome
  // (`shown`, a page condition) with the picker enabled again. A change is
  // held in the store while the page draws two frames, at which the browser
  // takes the focus from a control that became disabled, as on a slow disk.
  const auto through_style_command = [&](std::string shown, json args, bool change) {
    return [=, this] {
      if (change) {
        ASSERT_NO_FATAL_FAILURE(hold_styles_store());
      }
      const std::size_t sent = style_commands();
      enter();
      ASSERT_TRUE(wait_until([&] { return style_commands() > sent; }));
      settle();
      if (change) release_styles_store();
      ASSERT_TRUE(wait_for_page(shown + " && !document.querySelector('.styles-picker select').disabled;", args))
          << text_of(".styles-section");
    };
  };
  const std::string notice_reads = "return document.querySelector('.styles-notice')?.textContent.trim() === arguments[0]";
  const std::string error_reads =
      "return document.querySelector('.styles-section .inline-error')?.textContent.trim() === arguments[0]";

  const std::vector<Case> cases = {
      // The empty workspace's button goes once a photo opens; the top bar's
      // button, which does the same, takes the focus in its place. While no
      // photo opens, the button stays and gets the focus back.
      {"first-open-cancelled", "选择 JPEG / PNG 照片",
       through_file_dialog("cancel",
                           [&] { return wait_for_page("return !document.querySelector('.empty-state button').disabled;"); }),
       "选择 JPEG / PNG 照片", tab, "水印风格"},
      {"first-open", "选择 JPEG / PNG 照片", through_file_dialog("path:" + photo_->string(), preview_shown),
       "选择照片 Ctrl O", tab, "水印风格"},
      {"open-photo", "选择照片 Ctrl O", through_file_dialog("path:" + photo_->string(), preview_shown), "选择照片 Ctrl O",
       tab, "水印风格"},
      // The user tabs on while the dialog is open, past the disabled panel
      // to the summary in it, which stays focusable: the focus stays there.
      {"open-photo-moved-on", "选择照片 Ctrl O",
       through_file_dialog("path:" + photo_->string(), preview_shown,
                           [&] {
                             press_keys(tab);
                             ASSERT_EQ(focused_name(), "管理样式");
                           }),
       "管理样式", tab, "导出格式"},
      {"editor-ok", "文字/Logo设置", through_editor(tab_and_enter("确定"), 1), "文字/Logo设置", tab, "已保存的样式"},
      {"editor-cancel", "文字/Logo设置", through_editor(tab_and_enter("取消"), 0), "文字/Logo设置", tab, "已保存的样式"},
      {"editor-escape", "文字/Logo设置", through_editor(escape, 0), "文字/Logo设置", tab, "已保存的样式"},
      {"personalisation-escape", "设置", through_personalisation(escape), "设置", tab, "关于"},
      {"personalisation-save", "设置", through_personalisation(tab_and_enter("保存")), "设置", tab, "关于"},
      // Nothing follows the export button; the control before it shows that
      // the keyboard goes on from there.
      {"export", "导出照片",
       through_file_dialog("path:" + exported.string(),
                           [&] { return wait_for_page("return !!document.querySelector('.message.success');"); }),
       "导出照片", shift_tab(), "JPEG 质量"},
      // The styles panel's buttons are disabled while their command runs.
      // Enter on the summary opens the management block.
      {"style-save", "管理样式",
       [&, save = through_style_command(notice_reads, json::array({"已保存「旅行署名」"}), true)] {
         enter();
         press_keys(tab);
         ASSERT_EQ(focused_name(), "样式名称");
         press_keys(key_strokes(keys_of("旅行署名")));
         press_keys(tab);
         ASSERT_EQ(focused_name(), "保存为新样式");
         ASSERT_NO_FATAL_FAILURE(save());
       },
       "保存为新样式", tab, "更新所选"},
      {"style-rename", "样式名称",
       [&, rename = through_style_command(notice_reads, json::array({"已保存「山野」"}), true)] {
         press_keys(key_strokes(keys_of("山野"), with_control("a")));
         ASSERT_NO_FATAL_FAILURE(tab_to("重命名"));
         ASSERT_NO_FATAL_FAILURE(rename());
       },
       "重命名", tab, "复制"},
      // The name is the selected style's own, which a copy may not take; the
      // store's refusal comes with "重新加载样式".
      {"style-copy-refused", "复制",
       through_style_command(error_reads, json::array({"已有同名样式，请换一个名称或使用更新所选 重新加载样式"}), true),
       "复制", tab, "重新加载样式"},
      // The reload's button goes with the error line as the list loads; the
      // picker, enabled by the loaded list, takes the focus in its place.
      {"styles-reload", "重新加载样式",
       through_style_command("return !document.querySelector('.styles-section .inline-error')", json::array(), false),
       "已保存的样式", tab, "应用样式"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(tab_to(c.control));
    ASSERT_NO_FATAL_FAILURE(c.use());
    EXPECT_EQ(focused(), (json{{"control", c.focused_after}, {"ring", true}}));
    screenshot("focus-back-" + c.name);
    press_keys(c.next_keys);
    EXPECT_EQ(focused(), (json{{"control", c.next}, {"ring", true}}));
  }
  EXPECT_TRUE(fs::exists(exported));
}

// ---- The keyboard after failures, in the gear menu and in the dialogs ------------------

// A failed export disables the export button, and the retry in the error bar
// goes as its render starts: a keyboard user finds the focus on "重新预览"
// after the failure, and on "导出照片" once that render made the export
// possible again, each with its ring; the next key goes on from there.
TEST_F(ProgramTest, AFailedExportPutsTheFocusOnTheRetryAndTheRetryOnTheExportButton) {
  answer_dialog("path:" + photo_->string());
  press_keys(with_control("o"));
  ASSERT_TRUE(wait_for_preview()) << text_of(".message-bars");
  struct Case {
    std::string name;
    std::string answer;   // of the save dialog
    std::string message;  // in the error bar
  };
  const Case cases[] = {
      {"the dialog fails", "error:无法打开保存对话框", "无法打开保存对话框"},
      // A card pulled out, a folder removed meanwhile.
      {"the chosen folder is gone", "path:" + (folder_ / "gone" / "final.jpg").string(), "文件操作失败：No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(tab_to("导出照片"));
    answer_dialog(c.answer);
    press_keys(key_strokes({key_enter}));
    ASSERT_TRUE(wait_for_page("return !!document.querySelector('.message.error');")) << text_of(".message-bars");
    settle();
    EXPECT_EQ(text_of(".message.error"), c.message + " 重新预览");
    EXPECT_FALSE(enabled(button("导出照片")));
    ASSERT_EQ(focused(), ringed("重新预览"));
    screenshot("failed-export-focus-" + std::to_string(&c - cases));

    press_keys(key_strokes({key_enter}));
    ASSERT_TRUE(wait_for_preview()) << text_of(".message-bars");
    settle();
    EXPECT_EQ(focused(), ringed("导出照片"));
    press_keys(shift_tab());
    EXPECT_EQ(focused(), ringed("JPEG 质量"));
  }
  EXPECT_FALSE(fs::exists(folder_ / "gone"));
}

// The gear menu: Escape in it closes it and puts the focus back on "设置"; a
// Tab past it, either way, closes it; and Escape closes it also where the
// focus is not in its block, as after a click into the menu's margin.
TEST_F(ProgramTest, TheGearMenuClosesOnEscapeAnywhereAndWhenTheFocusLeavesIt) {
  const std::string menu_shown = "return getComputedStyle(document.querySelector('#app-settings-menu')).display !== 'none';";
  ASSERT_TRUE(wait_for_page("return !document.querySelector('#app-settings-menu button').disabled;"));
  const auto open_menu = [&] {
    ASSERT_NO_FATAL_FAILURE(tab_to("设置"));
    press_keys(key_strokes({key_enter}));
    ASSERT_EQ(script(menu_shown), true);
  };

  ASSERT_NO_FATAL_FAILURE(open_menu());
  press_keys(key_strokes({key_tab}));
  ASSERT_EQ(focused(), ringed("个性化"));
  press_keys(key_strokes({key_escape}));
  EXPECT_EQ(script(menu_shown), false);
  EXPECT_EQ(focused(), ringed("设置"));

  press_keys(key_strokes({key_enter}));
  ASSERT_EQ(script(menu_shown), true);
  press_keys(key_strokes({key_tab, key_tab}));
  EXPECT_EQ(focused(), ringed("关于"));
  EXPECT_EQ(script(menu_shown), false) << "tabbed past the menu";
  screenshot("gear-menu-tabbed-past");

  press_keys(shift_tab());
  ASSERT_EQ(focused(), ringed("设置"));
  press_keys(key_strokes({key_enter}));
  ASSERT_EQ(script(menu_shown), true);
  press_keys(shift_tab());
  EXPECT_EQ(script(menu_shown), false) << "tabbed back out of the gear block";

  ASSERT_NO_FATAL_FAILURE(open_menu());
  const json margin = script(R"(
    const box = document.querySelector('#app-settings-menu').getBoundingClientRect();
    return { x: Math.round(box.left + box.width / 2), y: Math.round(box.bottom - 3) };)");
  mouse(released(press_at(margin)));
  release_inputs();
  ASSERT_EQ(script(menu_shown), true) << "a press inside the gear block keeps the menu";
  ASSERT_EQ(focused(), nullptr) << "the margin takes no focus";
  press_keys(key_strokes({key_escape}));
  EXPECT_EQ(script(menu_shown), false);
}

// Focus never falls to the page after a key press on a control that the
// press disables or takes away with its row, or that the render following
// it disables for a while (renders answer here only after two frames, as on
// a loaded machine): the control gets it back, or the nearest control that
// can take it, the next in tab order, else the one before; the next key
// goes on from there.
TEST_F(ProgramTest, AControlThatAKeyPressDisablesOrTakesAwayHandsTheFocusToTheNearestControl) {
  answer_dialog("path:" + photo_->string());
  press_keys(with_control("o"));
  ASSERT_TRUE(wait_for_preview()) << text_of(".message-bars");
  slow_renders();
  const auto enter = [&] { press_keys(key_strokes({key_enter})); };
  const std::string editor_idle =
      "return document.querySelector('.editor-dialog').open && !document.querySelector('.editor-status');";
  const auto editor_rendered = [&] { return wait_for_page(editor_idle); };
  const fs::path styles_file = folder_ / "data" / "styles.json";
  const std::string reload_failed =
      "return document.querySelector('.styles-section .inline-error')?.textContent.trim() === arguments[0] &&"
      " !document.querySelector('.styles-section .inline-error button').disabled;";

  struct Case {
    std::string name;
    // What brings the page to the case, and the control then pressed with
    // Enter, reached with Tab or with Shift+Tab.
    std::function<void()> prepare;
    std::string control;
    bool backwards;
    std::function<bool()> ended;
    std::string focused_after;
    json next_keys;
    std::string next;
  };
  const Case cases[] = {
      // The reload's button goes with its error line as the list loads, and
      // the failure brings a new line and button in its place.
      {"styles-reload-fails",
       [&] {
         std::ofstream(styles_file) << R"({"version": 8, "styles": []})";
         ASSERT_NO_FATAL_FAILURE(tab_to("管理样式"));
         enter();
         ASSERT_NO_FATAL_FAILURE(tab_to("保存为新样式"));
         enter();
         ASSERT_EQ(text_of(".styles-section .inline-error"), "请填写样式名称 重新加载样式");
       },
       "重新加载样式", false,
       [&] { return wait_for_page(reload_failed, json::array({"样式文件版本不受支持，请使用对应版本的软件 重新加载样式"})); },
       "重新加载样式", key_strokes({key_tab}), "导出格式"},
      // Disabled once the line is the default one again.
      {"copyright-default",
       [&] {
         fs::remove(styles_file);
         ASSERT_NO_FATAL_FAILURE(tab_to("文字/Logo设置", true));
         enter();
         ASSERT_NO_FATAL_FAILURE(wait_for_editor());
         ASSERT_NO_FATAL_FAILURE(tab_to("版权署名"));
         press_keys(key_strokes({" "}));
         ASSERT_TRUE(editor_rendered());
         press_keys(key_strokes({key_tab, "x"}));
         ASSERT_TRUE(editor_rendered());
       },
       "恢复默认", true, editor_rendered, "版权署名内容", key_strokes({key_tab}), "恢复拍摄信息"},
      // Disabled at eight texts.
      {"eighth-custom-text",
       [&] {
         ASSERT_NO_FATAL_FAILURE(tab_to("添加自定义文字"));
         for (int added = 1; added < 8; ++added) {
           enter();
           ASSERT_TRUE(editor_rendered());
         }
       },
       "添加自定义文字", false, editor_rendered, "恢复默认位置", shift_tab(), "自定义文字 8"},
      // Disabled while the render it asked for runs.
      {"default-places", [] {}, "恢复默认位置", false, editor_rendered, "恢复默认位置", shift_tab(), "自定义文字 8"},
      // Taken away with their rows.
      {"delete-custom-text", [] {}, "删除自定义文字 2", true, editor_rendered, "删除自定义文字 3", shift_tab(), "自定义文字 1"},
      {"delete-last-custom-text", [] {}, "删除自定义文字 8", false, editor_rendered, "添加自定义文字", shift_tab(),
       "自定义文字 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    ASSERT_NO_FATAL_FAILURE(tab_to(c.control, c.backwards));
    enter();
    ASSERT_TRUE(c.ended());
    settle();
    EXPECT_EQ(focused(), ringed(c.focused_after));
    screenshot("nearest-control-" + c.name);
    press_keys(c.next_keys);
    EXPECT_EQ(focused(), ringed(c.next));
  }
}

// In each dialog Tab goes round its own controls: Shift+Tab from the first
// one reaches the last and Tab from there the first again; the dialog
// element itself is no stop on the way.
TEST_F(ProgramTest, TabGoesRoundTheControlsOfEachDialogWithoutStoppingOnTheDialog) {
  answer_dialog("path:" + photo_->string());
  press_keys(with_control("o"));
  ASSERT_TRUE(wait_for_preview()) << text_of(".message-bars");
  ASSERT_TRUE(wait_for_page("return !document.querySelector('#app-settings-menu button').disabled;"));
  const auto enter = [&] { press_keys(key_strokes({key_enter})); };
  struct Case {
    std::string dialog;
    std::function<void()> open;
    std::string first;
    std::string last;
  };
  const Case cases[] = {
      {".about-dialog",
       [&] {
         ASSERT_NO_FATAL_FAILURE(tab_to("关于"));
         enter();
       },
       text_of(".about-links button"), "关闭"},
      {".appearance-dialog",
       [&] {
         ASSERT_NO_FATAL_FAILURE(tab_to("设置"));
         press_keys(key_strokes({key_enter, key_tab, key_enter}));
       },
       "选择背景图片", "保存"},
      {".editor-dialog",
       [&] {
         ASSERT_NO_FATAL_FAILURE(tab_to("文字/Logo设置"));
         enter();
         ASSERT_NO_FATAL_FAILURE(wait_for_editor());
       },
       "字号模式", "确定"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog);
    ASSERT_NO_FATAL_FAILURE(c.open());
    ASSERT_TRUE(wait_for_page("return document.querySelector(arguments[0]).open;", json::array({c.dialog})));
    ASSERT_NO_FATAL_FAILURE(tab_to(c.first));
    press_keys(shift_tab());
    EXPECT_EQ(focused(), ringed(c.last));
    screenshot("dialog-round" + c.dialog);
    press_keys(key_strokes({key_tab}));
    EXPECT_EQ(focused_name(), c.first);
    press_keys(key_strokes({key_escape}));
    ASSERT_TRUE(wait_for_page("return !document.querySelector(arguments[0]).open;", json::array({c.dialog})));
  }
}

// An open that fails shows its own message, and one that is cancelled leaves
// what was shown: neither renders again the photo open before, whose render
// failed, and neither does a Tab past a slider nobody held; "重新预览" does.
TEST_F(ProgramTest, AFailedOrCancelledOpenShowsItsOwnOutcomeAndRendersNothing) {
  // A GIF under a JPEG's name: it opens, and its render refuses it.
  const fs::path gif = folder_ / "IMG_2042.jpg";
  Process convert({"/usr/bin/convert", "-size", "300x200", "xc:#c04040", "gif:" + gif.string()}, desktop_->environment(false),
                  folder_ / "convert.log");
  ASSERT_EQ(convert.wait(), 0) << read_text(folder_ / "convert.log");
  const std::string render_failure = "当前仅接受 JPEG 或 PNG 输入 重新预览";
  answer_dialog("path:" + gif.string());
  press_keys(with_control("o"));
  ASSERT_TRUE(wait_for_page("return !!document.querySelector('.message.error');")) << text_of(".status-text");
  EXPECT_EQ(text_of(".message.error"), render_failure);
  ASSERT_EQ(requests("render_preview").size(), 1u);

  struct Case {
    std::string name;
    std::string answer;
    std::string shown;
  };
  const Case cases[] = {
      {"cancelled", "cancel", render_failure},
      {"a missing file", "path:" + (folder_ / "missing.jpg").string(), "文件操作失败：No such file or directory 重新预览"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t opens = requests("open_photo").size();
    answer_dialog(c.answer);
    press_keys(with_control("o"));
    ASSERT_TRUE(wait_until([&] { return requests("open_photo").size() > opens && answer_to(requests("open_photo").back()); }));
    let_page_pause(400ms);
    EXPECT_EQ(text_of(".message.error"), c.shown);
    EXPECT_EQ(text_of(".status-text"), "● 操作未完成");
    EXPECT_EQ(text_of(".photo-name"), "IMG_2042.jpg");
    EXPECT_EQ(requests("render_preview").size(), 1u);
  }

  ASSERT_NO_FATAL_FAILURE(tab_to("底栏高度 12%"));
  press_keys(key_strokes({key_tab}));
  let_page_pause(400ms);
  EXPECT_EQ(requests("render_preview").size(), 1u) << "a slider that lost the focus";
  EXPECT_EQ(text_of(".message.error"), cases[1].shown);

  const std::size_t renders = requests("render_preview").size();
  ASSERT_NO_FATAL_FAILURE(tab_to("重新预览"));
  press_keys(key_strokes({key_enter}));
  ASSERT_TRUE(wait_until([&] { return requests("render_preview").size() > renders && answer_to(requests("render_preview").back()); }));
  ASSERT_TRUE(wait_for_page("return document.querySelector('.message.error')?.textContent.trim() === arguments[0];",
                            json::array({render_failure})))
      << text_of(".message-bars");
  settle();
  EXPECT_EQ(focused(), ringed("重新预览")) << "the retry of the next failure";
}

// A list that failed to load leaves only "重新加载样式" working: the picker
// and every action, which would work on the list loaded before, are disabled
// until a reload succeeds.
TEST_F(ProgramTest, AfterAFailedLoadOfTheStyleListOnlyItsReloadWorks) {
  answer_dialog("path:" + photo_->string());
  press_keys(with_control("o"));
  ASSERT_TRUE(wait_for_preview()) << text_of(".message-bars");
  const auto enter = [&] { press_keys(key_strokes({key_enter})); };
  // Each control of the section by its name, and whether it can be used.
  const auto controls = [&] {
    return script(R"(
      return [...document.querySelectorAll('.styles-section select, .styles-section input, .styles-section button')].map((e) => [
        (e.getAttribute('aria-label') || (e.matches('button') ? e.textContent : e.closest('.field').querySelector('.field-caption').textContent)).trim(),
        !e.disabled]);)");
  };
  const std::string error_reads =
      "return document.querySelector('.styles-section .inline-error')?.textContent.trim() === arguments[0] &&"
      " !document.querySelector('.styles-section .inline-error button').disabled;";

  ASSERT_NO_FATAL_FAILURE(tab_to("管理样式"));
  enter();
  press_keys(key_strokes(keys_of("旅行"), key_strokes({key_tab})));
  ASSERT_NO_FATAL_FAILURE(tab_to("保存为新样式"));
  enter();
  ASSERT_TRUE(wait_for_page("return document.querySelector('.styles-notice')?.textContent.trim() === '已保存「旅行」';"))
      << text_of(".styles-section");
  const fs::path styles_file = folder_ / "data" / "styles.json";
  const std::string saved = read_text(styles_file);

  // Another program writes a version this one does not read.
  std::ofstream(styles_file) << R"({"version": 8, "styles": []})";
  const std::string unreadable = "样式文件版本不受支持，请使用对应版本的软件 重新加载样式";
  ASSERT_NO_FATAL_FAILURE(tab_to("复制"));
  enter();
  ASSERT_TRUE(wait_for_page(error_reads, json::array({unreadable}))) << text_of(".styles-section");
  ASSERT_NO_FATAL_FAILURE(tab_to("重新加载样式"));
  enter();
  ASSERT_TRUE(wait_until([&] { return requests("list_styles").size() == 2 && answer_to(requests("list_styles")[1]); }));
  ASSERT_TRUE(wait_for_page(error_reads, json::array({unreadable}))) << text_of(".styles-section");
  EXPECT_EQ(controls(), json::parse(R"([["已保存的样式", false], ["应用样式", false], ["样式名称", true], ["保存为新样式", false],
                                         ["更新所选", false], ["重命名", false], ["复制", false], ["重新加载样式", true]])"));
  screenshot("styles-list-failed");

  std::ofstream(styles_file) << saved;
  ASSERT_NO_FATAL_FAILURE(tab_to("重新加载样式"));
  enter();
  ASSERT_TRUE(wait_for_page("return !document.querySelector('.styles-section .inline-error') && "
                            "!document.querySelector('.styles-picker select').disabled;"));
  EXPECT_EQ(controls(), json::parse(R"([["已保存的样式", true], ["应用样式", true], ["样式名称", true], ["保存为新样式", true],
                                         ["更新所选", true], ["重命名", true], ["复制", true]])"));
  EXPECT_EQ(script("return document.querySelector('.styles-picker select').value;"), "旅行");
}

// A failed change of a slider rolls back and shows its notice below the
// columns, which makes the settings panel above it shorter: the slider,
// which keeps the focus, stays in sight with its ring, in the smallest
// window, where it sat at the panel's lower edge.
TEST_F(ProgramTest, TheFocusedSliderStaysInSightWhenTheRollBackNoticeShortensThePanel) {
  ASSERT_NO_FATAL_FAILURE(resize_window(940, 640));
  answer_dialog("path:" + photo_->string());
  press_keys(with_control("o"));
  ASSERT_TRUE(wait_for_preview()) << text_of(".message-bars");
  ASSERT_NO_FATAL_FAILURE(tab_to("水印风格"));
  press_keys(key_strokes({key_arrow_down}));
  ASSERT_TRUE(wait_until([&] { return requests("render_preview").back()["args"]["frameStyle"] == "frame"; }));
  ASSERT_TRUE(wait_for_preview());
  ASSERT_NO_FATAL_FAILURE(tab_to("照片阴影"));
  press_keys(key_strokes({" "}));
  ASSERT_TRUE(wait_until([&] { return requests("render_preview").back()["args"]["frameOptions"]["shadow"] == true; }));
  ASSERT_TRUE(wait_for_preview());
  ASSERT_NO_FATAL_FAILURE(tab_to("阴影大小 3%"));
  settle();
  const json before = script(focus_ring_place, json::array({".settings-scroll"}));
  ASSERT_EQ(before["inside"], true) << before.dump();
  ASSERT_GE(before["box"][3].get<int>(), before["area"][3].get<int>() - 20) << "not at the lower edge: " << before.dump();

  // A shadow of 10 % needs more room than the margins of 6 % leave.
  press_keys(key_strokes({key_end}));
  ASSERT_TRUE(wait_for_page("return !!document.querySelector('.message.error');"));
  EXPECT_EQ(text_of(".message.error"),
            "未应用本次修改：边框设置无效：边距不足以容纳阴影，请增加边距或减小阴影大小。已恢复上次可用设置。");
  settle();
  const json after = script(focus_ring_place, json::array({".settings-scroll"}));
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["control"], "阴影大小 3%");
  EXPECT_EQ(after["ring"], true);
  EXPECT_EQ(after["inside"], true) << "the ring is out of sight: " << after.dump();
  EXPECT_LT(after["area"][3].get<int>(), before["area"][3].get<int>()) << "the notice shortened the panel";
  screenshot("rollback-notice-focused-slider");
}

}  // namespace
