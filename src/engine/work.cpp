// The render pool: at most eight worker threads named "photo-render-{i}",
// all started when the pool is built, so that a thread the system refuses is
// seen there and nowhere later: the build then stops the threads it started
// and fails. Until the next render builds again, row loops and batches run on
// their caller without asking the system once more for every loop. Renders are
// handed to the threads while the caller waits outside; row loops and pixel
// bands are claimed in chunks by the calling thread and by whichever workers
// are idle, so a loop always finishes even when every worker is busy. An idle
// worker watches the queue for half a millisecond, while a core is free, and
// then sleeps on it. Work is left to watchers only while they are seen to
// run, and once one finds that another program's thread took its core, no
// worker watches for a while. A child of fork() has none of the threads, so it
// forgets the pool and builds its own when it needs one.
#include "veltrano/engine/work.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace veltrano::engine {
namespace {

constexpr std::size_t max_render_threads = 8;
// Chunks of a row loop per thread taking part: enough to even out rows of
// unequal cost, few enough that claiming them costs nothing.
constexpr std::size_t chunks_per_thread = 8;
// How long an idle worker watches the queue before it sleeps: long enough for
// the bands a decode posts one after the other, far shorter than a
// scheduler that spins until it yields.
constexpr auto idle_watch = std::chrono::microseconds(500);
// A watcher shows every microsecond or so that it runs. One not seen for this
// long may have lost its core, and a post then wakes a sleeper rather than
// leave its work to it.
constexpr auto watcher_silence = std::chrono::microseconds(20);
// How long no worker watches once a watcher found that a thread of another
// program took its core: the cores are busy then, a watcher only takes time from the
// threads on them, and the work it would take may wait for it for a whole
// time slice. Lost again soon after a pause, the next pause is twice as long,
// up to a second, so that on cores that stay busy the watch is rarely tried.
constexpr auto watch_pause = std::chrono::milliseconds(20);
constexpr auto longest_watch_pause = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

std::int64_t clock_ticks() { return Clock::now().time_since_epoch().count(); }

constexpr std::int64_t ticks(Clock::duration d) { return d.count(); }

// How often the calling thread has had its core taken by another thread; an
// interrupt or the host of a virtual machine taking it is not counted.
long preemptions() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// The threads of the whole system that run or wait for a core just now, as
// the kernel counts them in /proc/loadavg ("0.52 0.58 0.59 3/467 12345");
// none when that cannot be read.
std::optional<std::size_t> threads_running() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view fields(text, static_cast<std::size_t>(n));
  for (int skip = 0; skip < 3; ++skip) {
    const std::size_t space = fields.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    fields.remove_prefix(space + 1);
  }
  std::size_t running = 0;
  const auto [end, ec] = std::from_chars(fields.data(), fields.data() + fields.size(), running);
  if (ec != std::errc{} || end == fields.data()) return std::nullopt;
  return running;
}

// The cores this process may run on, or the machine's when that cannot be
// told, or 1.
std::size_t allowed_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

thread_local bool is_pool_thread = false;

using Job = std::move_only_function<void()>;

