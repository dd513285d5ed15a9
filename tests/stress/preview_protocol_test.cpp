// The preview protocol under load: several client threads send interleaved
// render, cancel, commit, raster, open and export requests through the real
// dispatcher and the real thread runtime, against the real engine, in storms
// (everybody at once, without waiting, some requests held back so that newer
// ones overtake them) and calm spells (one page-like flow of render, commit,
// export). The run is bounded by a request budget and a time budget and stops
// by itself once either is spent and it has exercised each part of the
// protocol (on a slow machine that takes longer; a hard limit ends it
// anyway); then the whole history is checked, and the number of requests and
// of each kind of answer is printed.
//
// Two oracles check the protocol's promises.
//
// From outside, by what a caller can observe: every request gets two ticks of
// one global event clock, when it is sent (just before the dispatcher sees
// it) and when its answer arrives. "Q was answered before P was sent" proves
// that the backend had finished Q before it started P. A render or cancel Q
// of generation g that was sent after the open of g was answered has raised
// g's counter to Q's requestId by the time it is answered (a cancel always; a
// render unless it answers "照片已切换", which cannot happen while g is still
// current, and g must be current for anything of g to be published or
// committed later). From the protocol rules it follows:
//   - A render P of generation g is published only if no such Q with a higher
//     requestId had been answered before P was sent (an equal id, which a
//     cancel may carry, does not supersede).
//   - Published renders of one generation, in revision order, have strictly
//     increasing requestIds: a later publish with a lower id would have found
//     the counter raised by the earlier one.
//   - Revisions never repeat, and those of a later photo exceed those of an
//     earlier one.
//   - A commit of revision R succeeds only for a render published under R in
//     the same generation, at most once, and only if no such Q with a higher
//     id than that render's, no publish of a newer revision and no open of a
//     newer photo had been answered before the commit was sent.
//   - An export of R succeeds only if R was committed, and not if a commit of
//     a newer revision or an open of a newer photo had been answered before
//     the export was sent; its file decodes to the size of R's canvas (which
//     differs between neighbouring requests) and shows R's palette in the bar.
//     Every written file has a name of its own, and the export folder holds
//     exactly the written files: no temporary, partial or extra file.
//   - Raster bytes are served only for a published revision and have the
//     sizes its preview record gives; "请先生成预览" only for a revision that
//     was never published (an open's own revision).
//   - Every answer is one of the command's own outcomes, and every request is
//     answered within the deadline.
//
// From inside, through the session's lock hook (SessionWatch below): it sees
// the state between every two critical sections, so every step must be one
// of the protocol's transitions; in particular a publish or a commit happens
// only while the counter still equals the render's requestId, which catches
// a stale publish even when no caller could have seen it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "backend/temp_folder.hpp"
#include "veltrano/backend/dispatcher.hpp"
#include "veltrano/engine/codec.hpp"
#include "veltrano/engine/error.hpp"
#include "veltrano/engine/photo.hpp"
#include "veltrano/shell/task_runtime.hpp"

namespace veltrano::backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Budgets: the run stops sending at whichever comes first, once it has
// exercised the protocol enough; at the time limit in any case. The deadline
// of an answer only catches a request that hangs.
constexpr std::size_t request_budget = 6000;
constexpr auto time_budget = 40s;
constexpr auto time_limit = 240s;
constexpr auto answer_deadline = 60s;
constexpr int storm_clients = 5;

// What the run must have done, at least: renders published, revisions
// committed, files exported and photos opened.
struct Exercised {
  std::size_t published = 0, committed = 0, exported = 0, opened = 0;
  bool enough() const { return published > 20 && committed > 5 && exported > 3 && opened > 1; }
};

const std::string superseded = engine::fmt_engine_error({engine::ErrorKind::Superseded, {}});
const std::string stale = "设置已改变，请重新预览";
const std::string not_finished = "预览尚未完成";
const std::string no_preview = "请先生成预览";
const std::string switched = "照片已切换，请重新预览";
const std::string wait_for_preview = "请等待当前设置的预览完成";
const std::string export_changed = "设置已改变，请重新导出";
const std::string no_layer = "文字预览不存在，请重新预览";

struct Photo {
  fs::path path;
  std::uint32_t width;
  std::uint32_t height;
};

