// The render pool: at most eight worker threads named "photo-render-{i}",
// all started when the pool is built, so that a thread the system refuses is
// seen there and nowhere later: the build then stops the threads it started
// and fails. Until the next render builds again, row loops and batches run on
// their caller without asking the system once more for every loop. Renders are
// handed to the threads while the caller waits outside; row loops and pixel
// bands are claimed in chunks by the calling thread and by whichever workers
// are idle, so a loop always finishes even when every worker is busy. An idle
// worker sleeps on the queue. A child of fork() has none of the threads, so it
// forgets the pool and builds its own when it needs one.
#include "veltrano/engine/work.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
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
  explicit RenderPool(std::size_t count) : size_(count) {
    threads_.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] { work(); });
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
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void work() {
    is_pool_thread = true;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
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
  bool stopping_ = false;
  const std::size_t size_;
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
