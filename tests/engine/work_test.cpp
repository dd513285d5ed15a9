#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/fixtures.hpp"
#include "veltrano/engine/codec.hpp"
#include "veltrano/engine/error.hpp"
#include "veltrano/engine/photo.hpp"
#include "veltrano/engine/render.hpp"
#include "veltrano/engine/work.hpp"

// Thread creation as the system refuses it: while `threads_allowed` is not
// negative, that many more threads start and every later one fails with
// EAGAIN; the calls made meanwhile are counted. Defined in the test program,
// this and the fork handlers' registration below come before the C library's.
namespace {
std::atomic<int> threads_allowed{-1};
std::atomic<int> thread_starts_asked_while_refusing{0};

// A thread that sets `pause_in_pool_build` stops at its next call of either
// function below until a fork has begun (a fork handler of the test sets
// `fork_begun`): inside the pool's first build, while that build holds the
// pool's lock.
thread_local bool pause_in_pool_build = false;
std::atomic<bool> paused_in_pool_build{false};
std::atomic<bool> fork_begun{false};

// Waits for `flag`, failing the test program after a minute (a hang).
void await(const std::atomic<bool>& flag) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); !flag.load();) {
    if (std::chrono::steady_clock::now() > until) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void pause_if_asked() {
  if (!pause_in_pool_build) return;
  pause_in_pool_build = false;
  paused_in_pool_build = true;
  await(fork_begun);
}
}  // namespace

extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso_handle);

extern "C" int pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
  pause_if_asked();
  return __register_atfork(prepare, parent, child, nullptr);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  pause_if_asked();
  if (threads_allowed.load() >= 0) ++thread_starts_asked_while_refusing;
  for (int allowed = threads_allowed.load(); allowed >= 0;) {
    if (allowed == 0) return EAGAIN;
    if (threads_allowed.compare_exchange_weak(allowed, allowed - 1)) break;
  }
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return next(thread, attributes, start, argument);
}

namespace veltrano::engine {
namespace {

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The pool's threads now alive in this process.
std::size_t live_pool_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind("photo-render-", 0) == 0) ++count;
  }
  return count;
}

RenderRequest small_render() {
  auto photo = std::make_shared<LoadedPhoto>();
  photo->raster = std::make_shared<RgbRaster>(400, 300, 90);
  photo->assumed_srgb = true;
  RenderRequest request;
  request.source = std::move(photo);
  request.barPercent = 20;
  request.jpegQuality = 90;
  request.footer.camera = "ILCE-7M4";
  return request;
}

// Runs one render on a thread started before thread creation is refused and
// answers what it raised, or fails the test when it still waits after a
// minute (a hang).
std::optional<std::string> render_refusing_threads(int allowed) {
  std::promise<void> go;
  std::packaged_task<std::optional<std::string>()> task([&go, future = go.get_future()]() mutable {
    future.wait();
    try {
      auto rendered = render_watermark(small_render());
      EXPECT_TRUE(rendered) << fmt_engine_error(rendered.error());
      return std::optional<std::string>();
    } catch (const RenderPoolError& e) {
      return std::optional<std::string>(e.what());
    }
  });
  auto answer = task.get_future();
  std::thread caller(std::move(task));
  threads_allowed = allowed;
  go.set_value();
  const bool finished = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  threads_allowed = -1;
  if (!finished) {
    caller.detach();
    ADD_FAILURE() << "the render still waits after a minute";
    return "still waiting";
  }
  caller.join();
  return answer.get();
}