// A gradient photo whose blue channel is 128 everywhere, so that it never
// looks like a bar.
void write_photo(const Photo& photo) {
  engine::Bytes pixels(std::size_t{photo.width} * photo.height * 3);
  for (std::uint32_t y = 0; y < photo.height; ++y) {
    for (std::uint32_t x = 0; x < photo.width; ++x) {
      std::uint8_t* p = &pixels[(std::size_t{y} * photo.width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / photo.width);
      p[1] = static_cast<std::uint8_t>(y * 255 / photo.height);
      p[2] = 128;
    }
  }
  auto png = engine::encode_png_memory(pixels.data(), photo.width, photo.height, 3);
  ASSERT_TRUE(png) << png.error();
  testing::write_file(photo.path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

// Dialogs for many threads at once: the open dialog answers the fixture
// photos in turn; the save dialog stays "open" for a moment (so that commits
// and opens can happen meanwhile), is cancelled now and then, and answers
// names that sometimes collide and sometimes carry the other extension.
class StressDialogs final : public DialogService {
 public:
  StressDialogs(std::vector<Photo> photos, fs::path export_folder)
      : photos_(std::move(photos)), export_folder_(std::move(export_folder)) {}

  Choice pick_file(const std::vector<FileFilter>&) override {
    std::lock_guard lock(mutex_);
    return std::optional<fs::path>(photos_[picks_++ % photos_.size()].path);
  }

  Choice save_file(const std::string&, const std::vector<FileFilter>&, const std::optional<fs::path>&) override {
    std::uint32_t roll;
    std::uint64_t n;
    {
      std::lock_guard lock(mutex_);
      roll = std::uniform_int_distribution<std::uint32_t>(0, 99)(random_);
      n = saves_++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(roll % 4));
    if (roll < 5) return std::optional<fs::path>();
    if (roll < 30) return std::optional<fs::path>(export_folder_ / "same.png");  // numbered names
    if (roll < 40) return std::optional<fs::path>(export_folder_ / ("typed" + std::to_string(n)));
    return std::optional<fs::path>(export_folder_ / ("export" + std::to_string(n) + ".jpg"));
  }

 private:
  std::mutex mutex_;
  std::vector<Photo> photos_;
  fs::path export_folder_;
  std::size_t picks_ = 0;
  std::uint64_t saves_ = 0;
  std::mt19937 random_{7};
};

class UnusedOpener final : public Opener {
 public:
  std::expected<void, std::string> open_uri(const std::string&) override { return {}; }
};

// Width and height from a PNG's header.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 24 || bytes[1] != 'P' || bytes[2] != 'N' || bytes[3] != 'G') return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
  };
  return std::pair{be32(16), be32(20)};
}

struct Request {
  std::string command;
  std::uint64_t generation = 0;
  std::uint64_t request_id = 0;
  std::uint64_t revision = 0;
  std::uint64_t index = 0;
  std::string format;
  std::string palette;
  std::uint64_t sent_at = 0;
  std::uint64_t answered_at = 0;
  Clock::time_point sent_time;
  Clock::time_point answered_time;
  Answer answer;
  std::optional<json> value;  // a JSON answer, parsed
  std::optional<std::pair<std::uint32_t, std::uint32_t>> png;
  std::atomic<bool> done{false};

  bool failed_with(const std::string& message) const {
    return answer.kind == Answer::Kind::error && answer.text == message;
  }
  bool is_null() const { return value && value->is_null(); }
  // A render or cancel: it raises its generation's counter.
  bool raises() const { return command == "render_preview" || command == "cancel_preview"; }
};

// Watches the session from inside: the lock hook runs at every acquisition,
// while the lock is held, so consecutive calls see the state before and after
// exactly one critical section. Each step must be one of the protocol's own
// transitions. Now and then it holds the lock a little longer, so that the
// threads queue up on it in many different orders.
class SessionWatch {
 public:
  void install(SessionMutex& session) {
    session.set_lock_hook([this](Session& state) { observe(state); });
  }

  std::vector<std::string> violations() const { return violations_; }
  std::size_t steps() const { return steps_; }

 private:
  struct Seen {
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::shared_ptr<CancelCounter> counter;
    std::uint64_t counter_value = 0;
    engine::SharedPreview pending;
    engine::SharedPreview committed;
    std::uint64_t committed_revision = 0;
    std::uint64_t pending_request_id = 0;
  };

  void violation(std::string text) {
    if (violations_.size() < 50) {
      violations_.push_back(std::move(text) + " (revision " + std::to_string(now_.revision) + ")");
    }
  }

  void observe(const Session& state) {
    ++steps_;
    now_ = Seen{state.generation,      state.revision,           state.cancel_watermark,
                state.cancel_watermark->load(), state.pending_preview, state.committed_preview,
                state.committed_revision, state.pending_request_id};
    if (steps_ > 1) check(before_, now_);
    before_ = now_;
    if (jitter_(random_) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 + random_() % 800));
  }

  void check(const Seen& a, const Seen& b) {
    if ((b.committed != nullptr) != (b.committed_revision != 0)) violation("committed preview without its revision");
    if (b.committed_revision > b.revision) violation("committed revision ahead of the revision");
    if (b.generation != a.generation) {
      // An open: a fresh photo with a fresh counter; the old counter raised by one.
      if (b.generation != a.generation + 1 || b.revision != a.revision + 1) violation("open skipped a number");
      if (b.pending || b.committed || b.committed_revision != 0) violation("open kept a preview");
      if (b.counter == a.counter || b.counter_value != 0) violation("open kept the counter");
      if (a.counter->load() != a.counter_value + 1) violation("open did not raise the old counter by one");
      last_published_id_ = 0;
      return;
    }
    if (b.counter != a.counter) violation("the counter was replaced without an open");
    if (b.counter_value < a.counter_value) violation("the counter went down");
    if (b.revision != a.revision) {
      // A publish: its request must be the newest the backend has seen.
      if (b.revision != a.revision + 1) violation("publish skipped a revision");
      if (!b.pending || b.pending == a.pending) violation("publish without a new pending preview");
      if (b.committed != a.committed) violation("publish changed the committed preview");
      if (b.counter_value != b.pending_request_id) {
        violation("published request " + std::to_string(b.pending_request_id) + " although the counter is " +
                  std::to_string(b.counter_value));
      }
      if (b.pending_request_id <= last_published_id_) violation("published an older request than the last publish");
      last_published_id_ = b.pending_request_id;
      return;
    }
    if (b.committed != a.committed) {
      // A commit: the pending preview moves, if no newer request came.
      if (!a.pending || b.committed != a.pending || b.pending) violation("commit did not move the pending preview");
      if (a.counter_value != a.pending_request_id) violation("committed although a newer request had come");
      if (b.committed_revision != b.revision) violation("committed under another revision");
      return;
    }
    if (b.pending != a.pending || b.committed_revision != a.committed_revision) violation("a preview changed silently");
  }

  Seen before_;
  Seen now_;
  std::size_t steps_ = 0;
  std::uint64_t last_published_id_ = 0;
  std::mt19937 random_{3};
  std::uniform_int_distribution<int> jitter_{0, 40};
  std::vector<std::string> violations_;
};

