// What the window tests share: child processes in their own process group,
// a desktop of their own (Xvfb, with a home and XDG folders in one temporary
// folder), WebKitWebDriver, and a small WebDriver client for one automation
// session of the test build of the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrano::e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path);

// How long the tests wait for anything the program does: generous, since a
// loaded CI machine (or one running the sanitizer builds beside the tests) can
// be many times slower than a desk machine. A wait ends as soon as its
// condition holds, so a long deadline costs nothing when all is well.
inline constexpr std::chrono::seconds condition_deadline{60};
// A first start of WebKit on a freshly set-up machine builds its caches and
// may take far longer than any later start.
inline constexpr std::chrono::seconds start_deadline{180};

// Polls `done` every 50 ms until it holds or `limit` has passed; answers
// whether it held. Every wait is timed: one slower than a few seconds is
// reported at once, and the slowest of the process when it ends, so that the
// margin left to the deadline can be seen.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = condition_deadline,
                std::source_location where = std::source_location::current());

class Process {
 public:
  // Starts `argv` with exactly `env`; its output goes to `log`. An extra
  // descriptor may be passed down as descriptor 3.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
          int pass_fd = -1);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit code, or none when it did not end in time.
  std::optional<int> wait(std::chrono::seconds limit = condition_deadline);
  // SIGTERM to its group, SIGKILL when it does not end within 5 s.
  void stop();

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
                               const std::optional<json>& body = std::nullopt);

int free_port();

// Xvfb on a display of its own and the folders every process of a test run
// gets as its home and XDG folders. The whole folder goes away with it unless
// VELTRANO_KEEP_TEST_FOLDER is set.
class Desktop {
 public:
  // Empty with the reason on a failure to start.
  static std::unique_ptr<Desktop> start(std::string& failure);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop();

  const fs::path& root() const { return root_; }
  const std::string& display() const { return display_; }

  // A fresh environment: only the path, the run's own home and XDG folders,
  // `extra` (NAME=value) and, when asked, the display.
  std::vector<std::string> environment(bool with_display, const std::vector<std::string>& extra = {}) const;

 private:
  Desktop() = default;

  fs::path root_;
  std::string display_;
  std::unique_ptr<Process> xvfb_;
};

// One WebKitWebDriver; the programs it starts inherit its environment.
class WebDriver {
 public:
  WebDriver(const Desktop& desktop, const fs::path& log, const std::vector<std::string>& extra_environment = {});

  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Process> process_;
};

// One automation session: WebKitWebDriver starts `program`, which hands it its
// window. Ending the session closes the window, which ends the program.
class Session {
 public:
  static std::unique_ptr<Session> start(const WebDriver& driver, const fs::path& program, std::string& failure);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { end(); }

  // The "value" of the answer to a command of this session; {"transport":
  // "failed"} when the driver did not answer.
  json command(const std::string& method, const std::string& path, const std::optional<json>& body = {}) const;
  json script(const std::string& source, const json& args = json::array()) const;
  json async_script(const std::string& source, const json& args = json::array()) const;

  // Element references ("" when none matches) and what can be done with them.
  std::string find(const std::string& css) const;
  // The first element matching `css` whose text, trimmed, equals `text`.
  std::string find_by_text(const std::string& css, const std::string& text) const;
  json click(const std::string& element) const;
  json send_keys(const std::string& element, const std::string& text) const;
  json perform_actions(const json& actions) const;

  // The viewport as a PNG file.
  bool save_screenshot(const fs::path& file) const;

  void end();

 private:
  Session(int port, std::string id) : port_(port), id_(std::move(id)) {}

  int port_ = 0;
  std::string id_;
};

// The key WebDriver names element references by.
inline constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace veltrano::e2e
