// A chat session with one agent: lines read from the user become messages in one conversation
// context; a task that waits for input is continued by the next line; an interrupt cancels the turn in
// progress (and asks the agent to cancel its task) or, at the prompt, ends the chat. On every way out
// the identifiers needed to resume are printed.
//
// The host supplies sending, cancelling, error display and interrupt-aware contexts (Config), and
// registers track() as a handler of every event it prints. Input is read by a background thread, one
// line at a time (at most kMaxLineBytes) and handed over without buffering; nothing else is shared
// with it.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "protocol/model/task.hpp"

namespace kivo::chat {

inline constexpr size_t kMaxLineBytes = 1 << 20;

// A context derived from the given one that ends on an interrupt (Ctrl-C), and its release.
using NotifyFunc = std::function<std::pair<Context, CancelFunc>(const Context&)>;

struct Config {
  // Sends one user message; its events are handled (printed and tracked) before it returns.
  std::function<Error(const Context&, const protocol::model::Message&)> send;
  // Asks the agent to cancel a task.
  std::function<Error(const Context&, const std::string& taskId)> cancel;
  // Shows an error without ending the chat.
  std::function<void(const Error&)> renderError;
  NotifyFunc notify;
  std::ostream* out = nullptr;  // the prompt, notices and resume identifiers
};

class Session {
 public:
  Session(Config cfg, std::string contextId, std::string taskId);

  // The whole conversation: the first message (when not empty), then a line per turn from inputFd
  // until end of input, "/exit" or "/quit", an interrupt at the prompt, a read error (returned) or
  // an agent that needs authentication.
  Error run(const Context& ctx, int inputFd, const std::string& firstMessage);

  // Follows the agent's state from every handled event.
  void track(const protocol::model::Event& event);

 private:
  bool reply(const Context& ctx, const std::string& text);  // true asks to stop
  Result<bool> turn(const Context& ctx, const std::string& text);
  void cancelRunning(const Context& ctx);
  void printResume();
  void followTask(const std::string& contextId, const std::string& taskId,
                  const protocol::model::TaskState& state);

  Config cfg_;
  std::string contextId_;
  std::string taskId_;       // continued by the next message: the task waits for input or authentication
  bool authRequired_ = false;
  std::string running_;      // the task an interrupt would cancel
};

}  // namespace kivo::chat