class Harness {
 public:
  Harness() {
    for (std::size_t i = 0; i < photo_sizes.size(); ++i) {
      Photo photo{folder_.path() / ("photo" + std::to_string(i) + ".png"), photo_sizes[i].first,
                  photo_sizes[i].second};
      write_photo(photo);
      photos_.push_back(photo);
    }
    fs::create_directories(export_folder_);
    dialogs_ = std::make_unique<StressDialogs>(photos_, export_folder_);
    runtime_ = std::make_unique<shell::ThreadTaskRuntime>();
    watch_.install(*session_);
    backend_ = std::make_shared<const Backend>(
        Backend{session_, *dialogs_, opener_, *runtime_, [this] { return Outcome<fs::path>(folder_.path()); }});
    requests_ = std::vector<Request>(request_budget + 1000);
  }

  ~Harness() {
    backend_.reset();
    runtime_.reset();  // waits for every task
  }

  const fs::path& export_folder() const { return export_folder_; }
  // Only once every request is answered.
  const SessionWatch& watch() const { return watch_; }
  std::span<const Request> history() const { return {requests_.data(), used_.load()}; }
  bool full() const { return used_.load() >= requests_.size(); }
  Exercised exercised() const { return {published_.load(), committed_.load(), exported_.load(), opened_.load()}; }

