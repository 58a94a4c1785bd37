#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/time.hpp"
#include "utils/utils.hpp"

namespace kivo::utils {

namespace {

const ContextKey<ActivityFunc> kActivityKey;

// What the watcher thread and the callback share. A report only stores the time (the callback runs for
// every event and every read of a stream, so it takes no lock and wakes nobody); the watcher sleeps
// until the deadline, and when it wakes finds the last report and sleeps again until that report's
// deadline. The parent's end is signalled through the condition variable.
struct Watch {
  std::atomic<Clock::rep> lastActivity{0};
  std::mutex mu;
  std::condition_variable cv;
  bool parentDone = false;
};

void watch(std::shared_ptr<Watch> w, Context parent, CancelCauseFunc cancel, Duration d) {
  // The parent's end wakes the watcher at once instead of at the next timer expiry.
  CancelGuard guard(parent, [w] {
    std::lock_guard lk(w->mu);
    w->parentDone = true;
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  auto deadline = Clock::now() + d;
  for (;;) {
    if (w->cv.wait_until(lk, deadline, [&] { return w->parentDone; })) return;
    auto last = Clock::time_point(Clock::duration(w->lastActivity.load(std::memory_order_relaxed)));
    if (last + d > Clock::now()) {
      deadline = last + d;
      continue;
    }
    lk.unlock();
    cancel(wrap(errDeadlineExceeded(), fmt::format("no activity for {}", formatDuration(d))));
    return;
  }
}

}  // namespace

std::pair<Context, ActivityFunc> withInactivityTimeout(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return {ctx, [] {}};
  auto [derived, cancel] = withCancelCause(ctx);
  auto w = std::make_shared<Watch>();
  ActivityFunc activity = [w] {
    w->lastActivity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  };
  std::thread(watch, w, ctx, cancel, d).detach();
  return {withValue(derived, kActivityKey, activity), activity};
}

ActivityFunc activityFrom(const Context& ctx) {
  const ActivityFunc* fn = ctx.value(kActivityKey);
  return fn ? *fn : ActivityFunc();
}

Error unpackCause(const Context& ctx, const Error& err) {
  if (!is(err, errCanceled()) && !is(err, errDeadlineExceeded())) return err;
  Error cause = ctx.cause();
  return cause ? cause : err;
}

}  // namespace kivo::utils