// First in this file, so that no other test has built the pool yet when the
// whole program runs in one process.
TEST(RenderPool, ThreadsTheSystemRefusesFailTheRenderAndTheNextRenderBuildsAgain) {
  if (live_pool_threads() != 0) GTEST_SKIP() << "the pool was built by an earlier test of this process";
  const std::size_t threads = render_pool_thread_count();
  const std::string refused = std::string("创建图像工作线程失败：") + std::strerror(EAGAIN);
  // Refused from the first thread on, and only the last one.
  for (int allowed : {0, static_cast<int>(threads) - 1}) {
    SCOPED_TRACE(allowed);
    EXPECT_EQ(render_refusing_threads(allowed), refused);
    EXPECT_EQ(live_pool_threads(), 0u) << "the threads started before the refusal still run";
  }
  EXPECT_EQ(render_refusing_threads(-1), std::nullopt);
  EXPECT_EQ(live_pool_threads(), threads);
}

// While the system refuses threads, a load and an encode made outside the
// pool, whose loops and batches each want the pool, ask for threads once at
// most; the next render asks again, and builds the pool once threads start.
TEST(RenderPool, ARefusedBuildIsAskedForAtMostOncePerCallAndAgainByTheNextRender) {
  if (live_pool_threads() != 0) GTEST_SKIP() << "the pool was built by an earlier test of this process";
  constexpr std::uint32_t width = 800, height = 1000;
  const fixtures::Bytes pixels = fixtures::photo_like_pixels(width, height);
  fixtures::TempDir dir;
  fixtures::JpegImage jpeg;
  jpeg.width = width;
  jpeg.height = height;
  jpeg.pixels = pixels;
  jpeg.icc = fixtures::wide_rgb_profile();  // converted band by band as the rows decode
  const auto photo = dir.write("photo.jpg", fixtures::make_jpeg(jpeg));

  const std::pair<const char*, std::function<bool()>> calls[] = {
      {"encode", [&] { return encode_png_memory(pixels.data(), width, height, 3).has_value(); }},
      {"load", [&] { return load_photo(photo).has_value(); }},
      {"encode again", [&] { return encode_png_memory(pixels.data(), width, height, 3).has_value(); }},
  };
  threads_allowed = 0;
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const int before = thread_starts_asked_while_refusing;
    EXPECT_TRUE(call());
    EXPECT_LE(thread_starts_asked_while_refusing - before, 1);
  }
  threads_allowed = -1;
  EXPECT_EQ(live_pool_threads(), 0u);

  const int before = thread_starts_asked_while_refusing;
  EXPECT_EQ(render_refusing_threads(0), std::string("创建图像工作线程失败：") + std::strerror(EAGAIN));
  EXPECT_EQ(thread_starts_asked_while_refusing - before, 1) << "the render asks for threads again, once";
  EXPECT_EQ(render_refusing_threads(-1), std::nullopt);
  EXPECT_EQ(live_pool_threads(), render_pool_thread_count());
}

// A fork while another thread builds the pool for the first time, held in
// the middle of that build: the child has none of the parent's threads and
// builds a pool of its own when it needs one.
TEST(RenderPool, AForkDuringTheFirstBuildLeavesTheChildAPoolOfItsOwn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Their allocators' locks may be held at the fork by the threads the build
  // has just started, where the C library's are taken care of.
  GTEST_SKIP() << "the sanitizers' allocators cannot be forked with many threads";
#else
  if (live_pool_threads() != 0) GTEST_SKIP() << "the pool was built by an earlier test of this process";
  static const bool fork_seen = pthread_atfork([] { fork_begun = true; }, nullptr, nullptr) == 0;
  ASSERT_TRUE(fork_seen);
  std::thread builder([] {
    pause_in_pool_build = true;
    run_on_render_pool([] {});
  });
  await(paused_in_pool_build);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);
    bool ran = false;
    run_on_render_pool([&] { ran = on_render_pool_thread(); });
    ::_exit(ran ? 0 : 1);
  }
  builder.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's pool never ran: " << status;
#endif
}

