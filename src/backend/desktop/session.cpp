// The session lock with its broken state, and the counters' atomic maximum.
#include "veltrano/backend/session.hpp"

#include <exception>

namespace veltrano::backend {

void raise_counter(CancelCounter& counter, std::uint64_t value) {
  std::uint64_t current = counter.load(std::memory_order_acquire);
  while (current < value && !counter.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
  }
}

SessionMutex::Guard::Guard(SessionMutex& owner)
    : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

SessionMutex::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

SessionMutex::Guard::~Guard() {
  // Still under the lock here: the unique_lock member is released after this body.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->broken_ = true;
}

Outcome<SessionMutex::Guard> SessionMutex::lock() {
  Guard guard(*this);
  if (broken_) return refuse(broken_session_message);
  if (lock_hook_) lock_hook_(session_);
  return guard;
}

}  // namespace veltrano::backend
