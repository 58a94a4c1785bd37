/*
 * Keeps contexts as a chain of shared states, each holding its parent: value lookups climb the
 * chain, while errors, deadlines and waiting go to the nearest cancellable state. Cancelling a
 * state records its error once, wakes its waiters and runs its callbacks; a cancellable child
 * registers as such a callback, which is how cancellation spreads downwards. Deadlines take the
 * same path from one background thread. A context with no cancellable state in its chain is never
 * done.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace kivo {

const Error& errCanceled() {
  static const Error e = sentinel("context canceled");
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error e = sentinel("context deadline exceeded");
  return e;
}

namespace detail {

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::shared_ptr<CtxState> parent;
  // Value node: key/value; cancel node: owns cancellation. Value nodes delegate cancellation to the
  // nearest cancel ancestor.
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  Error err;
  Error cause;
  // Starts at 1 because 0 stands for "no callback" in onCancel, removeCallback and parentCallback.
  // Rising ids in an ordered map also make callbacks run in the order they were registered.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t parentCallback = 0;
  CtxState* cancelOwner() {
    CtxState* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }

  // The first call wins and later ones return at once, so err and cause never change once set.
  // Callbacks are swapped out and run after mu is released, because a child's callback locks this
  // same mutex to detach itself and would otherwise deadlock.
  void cancel(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    // Detach from the parent so a long-lived parent does not keep a callback per finished child.
    if (parentCallback && parent) {
      if (CtxState* owner = parent->cancelOwner()) {
        std::lock_guard lk(owner->mu);
        owner->callbacks.erase(parentCallback);
      }
    }
  }
};

namespace {

// One thread serves every deadline of the process.
class Timer {
 public:
  static Timer& instance() {
    static Timer* t = new Timer();  // never destroyed: contexts may outlive static destruction
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<CtxState> s) {
    {
      std::lock_guard lk(mu_);
      q_.push(Item{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    // The new deadline may be earlier than the one the loop is sleeping towards, so it has to wake
    // and look at the top again.
    cv_.notify_all();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<CtxState> s;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      Item it = q_.top();
      q_.pop();
      // Cancelling runs callbacks on this thread, and one that sets a new deadline needs mu_ in
      // add. A slow callback delays the deadlines behind it.
      lk.unlock();
      // The queue holds weak pointers, so a context dropped before its deadline is not kept alive
      // and its item is simply discarded.
      if (auto s = it.s.lock()) s->cancel(errDeadlineExceeded(), {});
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  bool started_ = false;
};

std::shared_ptr<CtxState> newCancelChild(const Context& parent) {
  auto s = std::make_shared<CtxState>();
  s->parent = parent.state();
  s->cancellable = true;
  // Copied from the parent because deadline() reads the nearest cancellable state and climbs no
  // further.
  if (parent.state()) s->deadline = parent.deadline();
  CtxState* owner = s->parent ? s->parent->cancelOwner() : nullptr;
  if (owner) {
    std::weak_ptr<CtxState> weak = s;
    std::unique_lock lk(owner->mu);
    if (owner->err) {
      Error e = owner->err, c = owner->cause;
      lk.unlock();
      s->cancel(e, c);
    } else {
      uint64_t id = owner->nextId++;
      // The raw owner pointer stays valid while child is locked, since the child's parent chain
      // holds the owner. Reading err and cause without the lock works because cancel sets them
      // before running callbacks.
      owner->callbacks[id] = [weak, owner] {
        if (auto child = weak.lock()) child->cancel(owner->err, owner->cause);
      };
      s->parentCallback = id;
    }
  }
  return s;
}

}  // namespace

Context withValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto s = std::make_shared<CtxState>();
  s->parent = parent.state();
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

}  // namespace detail

using detail::CtxState;

Context Context::background() { return Context(nullptr); }

Error Context::err() const {
  CtxState* o = s_ ? s_->cancelOwner() : nullptr;
  if (!o) return {};
  std::lock_guard lk(o->mu);
  return o->err;
}

Error Context::cause() const {
  CtxState* o = s_ ? s_->cancelOwner() : nullptr;
  if (!o) return {};
  std::lock_guard lk(o->mu);
  return o->cause;
}

std::optional<Clock::time_point> Context::deadline() const {
  CtxState* o = s_ ? s_->cancelOwner() : nullptr;
  return o ? o->deadline : std::nullopt;
}

uint64_t Context::onCancel(std::function<void()> fn) const {
  CtxState* o = s_ ? s_->cancelOwner() : nullptr;
  if (!o) return 0;  // background: never cancelled, nothing to run
  std::unique_lock lk(o->mu);
  if (o->err) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = o->nextId++;
  o->callbacks[id] = std::move(fn);
  return id;
}

// False also covers a callback that cancel has already taken out of the map and may be running.
bool Context::removeCallback(uint64_t id) const {
  CtxState* o = s_ ? s_->cancelOwner() : nullptr;
  if (!o || id == 0) return false;
  std::lock_guard lk(o->mu);
  return o->callbacks.erase(id) > 0;
}

bool Context::waitFor(Duration d) const {
  CtxState* o = s_ ? s_->cancelOwner() : nullptr;
  if (!o) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(o->mu);
  return o->cv.wait_for(lk, d, [o] { return static_cast<bool>(o->err); });
}

void Context::wait() const {
  CtxState* o = s_ ? s_->cancelOwner() : nullptr;
  if (!o) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(o->mu);
  o->cv.wait(lk, [o] { return static_cast<bool>(o->err); });
}

// The nearest state with the key wins, so an inner withValue hides an outer one. Keys are compared
// by address.
const void* Context::lookup(const void* key) const {
  for (CtxState* s = s_.get(); s; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto s = detail::newCancelChild(parent);
  // The cancel function holds a weak pointer, so keeping it does not keep the context alive, and
  // calling it after the context is gone does nothing.
  std::weak_ptr<CtxState> weak = s;
  return {Context(s), [weak] {
            if (auto p = weak.lock()) p->cancel(errCanceled(), {});
          }};
}

std::pair<Context, CancelCauseFunc> withCancelCause(const Context& parent) {
  auto s = detail::newCancelChild(parent);
  std::weak_ptr<CtxState> weak = s;
  return {Context(s), [weak](Error cause) {
            if (auto p = weak.lock()) p->cancel(errCanceled(), std::move(cause));
          }};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point when) {
  auto parentDeadline = parent.deadline();
  // A parent due at 5 s already covers a child asking for 8 s: its cancellation reaches the child,
  // so no timer entry is needed.
  if (parentDeadline && *parentDeadline <= when) return withCancel(parent);
  auto s = detail::newCancelChild(parent);
  s->deadline = when;
  std::weak_ptr<CtxState> weak = s;
  if (Clock::now() >= when) {
    s->cancel(errDeadlineExceeded(), {});
  } else {
    detail::Timer::instance().add(when, weak);
  }
  return {Context(s), [weak] {
            if (auto p = weak.lock()) p->cancel(errCanceled(), {});
          }};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d) {
  return withDeadline(parent, Clock::now() + d);
}

}  // namespace kivo
