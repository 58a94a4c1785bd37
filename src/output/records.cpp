// The Printer's operations for protocol records: events, cards, task lists and push configurations,
// in the JSON modes as their JSON forms and in text mode as the lines of render.hpp. An artifact
// streamed in chunks is written as one continuous line, closed by Flush before anything else prints.
#include <string>
#include <variant>

#include "output/printer.hpp"
#include "output/render.hpp"

namespace kivo::output {

namespace model = protocol::model;

Error Printer::flush() {
  if (openArtifact_.empty()) return {};
  openArtifact_.clear();
  if (atLineStart_) return {};
  return write("\n");
}

Error Printer::printArtifactChunk(const model::TaskArtifactUpdateEvent& event) {
  bool continues = event.append && !openArtifact_.empty() && event.artifact.artifactId == openArtifact_;
  line_.clear();
  if (!continues) {
    if (Error e = flush()) return e;
    line_ = event.append ? "[artifact+] " : "[artifact] ";
  }
  appendParts(line_, event.artifact.parts, true);
  if (Error e = write(line_)) return e;
  openArtifact_ = event.artifact.artifactId;
  if (!line_.empty()) atLineStart_ = line_.back() == '\n';
  if (event.lastChunk) return flush();
  return {};
}

Error Printer::printEvent(const model::Event& event) {
  if (isJson()) return printJson(model::toJson(model::StreamResponse{event}));
  if (const auto* chunk = std::get_if<model::TaskArtifactUpdateEvent>(&event))
    return printArtifactChunk(*chunk);
  if (Error e = flush()) return e;
  if (const auto* task = std::get_if<model::Task>(&event)) return write(taskBlock(*task) + resumeHint(*task));
  // The line is built in line_, whose room is kept from event to event.
  if (const auto* msg = std::get_if<model::Message>(&event)) {
    line_.assign("[").append(roleWord(msg->role)).append("] ");
    appendParts(line_, msg->parts, false);
    line_ += '\n';
    return write(line_);
  }
  if (const auto* status = std::get_if<model::TaskStatusUpdateEvent>(&event)) {
    line_.assign("[status] ").append(model::shortStateName(status->status.state));
    if (status->status.message) {
      line_.append(": ");
      appendParts(line_, status->status.message->parts, false);
    }
    line_ += '\n';
    return write(line_);
  }
  return {};
}

Error Printer::printCard(const model::AgentCard& card) {
  if (isJson()) return printJson(model::toJson(card));
  return write(cardSummary(card));
}

Error Printer::printTaskList(const model::ListTasksResponse& response) {
  if (isJson()) return printJson(model::toJson(response));
  std::vector<std::vector<std::string>> rows;
  for (const auto& task : response.tasks)
    rows.push_back({task.id, model::shortStateName(task.status.state), task.contextId});
  if (Error e = printTable({"ID", "STATUS", "CONTEXT"}, rows)) return e;
  if (response.nextPageToken.empty()) return {};
  return write("\nNext page token: " + response.nextPageToken + "\n");
}

Error Printer::printPushConfig(const model::PushConfig& config) {
  if (isJson()) return printJson(redactedPushConfigJson(config));
  return write(pushConfigBlock(config));
}

Error Printer::printPushConfigList(const std::vector<model::PushConfig>& configs) {
  if (isJson()) {
    model::OrderedJson list = model::OrderedJson::array();
    for (const auto& c : configs) list.push_back(redactedPushConfigJson(c));
    return printJson(list);
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : configs) rows.push_back({c.id, c.taskId, c.url});
  return printTable({"ID", "TASK", "URL"}, rows);
}

}  // namespace kivo::output
