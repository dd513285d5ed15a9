// A shared value filled at most once: the first complete store wins and
// readers see either nothing or the stored value. Filling counts as a cache
// fill, not a change, so it is allowed through a const reference.
#pragma once

#include <memory>
#include <mutex>

namespace veltrano::engine {

template <class T>
class OnceSlot {
 public:
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Stores `value` unless the slot is filled already; returns what the slot holds.
  std::shared_ptr<const T> fill(std::shared_ptr<const T> value) const {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const T> value_;
};

}  // namespace veltrano::engine