  // Sends one request; none when the storage is full.
  Request* send(std::string command, json args) {
    const std::size_t slot = used_.fetch_add(1);
    if (slot >= requests_.size()) {
      used_.fetch_sub(1);
      return nullptr;
    }
    Request& r = requests_[slot];
    r.command = command;
    r.generation = args.value("generation", std::uint64_t{0});
    r.request_id = args.value("requestId", std::uint64_t{0});
    r.revision = args.value("revision", std::uint64_t{0});
    r.index = args.value("index", std::uint64_t{0});
    r.format = args.value("format", std::string());
    r.palette = args.value("palette", std::string());
    Responder respond([this, &r](Answer answer) { deliver(r, std::move(answer)); });
    r.sent_time = Clock::now();
    r.sent_at = ticks_.fetch_add(1) + 1;
    const bool known = invoke_handler(backend_, InvokeRequest{std::move(command), std::move(args), respond});
    EXPECT_TRUE(known);
    return &r;
  }

  bool wait(const Request& r) {
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, answer_deadline, [&] { return r.done.load(); });
  }

  // Every request sent so far; false when one is still unanswered at the deadline.
  bool wait_all() {
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, answer_deadline, [&] { return answers_.load() == used_.load(); });
  }

  std::uint64_t next_request_id() { return request_ids_.fetch_add(1) + 1; }

 private:
  void deliver(Request& r, Answer answer) {
    if (answer.kind == Answer::Kind::json) r.value = json::parse(answer.text, nullptr, false);
    if (answer.kind == Answer::Kind::bytes) {
      r.png = png_size(answer.bytes);
      answer.bytes = {};
    }
    if (r.value && r.value->is_object() && r.command == "render_preview") published_.fetch_add(1);
    if (r.is_null() && r.command == "commit_preview") committed_.fetch_add(1);
    if (r.value && r.value->is_string() && r.command == "export_current") exported_.fetch_add(1);
    if (r.value && r.value->is_object() && r.command == "open_photo") opened_.fetch_add(1);
    r.answer = std::move(answer);
    r.answered_time = Clock::now();
    r.answered_at = ticks_.fetch_add(1) + 1;
    {
      std::lock_guard lock(mutex_);
      r.done.store(true);
      answers_.fetch_add(1);
    }
    answered_.notify_all();
  }

  static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 3> photo_sizes{
      {{640, 400}, {420, 560}, {500, 500}}};

  testing::TempFolder folder_;
  fs::path export_folder_ = folder_.path() / "exports";
  std::vector<Photo> photos_;
  std::unique_ptr<StressDialogs> dialogs_;
  UnusedOpener opener_;
  SharedSession session_ = std::make_shared<SessionMutex>();
  SessionWatch watch_;
  std::unique_ptr<shell::ThreadTaskRuntime> runtime_;
  std::shared_ptr<const Backend> backend_;
  std::vector<Request> requests_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> answers_{0};
  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<std::uint64_t> request_ids_{0};
  std::atomic<std::size_t> published_{0}, committed_{0}, exported_{0}, opened_{0};
  std::mutex mutex_;
  std::condition_variable answered_;
};

// What the simulated page knows: the current photo and the revisions it was shown.
class PageState {
 public:
  void opened(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    generation_ = std::max(generation_, generation);
  }
  void published(std::uint64_t revision) {
    std::lock_guard lock(mutex_);
    revisions_.push_back(revision);
  }
  std::uint64_t generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  // Mostly the newest revision, sometimes an older one.
  std::uint64_t revision(std::mt19937& random) {
    std::lock_guard lock(mutex_);
    if (revisions_.empty()) return 1;
    std::uint32_t roll = std::uniform_int_distribution<std::uint32_t>(0, 9)(random);
    std::size_t back = roll < 7 ? 0 : std::min<std::size_t>(revisions_.size() - 1, roll);
    return revisions_[revisions_.size() - 1 - back];
  }

 private:
  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::vector<std::uint64_t> revisions_;
};

json render_args(std::uint64_t generation, std::uint64_t request_id, std::mt19937& random) {
  // Renders of neighbouring requests differ in their canvas height, so that
  // an export of another revision shows in the file.
  const int bar = 14 + static_cast<int>(request_id % 17);
  const bool dark = std::uniform_int_distribution<int>(0, 1)(random) == 1;
  return {{"generation", generation},
          {"requestId", request_id},
          {"footer",
           {{"title", "R" + std::to_string(request_id)},
            {"camera", "Cam"},
            {"lens", ""},
            {"exposure", ""},
            {"date", ""},
            {"signature", ""}}},
          {"barPercent", bar},
          {"jpegQuality", 85},
          {"positions", json::object()},
          {"frameStyle", "bar"},
          {"palette", dark ? "dark" : "light"},
          {"frameOptions", json::object()}};
}

