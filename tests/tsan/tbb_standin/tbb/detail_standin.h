// The ThreadSanitizer build's stand-in for the part of oneTBB the render pool
// uses (task_arena, parallel_for, global_control, task_scheduler_observer).
// ThreadSanitizer sees no synchronisation inside the uninstrumented libtbb, so
// every hand-over of work to a pool thread would read as a race. This
// stand-in gives the same guarantees oneTBB documents (work handed to an
// arena happens before it runs; every iteration of parallel_for happens
// before it returns; the first exception of an iteration is rethrown to the
// caller) with std::thread, std::mutex and std::condition_variable, which the
// sanitizer understands, so that what it reports are races of the program.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tbb {
namespace standin {

// One arena: a queue of work and its worker threads, which live as long as
// the process (the render pool is never destroyed either).
struct Arena {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::function<void()>> queue;
  // Called by each worker once before its next piece of work (the observers' entry).
  std::vector<std::function<void()>> entry_calls;
  int threads = 1;
  bool started = false;

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(work));
    }
    work_ready.notify_one();
  }
  void start();
  void work_loop();
};

// The arena the calling thread works in: a worker's own, or the one whose
// execute() it is running; null outside every arena.
inline thread_local Arena* current_arena = nullptr;

inline void Arena::start() {
  std::lock_guard lock(mutex);
  if (started) return;
  started = true;
  for (int i = 0; i < threads; ++i) std::thread([this] { work_loop(); }).detach();
}

inline void Arena::work_loop() {
  current_arena = this;
  std::size_t entered = 0;
  for (;;) {
    std::function<void()> work;
    std::vector<std::function<void()>> entering;
    {
      std::unique_lock lock(mutex);
      work_ready.wait(lock, [&] { return !queue.empty(); });
      work = std::move(queue.front());
      queue.pop_front();
      entering.assign(entry_calls.begin() + static_cast<std::ptrdiff_t>(entered), entry_calls.end());
      entered = entry_calls.size();
    }
    for (const auto& enter : entering) enter();
    work();
  }
}

}  // namespace standin
}  // namespace tbb
