/*
 * Ties one StatusLine to kivo's output streams for the length of a wait. The constructor decides
 * once whether a line is shown; if not, line_ stays null and the other methods do nothing.
 * Otherwise gc.statusLine holds a plain pointer to the line that WaitStatus owns, and end() must
 * withdraw it before the line is destroyed.
 */
#include "cli/wait_status.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>

namespace kivo::cli {

namespace {

bool wantsPlainTerminal() {
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor && *noColor) return true;
  const char* term = std::getenv("TERM");
  return !term || !*term || std::string_view(term) == "dumb";
}

bool showsWaitStatus(const GlobalConfig& gc) {
  return gc.errOut == nullptr && ::isatty(STDERR_FILENO) && gc.output == "text" && !gc.verbose &&
         !wantsPlainTerminal();
}

}  // namespace

WaitStatus::WaitStatus(GlobalConfig& gc) : gc_(gc) {
  if (!showsWaitStatus(gc)) return;
  line_ = std::make_unique<output::StatusLine>(STDERR_FILENO);
  line_->routeThrough(std::cerr);
  // Standard output can disturb the line only when it is a terminal too; a pipe or file is left
  // alone.
  if (gc.printer.out == &std::cout && ::isatty(STDOUT_FILENO)) line_->routeThrough(std::cout);
  gc.statusLine.store(line_.get());
  (void)gc.errStream();  // kivo's escaping standard error now writes through the line
}

void WaitStatus::noteTask(std::string_view taskId, const protocol::model::TaskState& state) {
  if (line_) line_->setTask(taskId, state.value.empty() ? "" : protocol::model::shortStateName(state));
}

void WaitStatus::noteEvent(const protocol::model::Event& event) {
  namespace model = protocol::model;
  if (!line_) return;
  if (const auto* task = std::get_if<model::Task>(&event)) {
    noteTask(task->id, task->status.state);
  } else if (const auto* update = std::get_if<model::TaskStatusUpdateEvent>(&event)) {
    noteTask(update->taskId, update->status.state);
  } else if (const auto* artifact = std::get_if<model::TaskArtifactUpdateEvent>(&event)) {
    // An artifact update is passed on without a state, so only the task id is known here.
    noteTask(artifact->taskId, {});
  }
}

void WaitStatus::end() {
  // The destructor calls end() again after an explicit call; the null line_ makes that harmless.
  if (!line_) return;
  line_->stop();
  (void)gc_.errStream();  // back to standard error's own buffer, before the routing one goes
  gc_.statusLine.store(nullptr);
  line_.reset();
}

}  // namespace kivo::cli