class RenderPool {
 public:
  // Every thread runs before this returns; std::system_error when one cannot
  // be started, after the ones that were have ended.
  explicit RenderPool(std::size_t count) : size_(count), seen_(std::make_unique<Seen[]>(count)) {
    threads_.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this, i] { work(i); });
        // Named here, so that every thread carries its name once the pool is built.
        pthread_setname_np(threads_.back().native_handle(), render_thread_name(i).substr(0, 15).c_str());
      }
    } catch (...) {
      stop();
      throw;
    }
  }

  std::size_t size() const { return size_; }

  // Jobs catch what they throw: a worker never ends.
  void post(Job job) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      // A watcher that runs takes the job without being woken (a system call).
      // Counted before the job is in sight: the watcher that takes it stops
      // showing that it runs as soon as it sees it, and counted after, it
      // would be missed and a sleeper woken for nothing.
      const std::size_t running = running_watchers(queue_.size() + 1);
      queue_.push_back(std::move(job));
      queued_.store(queue_.size(), std::memory_order_relaxed);
      wake = sleeping_ > 0 && queue_.size() > running;
    }
    if (wake) ready_.notify_one();
  }

 private:
  // When a watcher was last seen running, 0 while it does not watch; a line
  // of its own, since it is written all the while.
  struct alignas(64) Seen {
    std::atomic<std::int64_t> at{0};
  };

  // The watchers seen running just now, counted up to `enough`.
  std::size_t running_watchers(std::size_t enough) const {
    if (watching_.load(std::memory_order_relaxed) == 0) return 0;
    const std::int64_t now = clock_ticks();
    std::size_t running = 0;
    for (std::size_t i = 0; i < size_ && running < enough; ++i) {
      const std::int64_t at = seen_[i].at.load(std::memory_order_relaxed);
      if (at != 0 && now - at < ticks(watcher_silence)) ++running;
    }
    return running;
  }

  void work(std::size_t index) {
    is_pool_thread = true;
    for (;;) {
      watch_queue(seen_[index].at);
      Job job;
      {
        std::unique_lock lock(mutex_);
        if (queue_.empty() && !stopping_) {
          ++sleeping_;
          ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
          --sleeping_;
        }
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_relaxed);
      }
      busy_.fetch_add(1, std::memory_order_relaxed);
      job();
      busy_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Watches the queue for a moment before sleeping on it: work handed over
  // in quick succession (a loop's helpers, bands posted as rows decode) then
  // starts without a wake-up. Only while a core stays free for a thread with
  // work, the caller's included: a watcher never takes one from them; and not
  // while other programs keep the cores busy.
  void watch_queue(std::atomic<std::int64_t>& seen) {
    if (clock_ticks() < paused_until_.load(std::memory_order_relaxed)) return;
    watching_.fetch_add(1, std::memory_order_relaxed);
    const auto crowded = [&] {
      return busy_.load(std::memory_order_relaxed) + watching_.load(std::memory_order_relaxed) >= size();
    };
    if (!crowded()) {
      const long preempted = preemptions();
      std::int64_t now = clock_ticks();
      const std::int64_t until = now + ticks(idle_watch);
      seen.store(now, std::memory_order_relaxed);
      for (unsigned i = 1; queued_.load(std::memory_order_relaxed) == 0; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 16 != 0) continue;
        const std::int64_t last = now;
        now = clock_ticks();
        // Off its core for a while: if another thread took it, it sleeps,
        // and if other programs keep the cores busy, watching pauses; if an
        // interrupt took it, it watches on.
        if (now - last >= ticks(watcher_silence) && preemptions() != preempted) {
          if (others_keep_cores_busy()) pause_watching(now);
          break;
        }
        if (now >= until || crowded()) break;
        seen.store(now, std::memory_order_relaxed);
      }
      seen.store(0, std::memory_order_relaxed);
    }
    watching_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Whether threads of other programs (all that run on the system, less the
  // pool's own and the thread that hands it work) fill half the cores this
  // process may use, or one of them. A watcher whose core one of the pool's
  // own threads took merely sleeps: the pool's threads often outnumber the
  // free cores for a moment, and pausing then would slow every load on a
  // quiet machine.
  bool others_keep_cores_busy() const {
    const std::optional<std::size_t> running = threads_running();
    if (!running) return false;
    const std::size_t ours = busy_.load(std::memory_order_relaxed) + watching_.load(std::memory_order_relaxed) + 1;
    const std::size_t others = *running > ours ? *running - ours : 0;
    return others >= std::max<std::size_t>(1, cores_ / 2);
  }

  void pause_watching(std::int64_t now) {
    const std::int64_t last_until = paused_until_.load(std::memory_order_relaxed);
    if (now < last_until) return;  // a watch begun before the pause began
    std::int64_t pause = ticks(watch_pause);
    if (now - last_until < pause) {
      pause = std::min(2 * pause_.load(std::memory_order_relaxed), ticks(longest_watch_pause));
    }
    pause_.store(pause, std::memory_order_relaxed);
    paused_until_.store(now + pause, std::memory_order_relaxed);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::atomic<std::size_t> queued_{0};    // queue_.size(), for the watchers
  std::atomic<std::size_t> watching_{0};  // workers in watch_queue()
  std::atomic<std::size_t> busy_{0};      // workers running a job
  std::atomic<std::int64_t> paused_until_{0};  // no watching before this clock reading
  std::atomic<std::int64_t> pause_{0};         // the length of the last pause
  std::size_t sleeping_ = 0;              // workers waiting on ready_
  bool stopping_ = false;
  // Read by the workers while the builder still adds threads.
  const std::size_t size_;
  const std::size_t cores_ = allowed_cores();
  const std::unique_ptr<Seen[]> seen_;
  std::vector<std::thread> threads_;
};

std::mutex pool_mutex;
std::atomic<RenderPool*> pool{nullptr};  // lives until the process ends
// Set when a build fails and cleared by the next build, which only a render
// asks for while it is set; until then loops and batches outside the pool run
// on their callers instead of asking the system again for every loop.
std::atomic<bool> build_refused{false};

// fork() takes pool_mutex first, so no build is half done in the child.
void forget_pool_in_child() {
  pool.store(nullptr, std::memory_order_relaxed);
  build_refused.store(false, std::memory_order_relaxed);
  pool_mutex.unlock();
}

// Registered as the program starts, before any thread can take pool_mutex:
// registered at the first build instead, a fork while that build held the
// lock would leave the child with a lock nobody there releases.
[[maybe_unused]] const bool fork_handlers_registered =
    pthread_atfork([] { pool_mutex.lock(); }, [] { pool_mutex.unlock(); }, forget_pool_in_child) == 0;

RenderPool& built_pool() {
  if (RenderPool* p = pool.load(std::memory_order_acquire)) return *p;
  render_pool_once_init();
  return *pool.load(std::memory_order_acquire);
}

// For row loops and batches started outside the pool (loading, export): they
// run on the calling thread alone when the pool cannot be built.
RenderPool* pool_or_none() {
  if (RenderPool* p = pool.load(std::memory_order_acquire)) return p;
  if (build_refused.load(std::memory_order_relaxed)) return nullptr;
  try {
    return &built_pool();
  } catch (const RenderPoolError&) {
    return nullptr;
  }
}

struct RowFailure {
  EngineError error;
};

// One row loop: chunks of rows claimed in turn by the caller and by helpers.
struct RowLoop {
  std::atomic<std::uint32_t> next{0};
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
  bool finished = false;  // no helper starts once set
  std::exception_ptr failure;
};

// Runs rows 0..count through `row` on the calling thread and on up to
// `helpers` pool threads; rethrows the first exception a row raised, after
// every helper has let go of `row`.
void run_rows(RenderPool* p, std::uint32_t count, const std::function<void(std::uint32_t)>& row) {
  // A pool thread that runs a loop is one of the pool's threads already.
  const std::size_t helpers = p ? p->size() - (is_pool_thread ? 1 : 0) : 0;
  const std::uint32_t grain =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, count / (chunks_per_thread * (helpers + 1))));
  auto loop = std::make_shared<RowLoop>();
  // Used by a helper only while it counts as running, so `row` is still there.
  auto run_chunks = [&row, count, grain](RowLoop& l) {
    for (;;) {
      const std::uint32_t begin = l.next.fetch_add(grain);
      if (begin >= count) return;
      const std::uint32_t end = std::min(count, begin + grain);
      try {
        for (std::uint32_t i = begin; i < end; ++i) row(i);
      } catch (...) {
        std::lock_guard lock(l.mutex);
        if (!l.failure) l.failure = std::current_exception();
        l.next.store(count);
        return;
      }
    }
  };

  const std::size_t chunks = (std::size_t{count} + grain - 1) / grain;
  const std::size_t wanted = chunks == 0 ? 0 : std::min(helpers, chunks - 1);
  for (std::size_t h = 0; h < wanted; ++h) {
    try {
      p->post([loop, run_chunks] {
        {
          std::lock_guard lock(loop->mutex);
          if (loop->finished) return;
          ++loop->running;
        }
        run_chunks(*loop);
        std::lock_guard lock(loop->mutex);
        if (--loop->running == 0) loop->idle.notify_all();
      });
    } catch (const std::bad_alloc&) {
      break;  // the rows left are run here
    }
  }
  run_chunks(*loop);

  std::unique_lock lock(loop->mutex);
  loop->finished = true;
  loop->idle.wait(lock, [&] { return loop->running == 0; });
  if (loop->failure) std::rethrow_exception(std::exchange(loop->failure, nullptr));
}

}  // namespace

