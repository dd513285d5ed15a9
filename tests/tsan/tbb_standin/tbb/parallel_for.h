// ThreadSanitizer stand-in for oneTBB's parallel_for over an index range; see
// detail_standin.h. The calling thread takes part, so the loop finishes even
// when every other thread of the arena is busy; helpers that start after the
// loop has ended touch nothing of it.
#pragma once

#include <utility>

#include "tbb/detail_standin.h"

namespace tbb {

template <class Index, class Body>
void parallel_for(Index first, Index last, const Body& body) {
  if (!(first < last)) return;
  const std::size_t count = static_cast<std::size_t>(last - first);
  standin::Arena* arena = standin::current_arena;
  const std::size_t helpers = arena ? static_cast<std::size_t>(arena->threads) : 0;
  const std::size_t grain = std::max<std::size_t>(1, count / (8 * (helpers + 1)));

  struct Loop {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
    bool finished = false;  // no helper may start once set
    std::exception_ptr failure;
  };
  auto loop = std::make_shared<Loop>();

  // Claims and runs chunks until none is left or an iteration threw.
  auto run_chunks = [&body, &loop, first, count, grain] {
    for (;;) {
      const std::size_t begin = loop->next.fetch_add(grain);
      if (begin >= count) return;
      const std::size_t end = std::min(count, begin + grain);
      try {
        for (std::size_t i = begin; i < end; ++i) body(static_cast<Index>(first + static_cast<Index>(i)));
      } catch (...) {
        std::lock_guard lock(loop->mutex);
        if (!loop->failure) loop->failure = std::current_exception();
        loop->next.store(count);
        return;
      }
    }
  };

  if (arena != nullptr && count > grain) {
    const std::size_t wanted = std::min(helpers, (count + grain - 1) / grain - 1);
    for (std::size_t h = 0; h < wanted; ++h) {
      arena->post([loop, run_chunks] {
        {
          std::lock_guard lock(loop->mutex);
          if (loop->finished) return;
          ++loop->running;
        }
        run_chunks();
        std::lock_guard lock(loop->mutex);
        if (--loop->running == 0) loop->idle.notify_all();
      });
    }
  }
  run_chunks();

  std::exception_ptr failure;
  {
    std::unique_lock lock(loop->mutex);
    loop->finished = true;
    loop->idle.wait(lock, [&] { return loop->running == 0; });
    // Taken out, so that no helper ends the exception's life: its reference
    // count lives in the uninstrumented C++ runtime.
    failure = std::exchange(loop->failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tbb
