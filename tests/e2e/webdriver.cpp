// Processes, the test desktop, WebKitWebDriver and the WebDriver client.
#include "webdriver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrano::e2e {

// Reads the file as raw bytes; it is used to put Xvfb's log into a start failure message.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

// The slowest wait of this process, printed when it ends.
struct SlowestWait {
  // Only waits that held can become the slowest; failed waits are still counted in `waits`.
  Milliseconds took{0};
  std::string where;
  int waits = 0;

  // Runs when the process ends, during static destruction, so each test process prints one
  // summary, and nothing at all if no wait was recorded.
  ~SlowestWait() {
    if (waits > 0) std::printf("slowest of %d condition waits: %.0f ms at %s\n", waits, took.count(), where.c_str());
  }
};

// One per process, fed by wait_until and by Session::start through record_wait.
SlowestWait slowest_wait;

// A single wait longer than this is printed at once, beside the summary at the end.
constexpr std::chrono::seconds slow_wait{5};

// Counts every wait and keeps the slowest held one. Any wait over 5 s is printed as "slow" or
// "failed", and the output is flushed so the line shows even if the run is killed soon after.
void record_wait(Milliseconds took, const std::string& what, bool held) {
  ++slowest_wait.waits;
  // Both fields are set in one statement by the comma operator. For example, a held 7000 ms wait
  // replaces a 3000 ms record and is also printed as slow.
  if (held && took > slowest_wait.took) slowest_wait.took = took, slowest_wait.where = what;
  if (took > slow_wait) {
    std::printf("%s wait of %.0f ms at %s\n", held ? "slow" : "failed", took.count(), what.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

// The condition is checked before the clock, so a condition that already holds returns true even
// with a zero limit. A wait can run past `limit` by up to one 50 ms sleep plus one call of `done`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::source_location where) {
  const auto start = Clock::now();
  const auto end = start + limit;
  bool held = false;
  while (true) {
    if (done()) {
      held = true;
      break;
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Labels the wait by the caller's source file name, without its folders, and line, such as
  // "name_test.cpp:42".
  record_wait(Clock::now() - start, fs::path(where.file_name()).filename().string() + ":" + std::to_string(where.line()),
              held);
  return held;
}

// ---- Process ------------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
                 int pass_fd) {
  // The child applies these actions in order: stdin from /dev/null, stdout truncated into `log`,
  // then stderr as a copy of stdout, so both streams share one log. stderr can only be copied once
  // descriptor 1 is open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Xvfb is started with `-displayfd 3` and writes its display number to this descriptor.
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; the strings stay alive for the whole call because
  // the vectors passed in outlive it.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> vars;
  // `env` is the child's whole environment; nothing of this process's environment reaches it
  // except through `env`.
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  // Its own process group, so that whatever it starts ends with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id, which lets stop signal the group as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  // On failure pid_ is set to -1 again, so started() answers false and stop does nothing.
  if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), vars.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

// Once the child is reaped, pid_ becomes -1 and later calls return the stored code. A child killed
// by a signal maps to 128 plus the signal, as shells do: SIGTERM (15) gives 143. A process that
// never started returns none at once.
std::optional<int> Process::wait(std::chrono::seconds limit) {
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

void Process::stop() {
  if (pid_ <= 0) return;
  // A negative pid signals the whole process group, so programs the child started end with it.
  kill(-pid_, SIGTERM);
  // When this wait reaps the child it sets pid_ to -1, so the SIGKILL is sent only to a group that
  // is still running.
  if (!wait(std::chrono::seconds(5))) {
    kill(-pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

// ---- HTTP on the loopback address ----------------------------------------------

std::optional<HttpAnswer> http(int port, const std::string& method, const std::string& path,
                               const std::optional<json>& body) {
  // Uses one connection per request. "Connection: close" makes the server end its answer by
  // closing, which is what ends the receive loop below.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Longer than any answer may take: a new session's first start of WebKit.
  timeval timeout{start_deadline.count(), 0};
  // SO_RCVTIMEO bounds each recv, so a server that stays silent makes recv fail after
  // start_deadline, and the loop keeps what had arrived.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string content = body ? body->dump() : "";
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // Content-Length counts the bytes of the dumped JSON; a request without a body has no body
  // headers.
  if (body) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(content.size()) + "\r\n";
  request += "\r\n" + content;
  // MSG_NOSIGNAL turns a peer that has closed into an error instead of a SIGPIPE that would end
  // the test process. A partial send counts as a failure.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string answer;
  char chunk[65536];
  // Reads until the server closes (0) or recv fails or times out (negative).
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  const std::size_t head_end = answer.find("\r\n\r\n");
  // The status line needs at least 12 characters: in "HTTP/1.1 404 Not Found" characters 9 to 11
  // are "404".
  if (answer.size() < 12 || head_end == std::string::npos) return std::nullopt;
  // Parsing with exceptions off turns a body that is not JSON into a discarded value rather than a
  // throw; Session::command treats a non-object body as a transport failure.
  HttpAnswer result{std::stoi(answer.substr(9, 3)), json::parse(answer.substr(head_end + 4), nullptr, false)};
  return result;
}

// Binding to port 0 lets the kernel pick a free loopback port; getsockname reads it back, and
// closing the socket leaves the port for WebKitWebDriver to bind.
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

// ---- Desktop -------------------------------------------------------------------

std::unique_ptr<Desktop> Desktop::start(std::string& failure) {
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created folder.
  char pattern[] = "/tmp/veltrano-window-XXXXXX";
  if (!mkdtemp(pattern)) {
    failure = "no temporary folder";
    return nullptr;
  }
  // Plain new because the constructor is private. From here on, an early return destroys
  // `desktop`, which stops Xvfb and removes the folder.
  std::unique_ptr<Desktop> desktop(new Desktop());
  desktop->root_ = pattern;
  const fs::path& root = desktop->root_;
  for (const char* folder : {"home", "config", "data", "cache", "state", "runtime"}) {
    fs::create_directories(root / folder);
  }
  // XDG_RUNTIME_DIR must be owned by the user and mode 0700, which is what owner_all with replace
  // sets.
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  // Xvfb writes the display it chose, ended by a newline, to the write end, which it gets as
  // descriptor 3.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    failure = "no pipe";
    return nullptr;
  }
  desktop->xvfb_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                               "-noreset"},
      desktop->environment(false), root / "xvfb.log", pipe_fds[1]);
  // The parent closes its copy of the write end, so an Xvfb that exits without writing gives end
  // of file here instead of a read that blocks.
  close(pipe_fds[1]);
  if (!desktop->xvfb_->started()) {
    close(pipe_fds[0]);
    failure = "Xvfb is missing";
    return nullptr;
  }
  std::string number;
  pollfd wait_for{pipe_fds[0], POLLIN, 0};
  char c = 0;
  // The deadline applies to each byte, not to the whole number. The loop stops at a timeout, end
  // of file, an error or the newline: "99\n" gives the display ":99".
  const int limit_ms = static_cast<int>(std::chrono::milliseconds(condition_deadline).count());
  while (poll(&wait_for, 1, limit_ms) > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(pipe_fds[0]);
  if (number.empty()) {
    failure = "Xvfb did not start: " + read_text(root / "xvfb.log");
    return nullptr;
  }
  desktop->display_ = ":" + number;
  return desktop;
}

Desktop::~Desktop() {
  // Xvfb is stopped before its folder is removed, so nothing still writes its log there. Errors
  // while removing are ignored.
  xvfb_.reset();
  if (!root_.empty() && !std::getenv("VELTRANO_KEEP_TEST_FOLDER")) {
    std::error_code error;
    fs::remove_all(root_, error);
  }
}

// PATH comes from this process or falls back to /usr/bin:/bin. GDK_BACKEND=x11 makes GTK programs
// use X11, and so the Xvfb display. `extra` is appended after the defaults.
std::vector<std::string> Desktop::environment(bool with_display, const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + (root_ / "home").string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_DATA_HOME=" + (root_ / "data").string(),
      "XDG_CACHE_HOME=" + (root_ / "cache").string(),
      "XDG_STATE_HOME=" + (root_ / "state").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
      "LANG=C.UTF-8",
      "NO_AT_BRIDGE=1",
      "GDK_BACKEND=x11",
  };
  if (with_display) env.push_back("DISPLAY=" + display_);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// ---- WebKitWebDriver -------------------------------------------------------------

WebDriver::WebDriver(const Desktop& desktop, const fs::path& log, const std::vector<std::string>& extra_environment)
    : port_(free_port()) {
  // The port is picked by free_port before the driver starts and is passed to it on the command
  // line.
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)},
      desktop.environment(true, extra_environment), log);
  if (!process_->started()) return;
  // Ready once /status gives any answer with a readable head; if that never happens within
  // condition_deadline, ready_ stays false and Session::start reports the driver as not running.
  ready_ = wait_until([&] { return http(port_, "GET", "/status").has_value(); });
}

// ---- Session -----------------------------------------------------------------------

std::unique_ptr<Session> Session::start(const WebDriver& driver, const fs::path& program, std::string& failure) {
  if (!driver.ready()) {
    failure = "WebKitWebDriver is not running (Debian package webkit2gtk-driver)";
    return nullptr;
  }
  // Asynchronous scripts wait for the page (an image decoded, a frame drawn)
  // as long as any other condition.
  const json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", program.string()}, {"args", json::array()}}},
          {"timeouts", {{"script", std::chrono::milliseconds(condition_deadline).count()}}}}}}}};
  // The driver answers once the program has started and handed it its window.
  const auto start = Clock::now();
  // This request returns only after WebKit and the program have started, which is why http's
  // receive timeout is start_deadline rather than condition_deadline.
  const auto answer = http(driver.port(), "POST", "/session", capabilities);
  record_wait(Clock::now() - start, "the start of " + program.filename().string(), answer && answer->status == 200);
  if (!answer || answer->status != 200) {
    failure = answer ? answer->body.dump() : "no answer from WebKitWebDriver";
    return nullptr;
  }
  return std::unique_ptr<Session>(new Session(driver.port(), answer->body["value"]["sessionId"].get<std::string>()));
}

