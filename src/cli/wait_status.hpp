// The status line kivo shows on standard error while it waits for an agent (a blocking send, the
// polling fall-back of send --stream, task get --wait), so that a long task does not look hung:
//
//   WaitStatus status(gc);          // nothing at all unless the conditions below hold
//   auto result = client->sendMessage(ctx, req);
//   status.end();                   // erased before the result is printed
//
// It is shown only when standard error is a terminal, the output mode is text, --verbose is off,
// NO_COLOR is unset (or empty) and TERM is set and not "dumb". Standard output never carries any of
// it. While it is up, kivo's writes to standard output and standard error erase it first.
#pragma once

#include <memory>
#include <string_view>

#include "cli/global_config.hpp"
#include "output/status_line.hpp"
#include "protocol/model/task.hpp"

namespace kivo::cli {

class WaitStatus {
 public:
  explicit WaitStatus(GlobalConfig& gc);
  ~WaitStatus() { end(); }
  WaitStatus(const WaitStatus&) = delete;
  WaitStatus& operator=(const WaitStatus&) = delete;

  // The task and its state, once known.
  void noteTask(std::string_view taskId, const protocol::model::TaskState& state);
  // The task and state an event reports, if any.
  void noteEvent(const protocol::model::Event& event);
  // Erases the line for good; the streams write directly again.
  void end();

 private:
  GlobalConfig& gc_;
  std::unique_ptr<output::StatusLine> line_;
};

}  // namespace kivo::cli
