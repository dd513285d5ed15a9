// The render pool: one oneTBB arena of at most eight worker threads named
// "photo-render-{i}", built on first use. Renders are enqueued into the arena
// so that they run on pool threads while the caller waits outside it; row
// loops and pixel bands are spread over it.
#include "veltrano/engine/work.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

namespace veltrano::engine {
namespace {

constexpr std::size_t max_render_threads = 8;

thread_local bool is_pool_thread = false;

class NamingObserver final : public tbb::task_scheduler_observer {
 public:
  explicit NamingObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~NamingObserver() override { observe(false); }

  void on_scheduler_entry(bool worker) override {
    if (!worker || is_pool_thread) return;
    is_pool_thread = true;
    std::string name = render_thread_name(next_index_.fetch_add(1));
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  }

 private:
  std::atomic<std::size_t> next_index_{0};
};

struct RenderPool {
  explicit RenderPool(std::size_t threads)
      // The arena keeps no slot for outside threads: work handed to it runs on workers.
      : control(tbb::global_control::max_allowed_parallelism, threads + 1),
        arena(static_cast<int>(threads), 0),
        observer(arena) {
    arena.initialize();
  }

  tbb::global_control control;
  tbb::task_arena arena;
  NamingObserver observer;
};

std::mutex pool_mutex;
RenderPool* pool = nullptr;  // lives until the process ends

RenderPool& built_pool() {
  render_pool_once_init();
  return *pool;
}

// For row loops and batches started outside the pool (loading, export): they
// run on the calling thread alone when the pool cannot be built.
RenderPool* pool_or_none() {
  try {
    return &built_pool();
  } catch (const RenderPoolError&) {
    return nullptr;
  }
}

struct RowFailure {
  EngineError error;
};

}  // namespace

Result<void> is_superseded(const CancelToken& token) {
  if (token.counter && token.counter->load(std::memory_order_acquire) != token.request_id) {
    return fail(ErrorKind::Superseded);
  }
  return {};
}

std::string render_thread_name(std::size_t index) { return fmt::format("photo-render-{}", index); }

std::size_t render_pool_thread_count() {
  std::size_t parallelism = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) parallelism = static_cast<std::size_t>(CPU_COUNT(&set));
  if (parallelism == 0) parallelism = std::thread::hardware_concurrency();
  if (parallelism == 0) return 1;
  return std::min(parallelism, max_render_threads);
}

void render_pool_once_init() {
  std::lock_guard lock(pool_mutex);
  if (pool) return;
  try {
    pool = new RenderPool(render_pool_thread_count());
  } catch (const std::exception& e) {
    throw RenderPoolError(fmt::format("创建图像工作线程失败：{}", e.what()));
  }
}

bool on_render_pool_thread() { return is_pool_thread; }

void run_on_render_pool(const std::function<void()>& work) {
  if (is_pool_thread) {
    work();
    return;
  }
  RenderPool& p = built_pool();
  std::promise<void> done;
  p.arena.enqueue([&] {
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
    p->arena.enqueue([state = state_, work = std::move(work)] { state->run(work); });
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
  std::optional<EngineError> failure;
  auto loop = [&] {
    try {
      tbb::parallel_for(std::uint32_t{0}, count, [&](std::uint32_t row) {
        if (auto r = is_superseded(token); !r) throw RowFailure{r.error()};
        if (auto r = body(row); !r) throw RowFailure{r.error()};
      });
    } catch (RowFailure& f) {
      failure = std::move(f.error);
    }
  };
  if (is_pool_thread) {
    loop();
  } else if (RenderPool* p = pool_or_none()) {
    p->arena.execute(loop);
  } else {
    for (std::uint32_t row = 0; row < count && !failure; ++row) {
      if (auto r = is_superseded(token); !r) failure = r.error();
      else if (auto b = body(row); !b) failure = b.error();
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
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
