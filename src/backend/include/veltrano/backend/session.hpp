// The backend's one state object and the one lock in front of it.
//
// A command that leaves the lock through an exception (an unexpected fault,
// never an ordinary failure, which travels as a value) marks the lock broken:
// from then on every acquisition answers "处理状态异常，请重启软件" for the rest
// of the run, since the state may have been left half changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "veltrano/backend/paths.hpp"
#include "veltrano/engine/photo.hpp"
#include "veltrano/engine/render.hpp"

namespace veltrano::backend {

inline constexpr std::string_view broken_session_message = "处理状态异常，请重启软件";

using CancelCounter = std::atomic<std::uint64_t>;

struct Session {
  std::optional<std::filesystem::path> photo_path;
  // Read by running renders without the lock; written only under it.
  std::shared_ptr<CancelCounter> cancel_watermark = std::make_shared<CancelCounter>(0);
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  engine::SharedPhoto source_cache;
  engine::SharedPreview pending_preview;
  engine::SharedPreview committed_preview;
  std::uint64_t committed_revision = 0;
  std::uint64_t pending_request_id = 0;
  std::uint8_t pending_jpeg_quality = 0;
  std::uint8_t committed_jpeg_quality = 0;
};

// Stores max(counter, value), compared as unsigned numbers.
void raise_counter(CancelCounter& counter, std::uint64_t value);

class SessionMutex {
 public:
  // Holds the lock; marks it broken when destroyed by an exception's unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    Session& operator*() const { return owner_->session_; }
    Session* operator->() const { return &owner_->session_; }

   private:
    friend class SessionMutex;
    explicit Guard(SessionMutex& owner);

    SessionMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  SessionMutex() = default;
  SessionMutex(const SessionMutex&) = delete;
  SessionMutex& operator=(const SessionMutex&) = delete;

  // The held session, or "处理状态异常，请重启软件" once broken.
  Outcome<Guard> lock();

  // For tests: runs on every acquisition while the lock is held, so that a
  // test can raise a fault inside a command or act between its steps.
  void set_lock_hook(std::function<void(Session&)> hook) {
    std::lock_guard lock(mutex_);
    lock_hook_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
  Session session_;
  std::function<void(Session&)> lock_hook_;  // guarded by mutex_
};

using SharedSession = std::shared_ptr<SessionMutex>;

}  // namespace veltrano::backend
