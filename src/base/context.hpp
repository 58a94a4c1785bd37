// Context carries cancellation (with a cause), a deadline and typed values through every operation
// that may block. In-flight I/O registers a cancel callback so that Ctrl-C and deadlines stop work at
// once instead of being noticed by polling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/errors.hpp"

namespace kivo {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The sentinels reported by err() once a context is done.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

namespace detail {
struct CtxState;
}

// A typed key for context values: `inline const ContextKey<Logger> kLoggerKey;`
template <class T>
struct ContextKey {
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
};

class Context {
 public:
  // A never-cancelled root.
  static Context background();

  // Empty until done; then errCanceled() or errDeadlineExceeded().
  Error err() const;
  // The cause given to the cancel function, else err().
  Error cause() const;
  bool done() const { return static_cast<bool>(err()); }
  std::optional<Clock::time_point> deadline() const;

  // Runs fn exactly once when the context is cancelled (from the cancelling thread), or at once on the
  // calling thread when it already is. Returns an id for removeCallback; 0 when fn already ran.
  uint64_t onCancel(std::function<void()> fn) const;
  // Returns true when the callback was removed before it ran.
  bool removeCallback(uint64_t id) const;

  // Blocks until the context is done or `d` has passed; returns true when done.
  bool waitFor(Duration d) const;
  void wait() const;

  template <class T>
  const T* value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }

  const std::shared_ptr<detail::CtxState>& state() const { return s_; }
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}

 private:
  const void* lookup(const void* key) const;
  std::shared_ptr<detail::CtxState> s_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> withCancelCause(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point when);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d);

namespace detail {
Context withValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);
}

template <class T>
Context withValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::withValueImpl(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Registers a cancel callback for the lifetime of the guard (removed on destruction).
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.onCancel(std::move(fn))) {}
  ~CancelGuard() {
    if (id_) ctx_.removeCallback(id_);
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace kivo
