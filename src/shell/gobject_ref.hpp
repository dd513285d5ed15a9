// An owning reference to a GObject: unreferenced when the holder goes away.
// Move-only; a holder moved to another thread carries the reference along.
#pragma once

#include <glib-object.h>

#include <utility>

namespace veltrano::shell {

template <class T>
class GRef {
 public:
  GRef() = default;
  static GRef adopt(T* object) { return GRef(object); }
  static GRef retain(T* object) { return GRef(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }

  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(nullptr); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit GRef(T* object) : object_(object) {}
  void reset(T* object) {
    if (object_) g_object_unref(object_);
    object_ = object;
  }

  T* object_ = nullptr;
};

}  // namespace veltrano::shell
