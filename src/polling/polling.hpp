// Following a task by asking the agent for it again and again: for agents that do not stream, and for
// callers that want to wait for a task without holding a stream open.
//
//   auto task = polling::waitForTask(ctx, client, {.id = "t1"}, std::chrono::seconds(2));
//   for (auto& ev : polling::sendAndPoll(ctx, client, request, std::chrono::seconds(2))) { ... }
//
// Every poll goes through the client's call pipeline as a "GetTask" call, so interceptors, plugins
// and credentials apply to it as to any other call.
#pragma once

#include <functional>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/stream.hpp"
#include "protocol/client/client.hpp"
#include "protocol/model/requests.hpp"
#include "protocol/model/task.hpp"

namespace kivo::polling {

// Get-task failures in a row that end the polling.
inline constexpr int kMaxConsecutiveFailures = 3;

// True when a task in this state will not change without the user: the terminal states and the
// interrupted ones (input-required, auth-required).
bool isStopState(const protocol::model::TaskState& state);

// Polls the task every `interval` until it reaches a stop state and returns it. Ends with the
// context's error when the context ends, and with "successive polling failure threshold exceeded for
// task %q: %w" after three failed calls in a row. `onSnapshot`, when given, sees every task fetched
// (a progress display follows the state with it).
using SnapshotFunc = std::function<void(const protocol::model::Task&)>;
Result<protocol::model::Task> waitForTask(const Context& ctx, const protocol::client::Client& client,
                                          const protocol::model::GetTaskRequest& req, Duration interval,
                                          const SnapshotFunc& onSnapshot = {});

// Sends the message in return-immediately mode, yields the result, then polls the task every
// `interval` and yields the changes between two snapshots as synthetic status and artifact updates,
// and the task whole once it reaches a stop state. Nothing is sent until the stream is consumed; the
// caller's request is never modified.
Stream<protocol::model::Event> sendAndPoll(Context ctx, protocol::client::Client client,
                                           protocol::model::SendMessageRequest req, Duration interval);

}  // namespace kivo::polling
