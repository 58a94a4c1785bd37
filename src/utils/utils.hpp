// Helpers shared by the commands that follow streams: the inactivity deadline that lets a stream run
// as long as something keeps arriving, and the unwrapping of the reason behind a cancellation.
#pragma once

#include <functional>
#include <utility>

#include "base/context.hpp"
#include "base/errors.hpp"

namespace kivo::utils {

// Reports that something arrived (a response, a piece of a body, an event). Never blocks.
using ActivityFunc = std::function<void()>;

// A context that is cancelled with the cause "no activity for <d>: context deadline exceeded" when no
// activity was reported for `d`, and the callback that reports activity. The callback also travels on
// the returned context (see activityFrom), so the HTTP layer can report each response and each read of
// body data. A watcher thread keeps the timer; it ends when the timer fires or the parent context
// ends, so callers cancel the parent on their way out. A `d` of zero or less gives the context
// unchanged and a callback that does nothing.
std::pair<Context, ActivityFunc> withInactivityTimeout(const Context& ctx, Duration d);

// The activity callback carried by ctx, or an empty function when there is none.
ActivityFunc activityFrom(const Context& ctx);

// When err is, or wraps, a cancellation (or a passed deadline) and ctx recorded why it ended, that
// reason; otherwise err.
Error unpackCause(const Context& ctx, const Error& err);

}  // namespace kivo::utils
