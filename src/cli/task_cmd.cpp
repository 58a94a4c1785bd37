// `kivo task`: get (optionally waiting), list, cancel and subscribe to the tasks an agent keeps; the
// push-config group is added from push_config_cmd.cpp.
#include <memory>

#include "base/format.hpp"
#include "base/time.hpp"
#include "cli/agent_client.hpp"
#include "cli/commands.hpp"
#include "cli/event_handlers.hpp"
#include "cli/wait_status.hpp"
#include "clierr/clierr.hpp"
#include "flagparse/flagparse.hpp"
#include "polling/polling.hpp"
#include "protocol/model/requests.hpp"
#include "utils/utils.hpp"

namespace kivo::cli {

namespace model = protocol::model;

namespace {

// Builds the task command group, whose subcommands read, list, cancel or follow tasks held by an
// agent. Each builder here creates its command with agentCommand, binds options to storage shared
// with the run closure, and builds its request only when the command runs, after parsing. Get,
// list and cancel do their work in a callback given to withAgentClient. Subscribe sets up its own
// context and client, because its timeout limits the gap between events. Get and subscribe output
// through handleEvent, while list and cancel call the printer directly.
constexpr const char* kSaveFilepartsHelp =
    "A directory for storing raw-bytes message and artifact parts as files.";

// Common start of the subcommands that talk to an agent; the caller adds options and the run
// operation. The annotation is the same one send carries, so a new subcommand that calls an agent
// should be built here too.
std::unique_ptr<Command> agentCommand(std::string use, std::string shortHelp, ArgsValidator args) {
  auto cmd = std::make_unique<Command>();
  cmd->use = std::move(use);
  cmd->shortHelp = std::move(shortHelp);
  cmd->args = std::move(args);
  cmd->annotations[kAgentCallAnnotation] = "true";
  return cmd;
}

// ---- get ---------------------------------------------------------------------------------------------

struct GetFlags {
  // As with send, 0 is also the default, so the run closure checks whether the flag was given
  // before copying it into the request.
  int64_t history = 0;
  bool wait = false;
  Duration pollInterval = std::chrono::seconds(2);
  std::string saveFileparts;
};

// Without wait this is a single request and pollInterval is ignored. With wait,
// polling::waitForTask repeats the request, and its callback passes the latest state to the status
// line. Either way the original error stays wrapped inside the message that names the task.
Result<model::Task> getTask(const Context& ctx, GlobalConfig& gc,
                            const protocol::client::Client& client, const model::GetTaskRequest& req,
                            bool wait, Duration pollInterval) {
  if (!wait) {
    auto task = client.getTask(ctx, req);
    if (!task) return wrap(task.error(), fmt::format("failed to get task {}", req.id));
    return task;
  }
  gc.logf("waiting for task {} (poll interval {}, timeout {})", req.id, formatDuration(pollInterval),
          formatDuration(gc.timeout));
  WaitStatus status(gc);
  // Names the task before the first poll has answered, when no state is known yet; the callback
  // below fills in the state later.
  status.noteTask(req.id, {});
  auto task = polling::waitForTask(ctx, client, req, pollInterval,
                                   [&status](const model::Task& t) { status.noteTask(t.id, t.status.state); });
  // Ended before returning on success and failure alike, so that the caller's output does not meet
  // a live status line.
  status.end();
  if (task) return task;
  // A passed deadline gets its own message because the user can cure it with a longer --timeout.
  // The text quotes gc.timeout, which is accurate only while ctx carries that same limit.
  if (is(task.error(), errDeadlineExceeded())) {
    return wrap(task.error(),
                fmt::format("timed out after {} waiting for task {}", formatDuration(gc.timeout), req.id));
  }
  return wrap(task.error(), fmt::format("failed to wait for task {}", req.id));
}

std::unique_ptr<Command> newTaskGetCmd(GlobalConfig& gc) {
  auto f = std::make_shared<GetFlags>();
  auto cmd = agentCommand("get <task-id>", "Get task details", exactArgs(1));
  cmd->longHelp =
      "Print a task: its status, artifacts and, with --history, its messages.\n\n"
      "--wait polls until the task finishes or needs input. --timeout bounds the\n"
      "whole wait.";
  cmd->example =
      "  kivo task get -a https://agent.example.com <task-id>\n"
      "  kivo task get -a https://agent.example.com <task-id> --history 10 -o json\n"
      "  kivo task get -a https://agent.example.com <task-id> --wait --timeout 5m";
  OptionSet& o = cmd->options();
  o.intVar(f->history, "history", "", 0, "Include up to n history messages");
  o.boolVar(f->wait, "wait", "", false,
            "Poll until the task reaches a terminal or interrupted (input/auth-required) state");
  o.durationVar(
      f->pollInterval, "poll-interval", "", std::chrono::seconds(2),
      "Duration between polls while waiting; only used with --wait. Overall wait budget is --timeout.");
  o.stringVar(f->saveFileparts, "save-fileparts", "", "", kSaveFilepartsHelp);
  cmd->run = [&gc, f](Command& c, const Args& args) -> Error {
    // exactArgs(1) has already ensured that args[0] exists. historyLength starts out unset, and
    // --history 0 sets it to 0, which is a different request from leaving the flag out.
    model::GetTaskRequest req{.tenant = gc.tenant, .id = args[0], .historyLength = std::nullopt};
    if (c.options().changed("history")) req.historyLength = f->history;
    // The callback captures locals by reference, so it must finish within this call and not be
    // stored.
    return withAgentClient(c, gc, [&](const Context& ctx, const protocol::client::Client& client) -> Error {
      auto task = getTask(ctx, gc, client, req, f->wait, f->pollInterval);
      if (!task) return task.error();
      return handleEvent(gc, model::Event(task.take()));
    });
  };
  return cmd;
}

// ---- list --------------------------------------------------------------------------------------------

struct ListFlags {
  std::string context;
  std::string status;
  int64_t limit = 0;
  std::string pageToken;
  int64_t history = 0;
  std::string since;
  bool withArtifacts = false;
};

// Turns the text flags into typed filters before any client is created, so a bad value ends as a
// usage error. An empty --status or --since means no filter, even when the flag was given
// explicitly.
Result<model::ListTasksRequest> buildListRequest(Command& cmd, const GlobalConfig& gc, const ListFlags& f) {
  model::ListTasksRequest req;
  req.tenant = gc.tenant;
  req.contextId = f.context;
  if (!f.status.empty()) {
    auto state = flagparse::parseTaskState(f.status);
    if (!state) return clierr::usage(fmt::format("invalid --status: {}", state.error()));
    req.status = *state;
  }
  // Copied as it is, so without --limit the request carries a page size of 0. History differs: it
  // stays unset unless its flag was given.
  req.pageSize = f.limit;
  req.pageToken = f.pageToken;
  if (cmd.options().changed("history")) req.historyLength = f.history;
  if (!f.since.empty()) {
    // Needs a full RFC 3339 timestamp; a word such as "yesterday" fails here with the "parsing
    // --since" message.
    auto when = parseRFC3339(f.since);
    if (!when) return clierr::usage(fmt::format("parsing --since: {}", when.error()));
    req.statusTimestampAfter = *when;
  }
  req.includeArtifacts = f.withArtifacts;
  return req;
}

std::unique_ptr<Command> newTaskListCmd(GlobalConfig& gc) {
  auto f = std::make_shared<ListFlags>();
  auto cmd = agentCommand("list", "List tasks", noArgs());
  cmd->example =
      "  kivo task list -a https://agent.example.com\n"
      "  kivo task list -a https://agent.example.com --status input-required\n"
      "  kivo task list -a https://agent.example.com --context <context-id> --limit 20";
  OptionSet& o = cmd->options();
  o.stringVar(f->context, "context", "", "", "Filter by context ID");
  o.stringVar(f->status, "status", "", "", "Filter by task state");
  o.intVar(f->limit, "limit", "", 0, "Page size");
  o.stringVar(f->pageToken, "page-token", "", "", "Pagination token");
  o.intVar(f->history, "history", "", 0, "Include up to n history messages per task");
  o.stringVar(f->since, "since", "", "", "Only tasks with status updates after this timestamp (RFC 3339)");
  o.boolVar(f->withArtifacts, "with-artifacts", "", false, "Include artifacts in the response");
  cmd->run = [&gc, f](Command& c, const Args&) -> Error {
    auto req = buildListRequest(c, gc, *f);
    if (!req) return req.error();
    return withAgentClient(c, gc, [&](const Context& ctx, const protocol::client::Client& client) -> Error {
      // Fetches one page per run and does not loop. To go on, the user runs the command again with
      // --page-token.
      auto resp = client.listTasks(ctx, *req);
      if (!resp) return wrap(resp.error(), "failed to list tasks");
      // Success takes this route too, so wrap() has to pass an empty error through as empty.
      return wrap(gc.printer.printTaskList(*resp), "failed to print task list");
    });
  };
  return cmd;
}

// ---- cancel ------------------------------------------------------------------------------------------

std::unique_ptr<Command> newTaskCancelCmd(GlobalConfig& gc) {
  // Shared with the closure because the option writes into it during parsing, long after this
  // function has returned.
  auto meta = std::make_shared<flagparse::MetadataOption>();
  auto cmd = agentCommand("cancel <task-id>", "Cancel a task", exactArgs(1));
  cmd->example = "  kivo task cancel -a https://agent.example.com <task-id>";
  meta->attach(cmd->options(), "metadata", "Attach request metadata as a JSON object (repeatable)");
  cmd->run = [&gc, meta](Command& c, const Args& args) -> Error {
    model::CancelTaskRequest req{.tenant = gc.tenant, .id = args[0], .metadata = {}};
    // Applied at run time, once parsing has collected the --metadata values; doing it while the
    // command is built would find none.
    meta->applyTo(req);
    return withAgentClient(c, gc, [&](const Context& ctx, const protocol::client::Client& client) -> Error {
      auto task = client.cancelTask(ctx, req);
      if (!task) return wrap(task.error(), fmt::format("failed to cancel task {}", args[0]));
      return wrap(gc.printer.printEvent(model::Event(task.take())), "failed to print task");
    });
  };
  return cmd;
}

// ---- subscribe ---------------------------------------------------------------------------------------

std::unique_ptr<Command> newTaskSubscribeCmd(GlobalConfig& gc) {
  auto saveDir = std::make_shared<std::string>();
  auto cmd = agentCommand("subscribe <task-id>", "Subscribe to task events", exactArgs(1));
  cmd->longHelp =
      "Stream the events of a running task until it finishes or needs input.\n\n"
      "--timeout bounds the time between two events, so a task that keeps\n"
      "sending events is followed for as long as it runs.";
  cmd->example =
      "  kivo task subscribe -a https://agent.example.com <task-id>\n"
      "  kivo task subscribe -a https://agent.example.com <task-id> -o jsonl";
  cmd->options().stringVar(*saveDir, "save-fileparts", "", "", kSaveFilepartsHelp);
  // The option writes into saveDir, so the command keeps it alive.
  cmd->run = [&gc, saveDir](Command& c, const Args& args) -> Error {
    // The scope ends the inactivity watcher on every way out.
    auto [scope, endScope] = withCancel(withServiceParamOptions(c.context(), gc));
    // One inactivity limit covers creating the client, subscribing and waiting for the first
    // event, since activity() is first called in the loop. After that the clock restarts with each
    // item, so with 30 seconds a task that reports every 20 can be followed indefinitely.
    auto [ctx, activity] = utils::withInactivityTimeout(scope, gc.timeout);
    // Runs on every return, including the early ones. It is declared before the client and the
    // event stream, so they are destroyed first; then pending output is flushed, and the scope is
    // cancelled last.
    struct Cleanup {
      GlobalConfig& gc;
      CancelFunc endScope;
      ~Cleanup() {
        (void)gc.printer.flush();
        (void)gc.printer.endBatching();
        endScope();
      }
    } cleanup{gc, endScope};
    batchStreamOutput(gc);
    auto made = newAgentClient(ctx, gc);
    if (!made) return wrap(made.error(), "failed to create a client");
    ClientGuard client(gc, made.take());
    gc.logf("subscribing to task {}", args[0]);
    auto events = client->subscribeToTask(ctx, {.tenant = gc.tenant, .id = args[0]});
    // Runs until the stream ends or an item fails. The task's state is not examined here, so the
    // end of the stream is what stops the command.
    while (auto item = events.next()) {
      activity();
      // The return value is computed before Cleanup cancels the scope, so the cause looked up in
      // ctx is the one that broke the stream, such as the inactivity limit, and not the
      // cancellation done on exit.
      if (!item->ok()) return utils::unpackCause(ctx, item->error());
      if (Error err = handleEvent(gc, **item)) return err;
    }
    // Repeats what Cleanup does because a destructor has to drop errors: a failed write at the end
    // of a good stream is reported from here.
    if (Error err = gc.printer.flush()) return err;
    return gc.printer.endBatching();
  };
  return cmd;
}

}  // namespace

// The group itself is built without agentCommand: it has no run operation and makes no agent call,
// so it does not carry the annotation.
std::unique_ptr<Command> newTaskCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "task";
  cmd->shortHelp = "Work with tasks";
  cmd->addCommand(newTaskGetCmd(gc));
  cmd->addCommand(newTaskListCmd(gc));
  cmd->addCommand(newTaskCancelCmd(gc));
  cmd->addCommand(newTaskSubscribeCmd(gc));
  cmd->addCommand(newPushConfigCmd(gc));
  return cmd;
}

}  // namespace kivo::cli
