/*
 * Exercises cancellation from explicit calls, from a parent and from a deadline, and checks what a
 * context then reports through err, cause, its callbacks and its waits. Contexts are derived from
 * the background one, and values and cancellation pass from parent to child. Upper bounds on
 * elapsed time are generous, so a slow machine does not fail them.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kivo {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelRunsCallbacksExactlyOnceAndPropagates) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  std::atomic<int> runs{0};
  child.onCancel([&] { runs++; });
  // Adds 100 instead of 1, so a removed callback that still ran would leave 101.
  uint64_t removed = child.onCancel([&] { runs += 100; });
  EXPECT_TRUE(child.removeCallback(removed));

  // Both threads can cancel the child, directly or through its parent; whichever comes first, the
  // callback runs once.
  std::thread t1([&] { cancelParent(); });
  std::thread t2([&] { cancelChild(); });
  t1.join();
  t2.join();
  cancelParent();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(is(child.err(), errCanceled()));

  // Registering on an already cancelled context runs at once, on this thread.
  bool ran = false;
  // The id is 0 because nothing stays registered.
  EXPECT_EQ(child.onCancel([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
}

TEST(Context, CauseDeadlineAndValues) {
  static const ContextKey<std::string> kName;
  Context withName = withValue(Context::background(), kName, std::string("agent"));
  auto [ctx, cancel] = withCancelCause(withName);
  ASSERT_NE(ctx.value(kName), nullptr);
  EXPECT_EQ(*ctx.value(kName), "agent");
  EXPECT_EQ(Context::background().value(kName), nullptr);
  Error why = Error::msg("user pressed Ctrl-C");
  cancel(why);
  EXPECT_TRUE(is(ctx.err(), errCanceled()));
  EXPECT_EQ(ctx.cause(), why);

  auto [timed, stop] = withTimeout(Context::background(), 50ms);
  auto start = Clock::now();
  EXPECT_TRUE(timed.waitFor(5s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(is(timed.err(), errDeadlineExceeded()));
  EXPECT_TRUE(is(timed.cause(), errDeadlineExceeded()));
  // A child cannot extend its parent's deadline.
  auto [inner, stopInner] = withTimeout(timed, 1h);
  // Done at once despite the one-hour timeout, since the parent has already expired.
  EXPECT_TRUE(inner.done());
  stop();
  stopInner();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  // False means the time ran out without a cancellation.
  EXPECT_FALSE(ctx.waitFor(10ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  ctx.wait();
  EXPECT_LT(Clock::now() - start, 2s);
  t.join();
}

}  // namespace
}  // namespace kivo
