#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/time.hpp"
#include "utils/utils.hpp"

namespace kivo::utils {

namespace {

const ContextKey<ActivityFunc> kActivityKey;

// What the watcher thread and the callback share: one pending activity signal at most, and whether
// the parent context has ended.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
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
    if (w->parentDone) return;
    if (w->signalled) {
      w->signalled = false;
      deadline = Clock::now() + d;
      continue;
    }
    if (w->cv.wait_until(lk, deadline) == std::cv_status::timeout && !w->signalled && !w->parentDone) {
      lk.unlock();
      cancel(wrap(errDeadlineExceeded(), fmt::format("no activity for {}", formatDuration(d))));
      return;
    }
  }
}

}  // namespace

std::pair<Context, ActivityFunc> withInactivityTimeout(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return {ctx, [] {}};
  auto [derived, cancel] = withCancelCause(ctx);
  auto w = std::make_shared<Watch>();
  ActivityFunc activity = [w] {
    std::lock_guard lk(w->mu);
    if (w->signalled) return;
    w->signalled = true;
    w->cv.notify_all();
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
