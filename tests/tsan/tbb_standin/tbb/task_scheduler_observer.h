// ThreadSanitizer stand-in for oneTBB's task_scheduler_observer; see detail_standin.h.
#pragma once

#include "tbb/task_arena.h"

namespace tbb {

class task_scheduler_observer {
 public:
  explicit task_scheduler_observer(task_arena& arena) : arena_(arena.state()) {}
  virtual ~task_scheduler_observer() = default;

  // Workers call on_scheduler_entry(true) once before their next piece of
  // work; the pool never stops observing, so observe(false) does nothing.
  void observe(bool state = true) {
    if (!state) return;
    std::lock_guard lock(arena_->mutex);
    arena_->entry_calls.push_back([this] { on_scheduler_entry(true); });
  }
  virtual void on_scheduler_entry(bool /*worker*/) {}
  virtual void on_scheduler_exit(bool /*worker*/) {}

 private:
  std::shared_ptr<standin::Arena> arena_;
};

}  // namespace tbb