// One request of a storm, picked by weight; now and then with a stale or
// delayed value, as a page with several requests in flight would send.
void storm_request(Harness& harness, PageState& page, std::mt19937& random) {
  const std::uint32_t roll = std::uniform_int_distribution<std::uint32_t>(0, 99)(random);
  std::uint64_t generation = page.generation();
  if (std::uniform_int_distribution<int>(0, 19)(random) == 0 && generation > 1) generation -= 1;
  if (roll < 25) {
    harness.send("render_preview", render_args(generation, harness.next_request_id(), random));
  } else if (roll < 30) {
    // A render whose answer this client waits for, commits at once and tells the others about.
    Request* render = harness.send("render_preview", render_args(generation, harness.next_request_id(), random));
    if (render && harness.wait(*render) && render->value && render->value->is_object()) {
      const std::uint64_t revision = render->value->at("revision").get<std::uint64_t>();
      page.published(revision);
      harness.send("commit_preview", {{"generation", generation}, {"revision", revision}});
    }
  } else if (roll < 36) {
    // A render whose id was taken before the newer requests that overtake it.
    const std::uint64_t id = harness.next_request_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + roll % 5));
    harness.send("render_preview", render_args(generation, id, random));
  } else if (roll < 50) {
    std::uint64_t id = harness.next_request_id();
    if (roll % 4 == 0 && id > 3) id -= 3;  // a cancel below the counter changes nothing
    harness.send("cancel_preview", {{"generation", generation}, {"requestId", id}});
  } else if (roll < 60) {
    harness.send("commit_preview", {{"generation", generation}, {"revision", page.revision(random)}});
  } else if (roll < 68) {
    harness.send("preview_image", {{"revision", page.revision(random)}});
  } else if (roll < 74) {
    harness.send("preview_overlay", {{"revision", page.revision(random)}});
  } else if (roll < 82) {
    harness.send("preview_layer", {{"revision", page.revision(random)}, {"index", roll % 3}});
  } else if (roll < 97) {
    harness.send("export_current", {{"revision", page.revision(random)}, {"format", roll % 2 ? "png" : "jpg"}});
  } else if (roll == 97) {
    // Opens are rare: each one ends the current photo's protocol.
    if (Request* open = harness.send("open_photo", json::object()); open && harness.wait(*open) && open->value &&
                                                                     open->value->is_object()) {
      page.opened(open->value->at("generation").get<std::uint64_t>());
    }
  } else {
    std::this_thread::sleep_for(1ms);
  }
}

// The page's own way through: render and wait, commit, export, fetch rasters.
void page_flow(Harness& harness, PageState& page, std::mt19937& random) {
  const std::uint64_t generation = page.generation();
  Request* render = harness.send("render_preview", render_args(generation, harness.next_request_id(), random));
  if (!render || !harness.wait(*render) || !render->value || !render->value->is_object()) return;
  const std::uint64_t revision = render->value->at("revision").get<std::uint64_t>();
  page.published(revision);
  harness.send("preview_image", {{"revision", revision}});
  harness.send("preview_overlay", {{"revision", revision}});
  harness.send("preview_layer", {{"revision", revision}, {"index", 0}});
  // Now and then the user changes a setting before the preview is accepted:
  // the cancel must keep this revision from being committed.
  if (random() % 4 == 0) {
    harness.send("cancel_preview", {{"generation", generation}, {"requestId", harness.next_request_id()}});
  }
  Request* commit = harness.send("commit_preview", {{"generation", generation}, {"revision", revision}});
  if (!commit || !harness.wait(*commit) || !commit->is_null()) return;
  const char* format = random() % 2 ? "png" : "jpg";
  if (Request* exported = harness.send("export_current", {{"revision", revision}, {"format", format}})) {
    harness.wait(*exported);
  }
}

struct Published {
  const Request* render;
  std::uint64_t revision;
  json record;
};