Result<void> is_superseded(const CancelToken& token) {
  if (token.counter && token.counter->load(std::memory_order_acquire) != token.request_id) {
    return fail(ErrorKind::Superseded);
  }
  return {};
}

std::string render_thread_name(std::size_t index) { return fmt::format("photo-render-{}", index); }

std::size_t render_pool_thread_count() { return std::min(allowed_cores(), max_render_threads); }

void render_pool_once_init() {
  std::lock_guard lock(pool_mutex);
  if (pool.load(std::memory_order_relaxed)) return;
  try {
    pool.store(new RenderPool(render_pool_thread_count()), std::memory_order_release);
  } catch (const std::exception& e) {
    build_refused.store(true, std::memory_order_relaxed);
    throw RenderPoolError(fmt::format("创建图像工作线程失败：{}", e.what()));
  }
  build_refused.store(false, std::memory_order_relaxed);
}

bool on_render_pool_thread() { return is_pool_thread; }

void run_on_render_pool(const std::function<void()>& work) {
  if (is_pool_thread) {
    work();
    return;
  }
  RenderPool& p = built_pool();
  std::promise<void> done;
  p.post([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

struct RenderPoolBatch::State {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t pending = 0;
  std::exception_ptr failure;

  void run(const std::function<void()>& work) {
    std::exception_ptr caught;
    try {
      work();
    } catch (...) {
      caught = std::current_exception();
    }
    std::lock_guard lock(mutex);
    if (caught && !failure) failure = caught;
    if (--pending == 0) idle.notify_all();
  }
};

RenderPoolBatch::RenderPoolBatch() : state_(std::make_shared<State>()) {}

RenderPoolBatch::~RenderPoolBatch() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->pending == 0; });
}

