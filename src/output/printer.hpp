// The printer of results: everything kivo writes on standard output goes through one Printer, in the
// mode the user chose with --output: "text" (lines for people), "json" (each value as an indented JSON
// document) or "jsonl" (each value as one compact line).
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "protocol/model/card.hpp"
#include "protocol/model/push.hpp"
#include "protocol/model/requests.hpp"
#include "protocol/model/task.hpp"

namespace kivo::output {

class Printer {
 public:
  explicit Printer(std::ostream& stream) : out(&stream) {}

  std::ostream* out;
  // "text", "json" or "jsonl"; empty until the pre-run sets it. Any mode other than "json" and
  // "jsonl" renders as text.
  std::string mode;

  // True in the JSON modes.
  bool isJson() const { return mode == "json" || mode == "jsonl"; }

  // Writes a value as JSON followed by one line break: indented by two blanks in "json" mode, compact
  // otherwise. Nothing is HTML-escaped. An ordered_json keeps its keys in insertion order (records
  // built in declared order); a json (std::map based) writes its keys sorted (maps).
  Error printJson(const nlohmann::ordered_json& value);
  Error printJson(const nlohmann::json& value);

  // An aligned table in every mode: cells separated by tabs are padded with blanks so that each column
  // is as wide as its widest cell plus two blanks; the header line first.
  Error printTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

  // The answer of a push-notification configuration delete: {"deleted": true, "id", "taskId"} in the
  // JSON modes, "Deleted:  <id> (task <task id>)" in text.
  Error printPushConfigDeleted(std::string_view taskId, std::string_view configId);

  // Holds what the printer writes and passes it on in batches until endBatching: a background thread
  // writes a batch kBatchDelay after its first byte arrived. A fast event stream then costs one write
  // to the system per batch instead of one per event, and no line waits longer than kBatchDelay. For
  // output that is not a terminal (the caller checks: a terminal shows each line at once). Printing
  // stays on one thread; the background thread only writes out what is held.
  static constexpr std::chrono::milliseconds kBatchDelay{10};
  void startBatching();
  // Writes out what is held and stops batching; the output stream's failure, if any.
  Error endBatching();

  // Writes the text mode lines of commands. Outside the JSON modes, control characters (anything an
  // agent sent that could drive the terminal) are shown as escapes (escapeControls); line breaks and
  // tabs stay.
  Error write(std::string_view text);

  // ---- protocol records (records.cpp) ----
  // One stream event: its StreamResponse form in the JSON modes; in text a line per message or status
  // update, the task block with the resume hint, or the artifact's text, where chunks of one streamed
  // artifact continue one line until Flush.
  Error printEvent(const protocol::model::Event& event);
  // Ends an open artifact line (a line break unless its text ended with one). Commands that print a
  // stream call it when the stream ends.
  Error flush();
  // The card in the JSON modes; the card summary in text.
  Error printCard(const protocol::model::AgentCard& card);
  // The response in the JSON modes; the ID/STATUS/CONTEXT table and the next-page token in text.
  Error printTaskList(const protocol::model::ListTasksResponse& response);
  // Push configurations, with token and credentials redacted in every mode.
  Error printPushConfig(const protocol::model::PushConfig& config);
  Error printPushConfigList(const std::vector<protocol::model::PushConfig>& configs);

 private:
  Error dumpJson(const std::string& text);
  Error writeRaw(std::string_view text);
  Error printArtifactChunk(const protocol::model::TaskArtifactUpdateEvent& event);

  struct Batching;
  std::shared_ptr<Batching> batching_;  // while batching, else null

  // The artifact whose streamed text is on an unfinished line ("" when none), and whether the text
  // written for it last ended with a line break.
  std::string openArtifact_;
  bool atLineStart_ = true;
  // Buffers kept from one line to the next, so that a stream of events allocates none per event: the
  // line being built, and its text mode form with control characters escaped.
  std::string line_;
  std::string escaped_;
};

// Aligns tab-separated lines as printTable does: each column but the last of a line is padded with
// blanks to the width of its widest cell (in characters) plus `padding`.
std::string alignColumns(const std::vector<std::string>& lines, size_t padding = 2);

}  // namespace kivo::output
