/*
 * Fetches a task again and again until it stops changing by itself, either handing back the final
 * task or producing a stream of events. Both loops share the same rules: a pause between calls, a
 * count of failures in a row that a good answer sets back to zero, and a check of the context
 * before a failed call is counted. The streaming form first sends the message and then compares
 * each fetched task with the one before.
 */
#include "polling/polling.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "base/strings.hpp"
#include "protocol/model/recover.hpp"

namespace kivo::polling {

namespace model = protocol::model;

namespace {

Error thresholdError(const std::string& taskId, const Error& last) {
  return wrap(last, fmt::format("successive polling failure threshold exceeded for task {}", quote(taskId)));
}

// The request with ReturnImmediately set, leaving the rest of its configuration as it was.
model::SendMessageRequest returningImmediately(model::SendMessageRequest req) {
  if (!req.configuration) req.configuration.emplace();
  req.configuration->returnImmediately = true;
  return req;
}

}  // namespace

bool isStopState(const model::TaskState& state) {
  return state.terminal() || state == model::kTaskStateInputRequired ||
         state == model::kTaskStateAuthRequired;
}

Result<model::Task> waitForTask(const Context& ctx, const protocol::client::Client& client,
                                const model::GetTaskRequest& req, Duration interval,
                                const SnapshotFunc& onSnapshot) {
  int failures = 0;
  for (;;) {
    Result<model::Task> task = client.getTask(ctx, req);
    if (!task) {
      // A call cut short by the end of the context is not a failure of the agent.
      if (Error e = ctx.err()) return e;
      // With a limit of 3, the calls fail, fail, succeed, fail leave the count at 1 and polling
      // goes on; a third failure in a row returns at once, without another wait.
      if (++failures >= kMaxConsecutiveFailures) return thresholdError(req.id, task.error());
    } else {
      if (onSnapshot) onSnapshot(*task);
      if (isStopState(task->status.state)) return task;
      failures = 0;
    }
    if (ctx.waitFor(interval)) return ctx.err();
  }
}

// The arguments are taken by value because the coroutine's body can run after the caller's own
// objects are gone.
Stream<model::Event> sendAndPoll(Context ctx, protocol::client::Client client, model::SendMessageRequest req,
                                 Duration interval) {
  const model::SendMessageRequest request = returningImmediately(std::move(req));
  Result<model::SendMessageResult> sent = client.sendMessage(ctx, request);
  if (!sent) {
    co_yield wrap(sent.error(), "failed to send a message");
    co_return;
  }
  // An agent may answer with a message instead of a task; there is then nothing to poll.
  if (const auto* msg = std::get_if<model::Message>(&*sent)) {
    co_yield model::Event(*msg);
    co_return;
  }
  model::Task previous = std::get<model::Task>(*sent);
  co_yield model::Event(previous);

  const model::GetTaskRequest poll{
      .tenant = request.tenant, .id = previous.id, .historyLength = std::nullopt};
  int failures = 0;
  while (!isStopState(previous.status.state)) {
    if (ctx.waitFor(interval)) {
      co_yield ctx.err();
      co_return;
    }
    Result<model::Task> current = client.getTask(ctx, poll);
    if (!current) {
      if (Error e = ctx.err()) {
        co_yield e;
        co_return;
      }
      if (++failures >= kMaxConsecutiveFailures) {
        co_yield thresholdError(poll.id, current.error());
        co_return;
      }
      // previous stays as it was, so the next good snapshot is compared with the last one that
      // arrived and changes made meanwhile still show up.
      continue;
    }
    if (isStopState(current->status.state)) {
      co_yield model::Event(*current);
    } else {
      for (model::Event& ev : model::recover(previous, *current)) co_yield std::move(ev);
    }
    // This empties current, so it has to come after the events were made from it.
    previous = current.take();
    failures = 0;
  }
}

}  // namespace kivo::polling
