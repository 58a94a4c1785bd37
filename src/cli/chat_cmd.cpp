// `kivo chat`: a conversation with one agent in a terminal, over one client for the whole chat.
#include <unistd.h>

#include "chat/session.hpp"
#include "cli/agent_client.hpp"
#include "cli/commands.hpp"
#include "cli/event_handlers.hpp"
#include "cli/oauth_calls.hpp"
#include "cli/root.hpp"
#include "clierr/clierr.hpp"
#include "protocol/model/requests.hpp"

namespace kivo::cli {

namespace {

namespace model = protocol::model;

// Runs a terminal chat by joining a chat::Session to the agent client and the event handlers
// shared with other commands. runChat checks the terminal and options, creates one client, and
// gives the session callbacks for sending, cancelling and showing errors. Replies travel through
// gc.handlers, where a temporary handler lets the session track each event. The session, its
// callbacks and that handler hold references to locals of runChat, so their order of creation and
// removal matters.
constexpr const char* kChatLong =
    "Start an interactive chat session with an agent. Chat reuses the same context ID across turns and "
    "continues tasks that require input.\n\n"
    "Controls:\n"
    "  /exit, /quit, Ctrl-D   Exit and print the context and task IDs to resume later\n"
    "  Ctrl-C                 Cancel an active turn (and its agent task), or exit at the prompt\n\n"
    "Chat requires a terminal; use send to send a single message. Use chat --context-id and --task-id to "
    "resume a conversation.";

constexpr const char* kChatExamples =
    "  kivo chat -a https://agent.example.com\n"
    "  kivo chat -a https://agent.example.com --stream \"What can you do?\"\n"
    "  kivo chat -a https://agent.example.com --context-id <context-id>";

struct ChatFlags {
  bool stream = false;
  std::string taskId;
  std::string contextId;
  Duration pollInterval = std::chrono::seconds(2);
};

// What the session needs of the invocation: sending through the handlers, cancelling, error display.
chat::Config chatConfig(GlobalConfig& gc, const Deps& d, const ChatFlags& f,
                        const protocol::client::Client& client) {
  // The callbacks capture gc, d, f and client by reference, so all four must outlive the session
  // that receives this config.
  chat::Config cfg;
  // Each turn runs under the OAuth sign-in policy: a turn that needs a sign-in signs in and runs again.
  cfg.send = [&gc, &d, &f, &client](const Context& ctx, const model::Message& msg) -> Error {
    return withSignIn(ctx, gc, d, [&]() -> Error {
      // The request is built inside the retried function, so a second run after a sign-in starts
      // from a fresh copy of msg.
      model::SendMessageRequest req;
      req.tenant = gc.tenant;
      req.message = msg;
      // Streaming gets the turn's context without a deadline, because sendStreaming applies the
      // timeout itself as allowed silence. The plain call below has a fixed deadline instead.
      if (f.stream) return sendStreaming(ctx, gc, client, req, d, f.pollInterval);
      auto [callCtx, callDone] = withTimeout(ctx, gc.timeout);
      auto result = client.sendMessage(callCtx, req);
      // Releases the timer before the reply is handled, so time spent in the handlers does not
      // count against the call.
      callDone();
      if (!result) return wrap(result.error(), "failed to send message");
      return handleEvent(gc, model::toEvent(result.take()));
    });
  };
  cfg.cancel = [&gc, &client](const Context& ctx, const std::string& taskId) -> Error {
    model::CancelTaskRequest req;
    req.tenant = gc.tenant;
    req.id = taskId;
    auto [callCtx, callDone] = withTimeout(ctx, gc.timeout);
    auto task = client.cancelTask(callCtx, req);
    callDone();
    // Only success or failure is reported back; the task returned by the agent is dropped.
    return task ? Error() : task.error();
  };
  cfg.renderError = [&gc](const Error& err) { (void)renderError(gc, err); };
  cfg.notify = [](const Context& parent) { return notifyInterrupt(parent); };
  cfg.out = &gc.errStream();
  return cfg;
}

Error runChat(Command& cmd, GlobalConfig& gc, const Deps& d, const ChatFlags& f, const Args& args) {
  // Both ends must be terminals, so piping either the input or the output is refused.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    return clierr::usage("chat needs a terminal; use send to send a single message");
  }
  if (Error err = rejectEmptyIDs(cmd)) return err;
  Context ctx = withServiceParamOptions(cmd.context(), gc);

  // This deadline covers only client creation. The session runs on ctx, so a long conversation is
  // not cut off by gc.timeout.
  auto [clientCtx, clientDone] = withTimeout(ctx, gc.timeout);
  auto made = newAgentClient(clientCtx, gc);
  clientDone();
  if (!made) return wrap(made.error(), "failed to create a client");
  // Declared before the session, so it is destroyed after it and the callbacks never see a dead
  // client.
  ClientGuard client(gc, made.take());

  chat::Session session(chatConfig(gc, d, f, *client), f.contextId, f.taskId);
  gc.handlers.push_back([&session](const model::Event& event) -> Error {
    session.track(event);
    return {};
  });
  Error err = session.run(ctx, STDIN_FILENO, args.empty() ? std::string() : args[0]);
  // The handler refers to the local session and must be gone before this function returns.
  // pop_back removes the right one only if session.run leaves the handler list as it found it.
  gc.handlers.pop_back();
  return err;
}

}  // namespace

std::unique_ptr<Command> newChatCmd(GlobalConfig& gc, const Deps& d) {
  // Option parsing writes these flags after this function has returned; the run handler's copy of
  // the pointer keeps them alive.
  auto f = std::make_shared<ChatFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "chat [message]";
  cmd->shortHelp = "Chat interactively with an agent";
  cmd->longHelp = kChatLong;
  cmd->example = kChatExamples;
  cmd->annotations[kAgentCallAnnotation] = "true";
  cmd->args = maximumNArgs(1);
  OptionSet& o = cmd->options();
  o.boolVar(f->stream, "stream", "", false, "Stream responses (falls back to polling if unsupported)");
  o.stringVar(f->taskId, "task-id", "", "", "Task ID to continue an existing task");
  o.stringVar(f->contextId, "context-id", "", "", "Context ID to continue an existing conversation");
  o.durationVar(f->pollInterval, "poll-interval", "", std::chrono::seconds(2),
                "Interval between GetTask requests when polling");
  cmd->run = [&gc, &d, f](Command& c, const Args& args) { return runChat(c, gc, d, *f, args); };
  return cmd;
}

}  // namespace kivo::cli