json Session::command(const std::string& method, const std::string& path, const std::optional<json>& body) const {
  // After end() the id is empty, so commands fail without sending a request.
  if (id_.empty()) return {{"transport", "failed"}};
  const auto answer = http(port_, method, "/session/" + id_ + path, body);
  if (!answer || !answer->body.is_object()) return {{"transport", "failed"}};
  // For a WebDriver error, "value" is the standard error object, so callers must check what they
  // get back.
  return answer->body["value"];
}

json Session::script(const std::string& source, const json& args) const {
  return command("POST", "/execute/sync", json{{"script", source}, {"args", args}});
}

json Session::async_script(const std::string& source, const json& args) const {
  // An asynchronous script ends when it calls the callback passed as its last argument, within the
  // script timeout set at session start.
  return command("POST", "/execute/async", json{{"script", source}, {"args", args}});
}

std::string Session::find(const std::string& css) const {
  const json found = command("POST", "/element", json{{"using", "css selector"}, {"value", css}});
  // A matching element comes back as an object keyed by element_key; an error value has no such
  // key and gives "".
  return found.is_object() && found.contains(element_key) ? found[element_key].get<std::string>() : "";
}

std::string Session::find_by_text(const std::string& css, const std::string& text) const {
  const json found = script(R"(
    const [css, text] = arguments;
    return [...document.querySelectorAll(css)].find((e) => e.textContent.trim() === text) ?? null;)",
                            json::array({css, text}));
  // The driver serialises the element the script returns as an element reference; a null result is
  // not an object and gives "".
  return found.is_object() && found.contains(element_key) ? found[element_key].get<std::string>() : "";
}