// The answers of one command, by kind or message.
std::map<std::string, std::map<std::string, int>> count_answers(std::span<const Request> history) {
  std::map<std::string, std::map<std::string, int>> counts;
  for (const Request& r : history) {
    std::string kind = r.answer.kind == Answer::Kind::error ? r.answer.text
                       : r.answer.kind == Answer::Kind::bytes ? "PNG bytes"
                       : r.is_null()                          ? "null"
                                                              : "value";
    ++counts[r.command][kind];
  }
  return counts;
}

const std::map<std::string, std::set<std::string>>& allowed_errors() {
  static const std::map<std::string, std::set<std::string>> allowed = {
      {"render_preview", {superseded, switched}},
      {"cancel_preview", {}},
      {"commit_preview", {stale, not_finished}},
      {"preview_image", {stale, no_preview}},
      {"preview_overlay", {stale, no_preview}},
      {"preview_layer", {stale, no_preview, no_layer}},
      {"open_photo", {}},
      {"export_current", {wait_for_preview, export_changed}},
  };
  return allowed;
}

TEST(PreviewProtocolStress, ConcurrentRequestsKeepTheProtocolsPromises) {
  Harness harness;
  PageState page;
  const Clock::time_point start = Clock::now();

  // The first photo, before any client starts.
  Request* first = harness.send("open_photo", json::object());
  ASSERT_TRUE(first && harness.wait(*first) && first->value && first->value->is_object());
  page.opened(first->value->at("generation").get<std::uint64_t>());

  std::atomic<bool> storming{false};
  std::atomic<bool> stop{false};
  auto requests_spent = [&] { return harness.history().size() >= request_budget; };
  auto out_of_budget = [&] {
    const auto spent = Clock::now() - start;
    if (spent >= time_limit || harness.full()) return true;
    return (requests_spent() || spent >= time_budget) && harness.exercised().enough();
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < storm_clients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(1000 + c);
      while (!stop.load()) {
        if (!storming.load()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        storm_request(harness, page, random);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
      }
    });
  }
  std::atomic<std::uint64_t> flows{0};
  std::thread flow([&] {
    std::mt19937 random(99);
    while (!stop.load()) {
      page_flow(harness, page, random);
      flows.fetch_add(1);
    }
  });

  // Storms and calm spells in turn, until a budget is spent.
  std::mt19937 random(5);
  // A calm spell lasts until the page flow has gone all the way through once
  // more, however slow the machine (or a sanitizer) makes it.
  auto spell = [&](bool storm, std::chrono::milliseconds length) {
    storming.store(storm);
    const std::uint64_t flows_before = flows.load();
    const auto cap = Clock::now() + answer_deadline;
    for (const auto end = Clock::now() + length;
         (Clock::now() < end || (!storm && flows.load() < flows_before + 2 && Clock::now() < cap)) &&
         !out_of_budget();) {
      std::this_thread::sleep_for(5ms);
    }
  };
  // Once the requests are spent, the page's own flows alone go on, since a
  // storm supersedes most renders.
  while (!out_of_budget()) {
    if (!requests_spent()) spell(true, std::chrono::milliseconds(60 + random() % 120));
    spell(false, std::chrono::milliseconds(80 + random() % 120));
  }
  stop.store(true);
  for (std::thread& client : clients) client.join();
  flow.join();

  if (!harness.wait_all()) {
    for (const Request& r : harness.history()) {
      if (!r.done.load()) std::fprintf(stderr, "unanswered: %s sent at tick %llu\n", r.command.c_str(),
                                       static_cast<unsigned long long>(r.sent_at));
    }
    ADD_FAILURE() << "requests are still unanswered after " << answer_deadline.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);  // the runtime would wait for the hung task forever
  }
  const std::span<const Request> history = harness.history();

  // ---- Answers and deadlines ----
  auto counts = count_answers(history);
  std::printf("%zu requests in %.1f s\n", history.size(),
              std::chrono::duration<double>(Clock::now() - start).count());
  for (const auto& [command, kinds] : counts) {
    for (const auto& [kind, n] : kinds) std::printf("  %-16s %6d  %s\n", command.c_str(), n, kind.c_str());
  }
  std::chrono::duration<double> slowest{0};
  const Request* slowest_request = nullptr;
  for (const Request& r : history) {
    if (r.answered_time - r.sent_time > slowest) {
      slowest = r.answered_time - r.sent_time;
      slowest_request = &r;
    }
    if (r.answer.kind == Answer::Kind::error) {
      EXPECT_TRUE(allowed_errors().at(r.command).contains(r.answer.text)) << r.command << ": " << r.answer.text;
    }
  }
  std::printf("slowest answer: %.3f s (%s)\n", slowest.count(),
              slowest_request ? slowest_request->command.c_str() : "none");
  EXPECT_LT(slowest, answer_deadline);

  // ---- Opens, publishes and their revisions ----
  std::map<std::uint64_t, std::uint64_t> opened_at;  // generation: tick of the open's answer
  for (const Request& r : history) {
    if (r.command == "open_photo" && r.value && r.value->is_object()) {
      const auto generation = r.value->at("generation").get<std::uint64_t>();
      EXPECT_FALSE(opened_at.contains(generation)) << "generation " << generation << " opened twice";
      opened_at[generation] = r.answered_at;
    }
  }
  std::map<std::uint64_t, Published> by_revision;
  for (const Request& r : history) {
    if (r.command != "render_preview" || !r.value || !r.value->is_object()) continue;
    const auto revision = r.value->at("revision").get<std::uint64_t>();
    EXPECT_FALSE(by_revision.contains(revision)) << "revision " << revision << " published twice";
    by_revision[revision] = Published{&r, revision, *r.value};
  }
  // Renders and cancels that are known to have raised generation g's counter
  // before `tick`: sent after g's open was answered, answered before `tick`.
  auto highest_raise_before = [&](std::uint64_t generation, std::uint64_t tick) {
    std::uint64_t highest = 0;
    const auto open = opened_at.find(generation);
    if (open == opened_at.end()) return highest;
    for (const Request& q : history) {
      if (q.raises() && q.generation == generation && q.sent_at > open->second && q.answered_at < tick) {
        highest = std::max(highest, q.request_id);
      }
    }
    return highest;
  };
  std::map<std::uint64_t, std::uint64_t> last_id_of_generation;
  std::uint64_t last_generation = 0;
  for (const auto& [revision, published] : by_revision) {
    const Request& p = *published.render;
    EXPECT_GE(p.generation, last_generation) << "revision " << revision << " belongs to an earlier photo";
    last_generation = p.generation;
    auto& last_id = last_id_of_generation[p.generation];
    EXPECT_GT(p.request_id, last_id) << "revision " << revision << " published an older request";
    last_id = p.request_id;
    EXPECT_LE(highest_raise_before(p.generation, p.sent_at), p.request_id)
        << "revision " << revision << " published after a newer request had been answered";
  }
  std::uint64_t published_count = by_revision.size();

  // ---- Commits ----
  std::map<std::uint64_t, const Request*> commit_of;  // revision: the successful commit
  for (const Request& c : history) {
    if (c.command != "commit_preview" || !c.is_null()) continue;
    EXPECT_FALSE(commit_of.contains(c.revision)) << "revision " << c.revision << " committed twice";
    commit_of[c.revision] = &c;
    auto published = by_revision.find(c.revision);
    ASSERT_NE(published, by_revision.end()) << "committed revision " << c.revision << " was never published";
    const Request& p = *published->second.render;
    EXPECT_EQ(p.generation, c.generation);
    EXPECT_LE(highest_raise_before(c.generation, c.sent_at), p.request_id)
        << "revision " << c.revision << " committed after a newer request had been answered";
    for (const auto& [newer, other] : by_revision) {
      if (newer > c.revision) {
        EXPECT_GT(other.render->answered_at, c.sent_at) << "revision " << c.revision << " committed after " << newer;
      }
    }
    for (const auto& [generation, tick] : opened_at) {
      if (generation > c.generation) {
        EXPECT_GT(tick, c.sent_at) << "committed after another photo was opened";
      }
    }
  }

  // ---- Exports ----
  std::set<fs::path> written;
  int checked_files = 0;
  for (const Request& e : history) {
    if (e.command != "export_current" || !e.value || !e.value->is_string()) continue;
    const fs::path path = e.value->get<std::string>();
    EXPECT_TRUE(written.insert(path).second) << path << " was written twice";
    EXPECT_EQ(path.extension(), "." + e.format) << path;
    auto commit = commit_of.find(e.revision);
    ASSERT_NE(commit, commit_of.end()) << "exported revision " << e.revision << " was never committed";
    EXPECT_LT(commit->second->sent_at, e.answered_at);
    const Published& published = by_revision.at(e.revision);
    for (const auto& [revision, other] : commit_of) {
      if (revision > e.revision) {
        EXPECT_GT(other->answered_at, e.sent_at) << "exported after " << revision;
      }
    }
    for (const auto& [generation, tick] : opened_at) {
      if (generation > published.render->generation) {
        EXPECT_GT(tick, e.sent_at) << "exported after another open";
      }
    }
    auto image = engine::load_photo(path);
    ASSERT_TRUE(image) << path << ": " << engine::fmt_engine_error(image.error());
    const engine::RgbRaster& raster = *(*image)->raster;
    EXPECT_EQ(raster.width, published.record.at("width").get<std::uint32_t>()) << path;
    EXPECT_EQ(raster.height, published.record.at("height").get<std::uint32_t>()) << path;
    const auto bar = published.record.at("barHeight").get<std::uint32_t>();
    EXPECT_GT(bar, 0u);
    // The bar's bottom left corner shows the palette's plain colour.
    const std::uint8_t expected = published.render->palette == "dark" ? 16 : 255;
    const std::uint8_t* corner = raster.at(0, raster.height - 1);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(corner[channel], expected, 4) << path << " shows another palette than revision " << e.revision;
    }
    // A few rows above the bar lies the photo, whose blue is 128, and a few
    // rows into it the bar (away from the JPEG blocks that straddle both).
    const auto left = published.record.at("photoLeft").get<std::uint32_t>();
    EXPECT_NEAR(raster.at(left, raster.height - bar - 8)[2], 128, 6)
        << path << " has another bar height than revision " << e.revision;
    EXPECT_NEAR(raster.at(0, raster.height - bar + 8)[2], expected, 4)
        << path << " has another bar height than revision " << e.revision;
    ++checked_files;
  }
  std::set<fs::path> on_disk;
  for (const auto& entry : fs::directory_iterator(harness.export_folder())) on_disk.insert(entry.path());
  EXPECT_EQ(on_disk, written) << "the export folder holds other files than the written ones";

  // ---- Raster answers ----
  for (const Request& r : history) {
    if (r.command != "preview_image" && r.command != "preview_overlay" && r.command != "preview_layer") continue;
    auto published = by_revision.find(r.revision);
    if (r.failed_with(no_preview)) {
      EXPECT_EQ(published, by_revision.end()) << r.command << " found no preview for published revision " << r.revision;
    }
    if (r.answer.kind != Answer::Kind::bytes) continue;
    ASSERT_NE(published, by_revision.end()) << r.command << " served unpublished revision " << r.revision;
    ASSERT_TRUE(r.png) << r.command << " answered bytes that are no PNG";
    const json& record = published->second.record;
    std::pair<std::uint32_t, std::uint32_t> expected;
    if (r.command == "preview_image") {
      expected = {record.at("previewWidth").get<std::uint32_t>(), record.at("previewHeight").get<std::uint32_t>()};
    } else if (r.command == "preview_overlay") {
      const json& overlay = record.at("overlay");
      ASSERT_TRUE(overlay.is_object());
      expected = {overlay.at("width").get<std::uint32_t>(), overlay.at("height").get<std::uint32_t>()};
    } else {
      const json& layer = record.at("layers").at(r.index);
      expected = {layer.at("width").get<std::uint32_t>(), layer.at("height").get<std::uint32_t>()};
    }
    EXPECT_EQ(*r.png, expected) << r.command << " of revision " << r.revision;
  }

  // ---- Inside the backend ----
  std::printf("session steps watched: %zu\n", harness.watch().steps());
  for (const std::string& violation : harness.watch().violations()) ADD_FAILURE() << violation;

  std::printf("published %llu, committed %zu, exported files checked %d, photos opened %zu\n",
              static_cast<unsigned long long>(published_count), commit_of.size(), checked_files, opened_at.size());
  // The run must have exercised each part of the protocol.
  EXPECT_TRUE((Exercised{published_count, commit_of.size(), static_cast<std::size_t>(checked_files), opened_at.size()}
                   .enough()));
}

}  // namespace
}  // namespace veltrano::backend
