// The async runtime of the commands on plain threads. Both pools start their
// threads on demand: the workers up to their fixed count, the blocking pool up
// to its cap, whose idle threads end after a while. A task that throws ends
// quietly; the thread goes on with the next one.
#include "veltrano/shell/task_runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace veltrano::shell {

class ThreadTaskRuntime::Pool {
 public:
  Pool(const char* name, std::size_t max_threads, std::optional<std::chrono::milliseconds> keep_alive)
      : shared_(std::make_shared<Shared>()), name_(name), max_threads_(max_threads), keep_alive_(keep_alive) {}

  ~Pool() {
    finish();
    join();
  }

  // From now on idle threads end instead of waiting; queued tasks still run.
  void finish() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->work.notify_all();
  }

  void join() {
    std::unique_lock lock(shared_->mutex);
    shared_->exited.wait(lock, [&] { return shared_->threads == 0; });
  }

  bool quiet() {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads == 0 && shared_->queue.empty();
  }

  void push(Task task) {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->queue.push_back(std::move(task));
      // Idle threads that were woken but have not run yet still count as idle,
      // so each queued task is matched with one thread.
      if (shared_->idle >= shared_->queue.size()) {
        shared_->work.notify_one();
      } else if (shared_->threads < max_threads_) {
        try {
          std::thread(run, shared_, name_, keep_alive_).detach();
          ++shared_->threads;
        } catch (const std::system_error&) {
          // Without any thread nothing would ever run the queue: drop it, so
          // that the tasks' answers report the failure instead of hanging.
          if (shared_->threads == 0) dropped.swap(shared_->queue);
        }
      }
    }
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable exited;
    std::deque<Task> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };

  static void run(std::shared_ptr<Shared> shared, const char* name,
                  std::optional<std::chrono::milliseconds> keep_alive) {
    pthread_setname_np(pthread_self(), name);
    std::unique_lock lock(shared->mutex);
    for (;;) {
      bool timed_out = false;
      while (shared->queue.empty() && !shared->stopping && !timed_out) {
        ++shared->idle;
        if (keep_alive) {
          timed_out = shared->work.wait_for(lock, *keep_alive) == std::cv_status::timeout;
        } else {
          shared->work.wait(lock);
        }
        --shared->idle;
      }
      if (shared->queue.empty()) break;
      Task task = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
      }
      task = nullptr;
      lock.lock();
    }
    --shared->threads;
    shared->exited.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  const char* name_;
  std::size_t max_threads_;
  std::optional<std::chrono::milliseconds> keep_alive_;
};

namespace {

std::size_t default_worker_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

ThreadTaskRuntime::ThreadTaskRuntime() : ThreadTaskRuntime(Limits{}) {}

ThreadTaskRuntime::ThreadTaskRuntime(Limits limits)
    : workers_(std::make_unique<Pool>("veltrano-worker", limits.workers ? limits.workers : default_worker_count(),
                                      std::nullopt)),
      blocking_(std::make_unique<Pool>("veltrano-block", std::max<std::size_t>(1, limits.max_blocking),
                                       limits.blocking_keep_alive)) {}

// A task may hand over new ones to either pool while the other is being
// joined; once both pools are quiet at the same time, no task is left that
// could hand over another.
ThreadTaskRuntime::~ThreadTaskRuntime() {
  workers_->finish();
  blocking_->finish();
  do {
    workers_->join();
    blocking_->join();
  } while (!workers_->quiet() || !blocking_->quiet());
}

void ThreadTaskRuntime::spawn(Task task) { workers_->push(std::move(task)); }

void ThreadTaskRuntime::spawn_blocking(Task task) { blocking_->push(std::move(task)); }

}  // namespace veltrano::shell
