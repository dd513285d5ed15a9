// ThreadSanitizer stand-in for oneTBB's task_arena; see detail_standin.h.
#pragma once

#include "tbb/detail_standin.h"

namespace tbb {

class task_arena {
 public:
  explicit task_arena(int max_concurrency = 1, unsigned /*reserved_for_masters*/ = 1)
      : state_(std::make_shared<standin::Arena>()) {
    state_->threads = std::max(1, max_concurrency);
  }

  void initialize() { state_->start(); }

  // Runs `work` on one of the arena's threads; the caller goes on.
  template <class F>
  void enqueue(F&& work) {
    initialize();
    state_->post(std::function<void()>(std::forward<F>(work)));
  }

  // Runs `work` in the arena with the calling thread taking part, as oneTBB
  // does when the arena has a free slot for it.
  template <class F>
  auto execute(F&& work) -> decltype(work()) {
    initialize();
    standin::Arena* outer = standin::current_arena;
    standin::current_arena = state_.get();
    struct Restore {
      standin::Arena* outer;
      ~Restore() { standin::current_arena = outer; }
    } restore{outer};
    return work();
  }

  const std::shared_ptr<standin::Arena>& state() const { return state_; }

 private:
  std::shared_ptr<standin::Arena> state_;
};

}  // namespace tbb