// Leaving the program while renders run: the pool's threads go on rendering
// while the exit handlers run and destroy the program's statics, until the
// process ends. In a child process (this test program again, asked by the
// environment) renders of every kind of layer run on several threads; it
// leaves through exit() and, in an exit handler that runs after the statics
// made by the renders are gone, waits for further renders to finish and has a
// pool thread read the default copyright text. Any sanitizer report, crash or
// changed text fails the child.
constexpr const char* leave_while_rendering = "VELTRANO_TEST_LEAVE_WHILE_RENDERING";
std::atomic<int> renders_done{0};
const std::string* expected_copyright_text = nullptr;

[[noreturn]] void render_until_exit() {
  // Registered before any render made its statics, so run after they are destroyed.
  std::atexit([] {
    const int seen = renders_done;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); renders_done < seen + 4;) {
      if (std::chrono::steady_clock::now() > until) ::_exit(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool intact = false;
    run_on_render_pool([&] { intact = model::TextOptions{}.copyright.text == *expected_copyright_text; });
    if (!intact) ::_exit(3);
  });
  expected_copyright_text = new std::string(model::default_copyright_options().text);
  for (int i = 0; i < 4; ++i) {
    std::thread([] {
      RenderRequest request = small_render();
      request.textOptions.logo.brand = model::LogoBrand::sony;
      request.textOptions.copyright.enabled = true;
      request.textOptions.custom[model::LayerField::custom1] = "自定义";
      for (;;) {
        if (render_watermark(request)) ++renders_done;
      }
    }).detach();
  }
  while (renders_done < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::exit(0);
}

TEST(RenderPool, LeavingTheProgramWhileRendersRunIsClean) {
  if (std::getenv(leave_while_rendering)) render_until_exit();
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.push_back(std::string(leave_while_rendering) + "=1");
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=RenderPool.LeavingTheProgramWhileRendersRunIsClean";
  char* argv[] = {program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
  }
  posix_spawn_file_actions_destroy(&actions);
}

TEST(EngineError, DisplayTexts) {
  struct Case {
    EngineError error;
    std::string text;
  };
  const Case cases[] = {
      {{ErrorKind::Superseded, ""}, "预览已被更新的设置替代"},
      {{ErrorKind::Io, "No such file or directory"}, "文件操作失败：No such file or directory"},
      {{ErrorKind::InvalidFrame, "边距须为 0–50%，模糊强度须为 0–100"}, "边框设置无效：边距须为 0–50%，模糊强度须为 0–100"},
      {{ErrorKind::TooLarge, ""}, "图像尺寸超出限制：输入最多 8000 万像素，成品最多 1 亿像素，单边最多 20000 像素"},
      {{ErrorKind::TooManyNames, ""}, "同名文件过多，请更换文件名后导出"},
      {{ErrorKind::Metadata, ""}, "拍摄信息读取失败："},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_engine_error(c.error), c.text);
}

TEST(CancelToken, SupersededWhenTheCounterMovesOn) {
  EXPECT_TRUE(is_superseded(CancelToken{}));
  EXPECT_TRUE(is_superseded(CancelToken{nullptr, 42}));

  auto counter = std::make_shared<std::atomic<std::uint64_t>>(7);
  CancelToken token{counter, 7};
  EXPECT_TRUE(is_superseded(token));
  counter->store(8);
  auto r = is_superseded(token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Superseded);
}

TEST(RenderPool, NamedThreadsAtMostEight) {
  EXPECT_EQ(render_thread_name(0), "photo-render-0");
  EXPECT_EQ(render_thread_name(7), "photo-render-7");
  const std::size_t threads = render_pool_thread_count();
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, 8u);

  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<bool> caller_ran_rows{false};
  const auto caller = std::this_thread::get_id();
  run_on_render_pool([&] {
    EXPECT_TRUE(on_render_pool_thread());
    EXPECT_NE(std::this_thread::get_id(), caller);
    auto r = parallel_rows(2000, CancelToken{}, [&](std::uint32_t) -> Result<void> {
      if (std::this_thread::get_id() == caller) caller_ran_rows = true;
      std::lock_guard lock(mutex);
      names.insert(current_thread_name());
      return {};
    });
    EXPECT_TRUE(r);
  });
  EXPECT_FALSE(on_render_pool_thread());
  EXPECT_FALSE(caller_ran_rows);
  ASSERT_FALSE(names.empty());
  EXPECT_LE(names.size(), threads);
  for (const auto& name : names) EXPECT_EQ(name.rfind("photo-render-", 0), 0u) << name;
}