void RenderPoolBatch::post(std::function<void()> work) {
  auto count_in = [&] {
    std::lock_guard lock(state_->mutex);
    ++state_->pending;
  };
  if (is_pool_thread) {
    count_in();
    state_->run(work);
    return;
  }
  RenderPool* p = pool_or_none();
  count_in();
  if (!p) {
    state_->run(work);
    return;
  }
  try {
    p->post([state = state_, work = std::move(work)] { state->run(work); });
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    --state_->pending;
    throw;
  }
}

void RenderPoolBatch::wait() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->pending == 0; });
  if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
}

Result<void> parallel_rows(std::uint32_t count, const CancelToken& token,
                           const std::function<Result<void>(std::uint32_t)>& body) {
  try {
    run_rows(pool_or_none(), count, [&](std::uint32_t row) {
      if (auto r = is_superseded(token); !r) throw RowFailure{r.error()};
      if (auto r = body(row); !r) throw RowFailure{r.error()};
    });
  } catch (RowFailure& f) {
    return std::unexpected(std::move(f.error));
  }
  return {};
}

void parallel_pixel_bands(std::size_t pixels, const std::function<void(std::size_t first, std::size_t count)>& body) {
  const std::size_t bands = (pixels + pixel_band_size - 1) / pixel_band_size;
  (void)parallel_rows(static_cast<std::uint32_t>(bands), CancelToken{}, [&](std::uint32_t band) -> Result<void> {
    const std::size_t first = std::size_t{band} * pixel_band_size;
    body(first, std::min(pixel_band_size, pixels - first));
    return {};
  });
}

}  // namespace veltrano::engine
