// Wire vocabulary of the test agent: protocol error kinds, identifiers, timestamps, task states and
// the checks that incoming request records have the shape the protocol gives them.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::testagent {

// Records are written with their keys in the protocol's order.
using json = nlohmann::ordered_json;

// A protocol error the agent answers with, named by its reason code ("TASK_NOT_FOUND"...).
struct Fault {
  std::string reason;  // empty: no error
  std::string message;
  explicit operator bool() const { return !reason.empty(); }
};

// The outcome of one operation: a value, or the protocol error to answer with.
struct Outcome {
  json value;
  Fault fault;
};

// One protocol error kind and how each binding spells it.
struct ErrorKind {
  std::string_view reason;
  std::string_view text;
  int jsonrpcCode;
  int httpStatus;
  std::string_view grpcStatus;  // the google.rpc code name used in REST error bodies
};

// The kind named by a reason code, or nullptr.
const ErrorKind* findErrorKind(std::string_view reason);
// The kind named by a reason code; INTERNAL_ERROR when the name is unknown.
const ErrorKind& errorKind(std::string_view reason);

inline constexpr std::string_view kErrorDomain = "a2a-protocol.org";
inline constexpr std::string_view kErrorInfoType = "type.googleapis.com/google.rpc.ErrorInfo";

// The google.rpc.ErrorInfo detail for a reason.
json errorInfo(std::string_view reason);
// The message of a fault: its own, else the kind's text.
std::string faultMessage(const Fault& f);

// A new random identifier (UUID version 4, canonical form).
std::string newId();

using Timestamp = std::chrono::system_clock::time_point;
// UTC, three fractional digits and "Z".
std::string formatTimestamp(Timestamp t);
std::string nowTimestamp();
// RFC 3339 with optional fraction and a "Z" or numeric offset.
std::optional<Timestamp> parseTimestamp(std::string_view text);

bool isKnownState(std::string_view state);
bool isTerminal(std::string_view state);
// input-required and auth-required: the agent waits for the client.
bool isInterrupted(std::string_view state);

// The operations of the protocol, by their JSON-RPC method names (which the other bindings share as
// operation names), and the request record each takes.
struct Operation {
  std::string_view name;
  std::string_view record;
  bool streaming;
};
const Operation* findOperation(std::string_view name);

// Checks that `value` has the JSON shape of the named request record (keys, types, required fields;
// unknown keys are refused so that a misspelt or wrongly cased key is caught). Records:
// SendMessageRequest, GetTaskRequest, ListTasksRequest, CancelTaskRequest, SubscribeToTaskRequest,
// PushConfig, GetTaskPushConfigRequest, ListTaskPushConfigRequest, DeleteTaskPushConfigRequest,
// GetExtendedAgentCardRequest, Message, Part.
Fault validateRecord(const json& value, std::string_view record);

// Standard base64 (padded) both ways; decode fails on anything else.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// Constant-time comparison of two secrets.
bool secretEquals(std::string_view a, std::string_view b);

}  // namespace kivo::testagent
