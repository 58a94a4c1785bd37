// Text forms of protocol records: the pieces that the Printer's record operations (printEvent,
// printCard, printTaskList, printPushConfig...) put together. Pure functions, so each can be checked on
// its own and reused by commands that build their own output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/model/card.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/push.hpp"
#include "protocol/model/task.hpp"

namespace kivo::output {

// The protocol extension under which a part's metadata describes structured input that an agent asks
// for: {"type": "input_schema"} on a data part whose value is a JSON schema of the reply.
inline constexpr std::string_view kStructuredInputExtensionURI =
    "https://kivo-cli.dev/a2a/extensions/structured-input/v1";

// "1023 B", "1.0 KiB", "1.5 MiB"...
std::string formatSize(uint64_t bytes);

// A text quoted for a POSIX shell: single quotes around it, each single quote inside as '"'"'.
std::string shellQuote(std::string_view text);

// A text as one word of a POSIX shell command line: as it is when made only of letters, digits, "-",
// "_", "." and ":" (a UUID, say), else quoted by shellQuote.
std::string shellWord(std::string_view text);

// The text of a list of parts: one blank between parts, except that in artifact mode two consecutive
// text parts are joined with nothing between them.
std::string joinParts(const protocol::model::List<protocol::model::Part>& parts, bool artifactMode);
// joinParts(parts, artifactMode) appended to out.
void appendParts(std::string& out, const protocol::model::List<protocol::model::Part>& parts,
                 bool artifactMode);

// "agent" for the agent role, "user" for any other.
std::string roleWord(const protocol::model::MessageRole& role);

// The task block: Task, Context, Status lines, then the status message, artifacts and history.
std::string taskBlock(const protocol::model::Task& task);

// The compact JSON object a reply to an input-required task should carry, from the structured-input
// part of the status message; empty when there is none.
std::string structuredResumeData(const std::optional<protocol::model::Message>& statusMessage);

// The hint printed after an interrupted task's block ("\n\nResume:     kivo send --task-id ..."); empty
// when the task does not wait for input or authorisation.
std::string resumeHint(const protocol::model::Task& task);

// The card summary: name, description, version, interfaces, streaming, skills.
std::string cardSummary(const protocol::model::AgentCard& card);

// The push configuration block; token and credentials are never shown.
std::string pushConfigBlock(const protocol::model::PushConfig& config);

// The JSON form of a push configuration with a non-empty token and credentials replaced by "<redacted>".
protocol::model::OrderedJson redactedPushConfigJson(const protocol::model::PushConfig& config);

}  // namespace kivo::output