// A child of fork() has none of the pool's threads; work it hands over must
// still run (the export tests, for one, write in such children).
TEST(RenderPool, ForkedChildBuildsAPoolOfItsOwn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Their allocators' locks may be held by a worker at the fork, where the
  // C library's are taken care of.
  GTEST_SKIP() << "the sanitizers' allocators cannot be forked with many threads";
#else
  run_on_render_pool([] {});
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);
    std::atomic<int> ran{0};
    {
      RenderPoolBatch batch;
      for (int i = 0; i < 100; ++i) batch.post([&] { ran += on_render_pool_thread(); });
    }
    bool rendered = false;
    run_on_render_pool([&] { rendered = on_render_pool_thread(); });
    ::_exit(ran == 100 && rendered && live_pool_threads() == render_pool_thread_count() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

TEST(RenderPool, RunsAtOnceOnAPoolThread) {
  run_on_render_pool([] {
    const auto outer = std::this_thread::get_id();
    bool same = false;
    run_on_render_pool([&] { same = std::this_thread::get_id() == outer; });
    EXPECT_TRUE(same);
  });
}

TEST(ParallelRows, FirstFailureEndsTheLoop) {
  std::atomic<int> ran{0};
  auto r = parallel_rows(100000, CancelToken{}, [&](std::uint32_t row) -> Result<void> {
    ++ran;
    if (row == 10) return fail(ErrorKind::Image, "row 10");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (EngineError{ErrorKind::Image, "row 10"}));
  EXPECT_LT(ran.load(), 100000);
}

TEST(ParallelRows, EachRowAsksTheToken) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::atomic<int> ran{0};
  auto r = parallel_rows(100000, CancelToken{counter, 1}, [&](std::uint32_t row) -> Result<void> {
    if (row == 0) counter->store(2);
    ++ran;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Superseded);
  EXPECT_LT(ran.load(), 100000);
}

TEST(ParallelRows, EveryRowOnce) {
  std::vector<std::atomic<int>> seen(5000);
  ASSERT_TRUE(parallel_rows(5000, CancelToken{}, [&](std::uint32_t row) -> Result<void> {
    ++seen[row];
    return {};
  }));
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  EXPECT_TRUE(parallel_rows(0, CancelToken{}, [](std::uint32_t) -> Result<void> { return fail(ErrorKind::Io); }));
}

TEST(RenderPoolBatch, WaitReturnsOnceEveryPieceRanOnThePool) {
  std::atomic<int> ran{0};
  std::atomic<int> on_pool{0};
  RenderPoolBatch batch;
  for (int i = 0; i < 200; ++i) {
    batch.post([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (on_render_pool_thread()) ++on_pool;
      ++ran;
    });
  }
  batch.wait();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(on_pool.load(), 200);
}

TEST(RenderPoolBatch, RunsAtOnceOnAPoolThreadAndRethrowsOnWait) {
  run_on_render_pool([] {
    RenderPoolBatch batch;
    bool ran = false;
    batch.post([&] { ran = true; });
    EXPECT_TRUE(ran);  // no pool thread waits for the queue
  });
  RenderPoolBatch batch;
  batch.post([] { throw std::runtime_error("piece failed"); });
  batch.post([] {});
  EXPECT_THROW(batch.wait(), std::runtime_error);
  EXPECT_NO_THROW(batch.wait());
}

}  // namespace
}  // namespace veltrano::engine
