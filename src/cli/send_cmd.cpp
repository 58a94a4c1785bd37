// `kivo send`: one message to one agent, in blocking, streaming or asynchronous mode.
#include <memory>
#include <variant>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "cli/agent_client.hpp"
#include "cli/commands.hpp"
#include "cli/event_handlers.hpp"
#include "cli/wait_status.hpp"
#include "clierr/clierr.hpp"
#include "flagparse/flagparse.hpp"
#include "protocol/model/errors.hpp"
#include "protocol/model/requests.hpp"
#include "utils/utils.hpp"

namespace kivo::cli {

namespace model = protocol::model;

namespace {

// Turns text, part flags or a ready JSON payload into one request, sends it to an agent and hands
// the resulting events to handleEvent for output. newSendCmd binds the flags to a shared
// SendFlags, and runSend drives the rest: it checks the flags, builds the request, creates the
// client, then takes one of two paths. Without --stream a single call returns one result, and
// --async merely changes the request's configuration. With --stream, sendStreaming reads the event
// stream and, if streaming is unsupported, passes the same request to the poller. Input is checked
// first, so a usage error ends the run before a client is made.
constexpr const char* kSendLong =
    "Send a message to an agent and print the result.\n\n"
    "The message is built from the positional text and the --text-part,\n"
    "--file-part and --data-part flags, in the order they appear. Without\n"
    "--stream or --async, send waits for the task to finish or to ask for input.\n"
    "--stream prints each event as it arrives, and polls when the agent doesn't\n"
    "stream. --async returns as soon as the agent accepts the task.\n\n"
    "A message (or --text-part) of \"-\" is read from standard input, to its end, as\n"
    "UTF-8 text of at most 64 MiB. To send the text \"-\" itself, pipe it in:\n"
    "printf - | kivo send -a URL -";

constexpr const char* kSendExamples =
    "  kivo send -a https://agent.example.com \"What can you do?\"\n"
    "  kivo send -a https://agent.example.com --stream \"Summarize the quarterly report\"\n"
    "  kivo send -a https://agent.example.com --async \"Analyze the attached dataset\"\n"
    "  kivo send -a https://agent.example.com --task-id <task-id> \"Yes, go ahead\"\n"
    "  kivo send -a https://agent.example.com --context-id <context-id> \"And what about last year?\"\n"
    "  kivo send -a https://agent.example.com --text-part \"Review this\" --file-part report.pdf\n"
    "  kivo send -a https://agent.example.com --data-part '{\"priority\":\"high\"}' \"Triage\"";

struct SendFlags {
  bool stream = false;
  bool async = false;
  // A non-empty value selects the payload path in buildRequest, so --request-payload "" behaves as
  // if the flag were absent.
  std::string payload;
  std::string taskId;
  std::string contextId;
  // Zero is both the default and a value a user may ask for, so buildRequest asks the option set
  // whether the flag was given instead of testing this number.
  int64_t history = 0;
  Duration pollInterval = std::chrono::seconds(2);
  std::string saveFileparts;
  flagparse::Parts parts;
  flagparse::MetadataOption meta;
};


// The payload is a complete request, so flags that would build or alter one are refused rather
// than silently dropped. --stream and --poll-interval are not listed, because they change how the
// request is sent, not what it holds. The names must match the declared options: a new
// message-building flag has to be added here too. The first match is reported, so --task-id with
// --metadata names --task-id.
Error ensureNoPayloadOverrides(Command& cmd, const Args& args) {
  if (!args.empty()) return clierr::usage("--request-payload cannot be combined with a positional message");
  for (const char* name :
       {"text-part", "file-part", "data-part", "task-id", "context-id", "metadata", "history", "async"}) {
    if (cmd.options().changed(name)) {
      return clierr::usage(fmt::format("--request-payload cannot be combined with --{}", name));
    }
  }
  return {};
}

// Tries the text as a file path first and falls back to reading it as inline JSON. A mistyped path
// therefore surfaces as a JSON parse error, which is why the message mentions both readings.
Result<model::SendMessageRequest> parseRequestPayload(const std::string& text) {
  Result<std::string> file = readFile(text);
  const std::string& doc = file ? *file : text;
  auto fail = [&](const Error& why) {
    return clierr::usage(fmt::format("--request-payload {} is not a readable file or valid JSON: {}",
                                     quote(text), why.message()));
  };
  Result<model::Json> json = model::parseJson(doc);
  if (!json) return fail(json.error());
  Result<model::SendMessageRequest> req = model::fromJson<model::SendMessageRequest>(*json);
  if (!req) return fail(req.error());
  // Checked on the raw JSON because the converted struct holds its message by value: after
  // conversion, a missing or null message could not be told from an empty one.
  if (!json->is_object() || !json->contains("message") || (*json)["message"].is_null()) {
    return clierr::usage("--request-payload must include a message");
  }
  if (req->message.messageId.empty()) req->message.messageId = model::newId();
  return req;
}

// The positional message, read from standard input when it is a lone "-".
Result<std::string> positionalText(const std::string& arg, flagparse::StdinText& input) {
  if (arg == flagparse::kStdinMarker) return input.take();
  return arg;
}

// Puts the positional text first and the flag parts after it, so "Review this" with --file-part
// report.pdf gives a text part, then a file part. The flags are nevertheless parsed first, and one
// StdinText serves both, since standard input can be read to its end just once.
Result<model::Message> buildMessage(const Args& args, const flagparse::Parts& parts,
                                    const std::string& taskId, const std::string& contextId) {
  flagparse::StdinText input;
  auto given = parts.parse(input);
  if (!given) return given.error();
  if (args.size() > 1) {
    return clierr::usage(
        "at most one positional argument is allowed, use --text-part for multi-part messages");
  }
  model::List<model::Part> all;
  if (!args.empty()) {
    auto text = positionalText(args[0], input);
    if (!text) return text.error();
    all.push_back(model::textPart(text.take()));
  }
  for (auto& p : *given) all.push_back(std::move(p));
  // Counts parts, not characters: an empty positional argument still adds a text part and passes.
  if (all.empty()) {
    return clierr::usage(
        "provide a message as text, or via --text-part, --file-part, --data-part, or --request-payload");
  }
  model::Message msg = model::newMessage(model::kRoleUser, std::move(all));
  // Both IDs may be empty. runSend has already called rejectEmptyIDs, so empty here means the flag
  // was not given.
  msg.taskId = taskId;
  msg.contextId = contextId;
  return msg;
}

// A payload keeps its own tenant, and the global one fills in only when it has none. On the flag
// path the configuration stays unset unless --async or --history was given: --history 0 sends a
// length of 0, while leaving the flag out sends no length at all.
Result<model::SendMessageRequest> buildRequest(Command& cmd, const GlobalConfig& gc, const SendFlags& f,
                                               const Args& args) {
  if (!f.payload.empty()) {
    if (Error err = ensureNoPayloadOverrides(cmd, args)) return err;
    auto req = parseRequestPayload(f.payload);
    if (req && req->tenant.empty()) req->tenant = gc.tenant;
    return req;
  }
  auto msg = buildMessage(args, f.parts, f.taskId, f.contextId);
  if (!msg) return msg.error();
  model::SendMessageRequest req{
      .tenant = gc.tenant, .configuration = std::nullopt, .message = msg.take(), .metadata = {}};
  f.meta.applyTo(req);
  const bool historySet = cmd.options().changed("history");
  if (f.async || historySet) {
    model::SendMessageConfig config;
    config.returnImmediately = f.async;
    if (historySet) config.historyLength = f.history;
    req.configuration = std::move(config);
  }
  return req;
}

// Reads one stream to its end, reporting activity for each element and handing each event on (and
// to the status line of a wait, when there is one).
Error consume(GlobalConfig& gc, Stream<model::Event> events, const utils::ActivityFunc& activity,
              WaitStatus* status = nullptr) {
  // A null event means the stream ended, well or badly; failure() below tells the two apart. An
  // error from handleEvent stops the reading at once and is returned without the "streaming error"
  // prefix.
  while (const model::Event* event = events.pull()) {
    activity();
    if (status) status->noteEvent(*event);
    if (Error err = handleEvent(gc, *event)) return err;
  }
  if (!events.failure()) return {};
  activity();
  return wrap(events.failure(), "streaming error");
}

Error handleStreaming(const Context& ctx, GlobalConfig& gc, const protocol::client::Client& client,
                      const model::SendMessageRequest& req, const utils::ActivityFunc& activity) {
  // With no card there is nothing to consult, so streaming is simply tried. A card that rules it
  // out yields the same error kind that sendStreaming tests for, which triggers polling without a
  // wasted call.
  auto card = client.card();
  if (card && !card->capabilities.streaming) {
    return wrap(model::newProtocolError(model::kUnsupportedOperation),
                "streaming not listed in agent capabilities");
  }
  return consume(gc, client.sendStreamingMessage(ctx, req), activity);
}

}  // namespace

// An empty ID would otherwise look like an unset flag: --task-id "$ID" with ID unset would quietly
// start a new conversation turn. A command that lacks one of the options passes.
Error rejectEmptyIDs(Command& cmd) {
  for (const char* name : {"task-id", "context-id"}) {
    Option* opt = cmd.options().lookup(name);
    if (opt && opt->changed && opt->text().empty())
      return clierr::usage(fmt::format("empty --{} value", name));
  }
  return {};
}

Error sendStreaming(const Context& ctx, GlobalConfig& gc, const protocol::client::Client& client,
                    const model::SendMessageRequest& req, const Deps& d, Duration pollInterval) {
  // Covers the error returns, where output already batched must still come out. A destructor
  // cannot report failures, so the success path repeats both calls at the end and returns their
  // errors.
  struct FlushOnExit {
    GlobalConfig& gc;
    ~FlushOnExit() {
      (void)gc.printer.flush();
      (void)gc.printer.endBatching();
    }
  } flush{gc};
  batchStreamOutput(gc);
  // The watcher of the inactivity deadline ends with this scope.
  auto [scope, endScope] = withCancel(ctx);
  // The timeout bounds the silence between events, not the whole run: with 30 seconds, events at
  // 0, 25 and 50 seconds keep it alive. The fallback below uses the same context, and events from
  // the poller count as activity too.
  auto [streamCtx, activity] = utils::withInactivityTimeout(scope, gc.timeout);
  Error err = handleStreaming(streamCtx, gc, client, req, activity);
  if (err && is(err, model::kUnsupportedOperation)) {
    gc.logf("falling back to polling ({}): {}", formatDuration(pollInterval), err);
    WaitStatus status(gc);
    // The outcome of polling replaces the streaming error, so a successful fallback ends the
    // command without one.
    err = consume(gc, d.poller(streamCtx, client, req, pollInterval), activity, &status);
  }
  // Must run before endScope(): cancelling the scope also cancels streamCtx, and the cause read
  // here should be the one that ended the stream. The error may be empty at this point.
  err = utils::unpackCause(streamCtx, err);
  endScope();
  if (err) return err;
  if (Error e = gc.printer.flush()) return e;
  return gc.printer.endBatching();
}

namespace {

Error runSend(Command& cmd, GlobalConfig& gc, const Deps& d, const SendFlags& f, const Args& args) {
  if (Error err = rejectEmptyIDs(cmd)) return err;
  if (f.stream && f.async) return clierr::usage("--stream is incompatible with --async");
  Context ctx = withServiceParamOptions(cmd.context(), gc);
  // Any read of standard input happens here, before the timeouts below start, so slow input does
  // not use up the agent's time.
  auto req = buildRequest(cmd, gc, f, args);
  if (!req) return req.error();

  // Creating the client and sending the message get a full timeout each, so with 30 seconds the
  // two together may take up to 60. The streaming path receives the plain ctx and applies its own
  // inactivity limit.
  auto [clientCtx, clientDone] = withTimeout(ctx, gc.timeout);
  auto made = newAgentClient(clientCtx, gc);
  clientDone();
  if (!made) return wrap(made.error(), "failed to create a client");
  ClientGuard client(gc, made.take());

  if (f.stream) return sendStreaming(ctx, gc, *client, *req, d, f.pollInterval);

  auto [callCtx, callDone] = withTimeout(ctx, gc.timeout);
  WaitStatus status(gc);
  auto result = client->sendMessage(callCtx, *req);
  // Ends the status line before the result or an error is printed.
  status.end();
  callDone();
  if (!result) return wrap(result.error(), "failed to send message");
  return handleEvent(gc, model::toEvent(result.take()));
}

}  // namespace

std::unique_ptr<Command> newSendCmd(GlobalConfig& gc, const Deps& d) {
  // The options write into this object and the run closure shares it, which keeps it alive as long
  // as the command. gc and d are held by reference and must outlive the command.
  auto f = std::make_shared<SendFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "send [message]";
  cmd->shortHelp = "Send a message to an agent";
  cmd->longHelp = kSendLong;
  cmd->example = kSendExamples;
  cmd->annotations[kAgentCallAnnotation] = "true";
  // The number of arguments is checked in buildMessage instead, where the error can point to
  // --text-part.
  cmd->args = arbitraryArgs();
  OptionSet& o = cmd->options();
  o.boolVar(f->stream, "stream", "", false,
            "Use streaming response. Falls back to polling and synthetic events if a server does not support "
            "streaming.");
  o.boolVar(f->async, "async", "", false,
            "Return immediately (fire-and-forget) instead of waiting for completion");
  o.stringVar(
      f->payload, "request-payload", "", "",
      "Full SendMessageRequest as a JSON file path or inline JSON string (mutually exclusive with the "
      "message-building flags)");
  o.stringVar(f->taskId, "task-id", "", "", "Task ID to continue an existing task");
  o.stringVar(f->contextId, "context-id", "", "", "Context ID to group this turn under");
  o.intVar(f->history, "history", "", 0, "Request n history messages in the response");
  o.durationVar(f->pollInterval, "poll-interval", "", std::chrono::seconds(2),
                "Duration between GetTask requests in polling fallback mode.");
  // The root's guardOptions finds this option by name to bar discovered configuration files from
  // setting it, so a rename must be made in kGuardedOptions as well.
  o.stringVar(f->saveFileparts, "save-fileparts", "", "",
              "A directory for storing raw-bytes message and artifact parts as files.");
  f->parts.attach(o);
  f->meta.attach(o, "metadata", "Attach request metadata as a JSON object (repeatable)");
  cmd->run = [&gc, &d, f](Command& c, const Args& args) { return runSend(c, gc, d, *f, args); };
  return cmd;
}

}  // namespace kivo::cli