json Session::click(const std::string& element) const {
  // The driver scrolls only elements wholly out of view; one whose edge shows
  // at the bottom of a scrolled panel has its centre hidden, and the click is
  // refused. A user would scroll it into sight first; so do we.
  command("POST", "/execute/sync",
          json{{"script", "arguments[0].scrollIntoView({block: 'nearest'});"},
               {"args", json::array({json{{element_key, element}}})}});
  // The result of the scroll is ignored; only the click's value is returned.
  return command("POST", "/element/" + element + "/click", json::object());
}

json Session::send_keys(const std::string& element, const std::string& text) const {
  return command("POST", "/element/" + element + "/value", json{{"text", text}});
}

json Session::perform_actions(const json& actions) const {
  return command("POST", "/actions", json{{"actions", actions}});
}

namespace {

// Each base64 digit adds 6 bits, and a byte is emitted whenever 8 or more are pending. Characters
// outside the alphabet, such as '=' padding and line breaks, are skipped. Four digits (24 bits)
// give three bytes; two digits give one byte, and the 4 bits left over are dropped.
std::string decode_base64(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    else if (c >= '0' && c <= '9') digit = c - '0' + 52;
    else if (c == '+') digit = 62;
    else if (c == '/') digit = 63;
    if (digit < 0) continue;
    // Older bits move off the top of the unsigned value, which is well defined; only the lowest
    // bits+8 are read.
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

bool Session::save_screenshot(const fs::path& file) const {
  const json shot = command("GET", "/screenshot");
  // The screenshot value is a base64 PNG string; an error object or a transport failure gives
  // false without writing any file.
  if (!shot.is_string()) return false;
  std::ofstream out(file, std::ios::binary);
  out << decode_base64(shot.get<std::string>());
  // False also when the file could not be opened or written.
  return static_cast<bool>(out);
}

void Session::end() {
  if (id_.empty()) return;
  // The answer to the DELETE is ignored. Clearing the id makes a second end(), and the
  // destructor's call, do nothing.
  http(port_, "DELETE", "/session/" + id_);
  id_.clear();
}

}  // namespace veltrano::e2e
