/*
 * Tests contexts that end when work falls silent. withInactivityTimeout derives a context and a
 * callback from a parent; the context is cancelled once the callback has not been called for the
 * given time, or when the parent ends. unpackCause then turns a cancellation error back into the
 * reason recorded on the context. The timing tests wait in real time, so their margins matter on a
 * slow machine.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "utils/utils.hpp"

namespace kivo::utils {
namespace {

using std::chrono::milliseconds;

// err() reports a plain cancellation, while cause() names the silence and wraps the deadline
// error. The 10 s are just an upper bound for the 30 ms timeout.
TEST(WithInactivityTimeout, SilenceCancelsWithTheInactivityCause) {
  auto [parent, stop] = withCancel(Context::background());
  auto [ctx, activity] = withInactivityTimeout(parent, milliseconds(30));
  ASSERT_TRUE(ctx.waitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(is(ctx.err(), errCanceled()));
  EXPECT_EQ(ctx.cause().message(), "no activity for 30ms: context deadline exceeded");
  EXPECT_TRUE(is(ctx.cause(), errDeadlineExceeded()));
  stop();
}

TEST(WithInactivityTimeout, ActivityKeepsTheContextAliveBeyondTheTimeout) {
  auto [parent, stop] = withCancel(Context::background());
  auto [ctx, activity] = withInactivityTimeout(parent, milliseconds(400));
  // Sixteen reports 50 ms apart: 800 ms in all, twice the allowed silence, never 400 ms without one.
  for (int i = 0; i < 16; ++i) {
    activity();
    activity();  // a second report while one is pending is a no-op
    EXPECT_FALSE(ctx.waitFor(milliseconds(50))) << "cancelled after report " << i;
  }
  EXPECT_TRUE(ctx.waitFor(std::chrono::seconds(10)));
  stop();
}

// Ten reports 50 ms apart span 500 ms, more than the 300 ms allowed, so the callback found on the
// context must reset the same timer.
TEST(WithInactivityTimeout, CallbackTravelsOnTheContext) {
  auto [parent, stop] = withCancel(Context::background());
  auto [ctx, activity] = withInactivityTimeout(parent, milliseconds(300));
  ActivityFunc fromCtx = activityFrom(ctx);
  ASSERT_TRUE(fromCtx);
  for (int i = 0; i < 10; ++i) {
    fromCtx();
    EXPECT_FALSE(ctx.waitFor(milliseconds(50)));
  }
  EXPECT_FALSE(activityFrom(parent));
  stop();
}

TEST(WithInactivityTimeout, ParentEndingEndsTheWatcherWithTheParentsReason) {
  auto [parent, stop] = withCancel(Context::background());
  auto [ctx, activity] = withInactivityTimeout(parent, std::chrono::hours(1));
  // done() is checked without waiting, so the parent's end must reach the derived context before
  // stop() returns.
  stop();
  ASSERT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.cause(), errCanceled()));
}

TEST(WithInactivityTimeout, NoTimeoutLeavesTheContextAlone) {
  Context base = Context::background();
  auto [ctx, activity] = withInactivityTimeout(base, Duration::zero());
  activity();
  // A zero timeout returns the same context state, with no callback attached.
  EXPECT_EQ(ctx.state(), base.state());
  EXPECT_FALSE(activityFrom(ctx));
}

TEST(UnpackCause, CancellationsGiveTheRecordedCause) {
  auto [ctx, cancel] = withCancelCause(Context::background());
  Error cause = Error::msg("no activity for 1s");
  cancel(cause);
  Error plain = Error::msg("boom");
  EXPECT_EQ(unpackCause(ctx, plain), plain);
  EXPECT_EQ(unpackCause(ctx, wrap(errCanceled(), "streaming error")), cause);
  EXPECT_EQ(unpackCause(ctx, errDeadlineExceeded()), cause);

  // A context that ended without a cause of its own gives the error back.
  auto [bare, stop] = withCancel(Context::background());
  stop();
  Error wrapped = wrap(errCanceled(), "streaming error");
  EXPECT_TRUE(is(unpackCause(bare, wrapped), errCanceled()));
}

}  // namespace
}  // namespace kivo::utils
