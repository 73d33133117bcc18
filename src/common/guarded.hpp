// A value under a mutex with a poisoned mark.
//
// A lock object that is destroyed while an exception unwinds the stack (a fatal
// error met while the lock is held) marks the state poisoned for the rest of the
// process. Every later lock() still succeeds and reports poisoned(); callers then
// follow their own rule (a reader takes the value as empty, a writer skips).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace tarrow {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&& other) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (g_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        g_->poisoned_.store(true);
      }
    }
    [[nodiscard]] bool poisoned() const { return g_->poisoned_.load(); }
    T& operator*() const { return g_->value_; }
    T* operator->() const { return &g_->value_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  [[nodiscard]] Lock lock() { return Lock(*this); }
  [[nodiscard]] bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace tarrow
