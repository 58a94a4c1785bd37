/*
 * Translates messages, tasks, events, push configurations and requests between kivo's model types
 * and the protobuf schema. Overloads of toProto and fromProto call one another from the outer type
 * inwards: a message converts its parts, and a task converts its status, artifacts and history.
 * Conversions that can fail return a Result or an Error, and the first failure ends the whole
 * conversion, often with context added on the way up. Required-field checks, such as those for
 * non-empty ids, sit on the receiving side. The functions share no state.
 */
#include "protocol/grpc/convert.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "protocol/grpc/structs.hpp"

namespace kivo::protocol::grpc::detail {

namespace {

// Adds context to the error of a failed Result. Call it only after testing that the Result holds
// no value.
template <class T>
Error wrapped(const Result<T>& r, const char* what) {
  return wrap(r.error(), what);
}

// Sets msg's metadata field from a map; an empty map leaves it unset.
template <class Msg>
Error putMetadata(const model::Metadata& md, Msg& msg) {
  auto s = toProtoMetadata(md);
  if (!s) return s.error();
  if (s->has_value()) *msg.mutable_metadata() = std::move(**s);
  return {};
}

// Replaces out with the converted parts. On failure out may already hold the parts before the bad
// one, so callers must return the error and drop the object they were filling.
template <class In>
Error partsFromProto(const In& parts, model::List<model::Part>& out) {
  // Starting from emptySet() means that a message or artifact without parts ends up with that
  // value and not with a default-constructed list.
  out = model::List<model::Part>::emptySet();
  for (const auto& p : parts) {
    auto part = fromProto(p);
    if (!part) return wrap(part.error(), "failed to convert part");
    out.push_back(part.take());
  }
  return {};
}

// Appends to the repeated field without clearing it, so it expects a freshly built message. The
// part's error is passed up as it is, unlike in partsFromProto, which adds context.
template <class Out>
Error partsToProto(const model::List<model::Part>& parts, Out* out) {
  for (const auto& p : parts) {
    auto part = toProto(p);
    if (!part) return part.error();
    *out->Add() = part.take();
  }
  return {};
}

}  // namespace

// ---- to the schema ----

Result<std::optional<google::protobuf::Struct>> toProtoMetadata(const model::Metadata& md) {
  // No metadata is a success holding an empty optional, which lets putMetadata tell it apart from
  // a failure and leave the field unset.
  if (md.empty()) return std::optional<google::protobuf::Struct>{};
  auto s = toProtoStruct(model::Json(md));
  if (!s) return wrap(s.error(), "failed to convert metadata to proto struct");
  return std::optional<google::protobuf::Struct>(s.take());
}

// A role other than user or agent, including an empty one, becomes ROLE_UNSPECIFIED and is not
// reported as an error.
pb::Role toProtoRole(const model::MessageRole& role) {
  if (role == model::kRoleUser) return pb::ROLE_USER;
  if (role == model::kRoleAgent) return pb::ROLE_AGENT;
  return pb::ROLE_UNSPECIFIED;
}

// The state's text is looked up as the name of a schema enum value. Empty or unknown text gives
// TASK_STATE_UNSPECIFIED, so a misspelled state is not reported.
pb::TaskState toProtoState(const model::TaskState& state) {
  pb::TaskState out = pb::TASK_STATE_UNSPECIFIED;
  if (state.empty() || !pb::TaskState_Parse(state.value, &out)) return pb::TASK_STATE_UNSPECIFIED;
  return out;
}

google::protobuf::Timestamp toProtoTime(const Timestamp& t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1000000000;
  auto nanos = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder, while a
  // protobuf Timestamp needs nanos from 0 to 999999999. For -1.5 seconds, secs is -1 and nanos is
  // -500000000; borrowing one second gives -2 and 500000000, which is the same instant.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  google::protobuf::Timestamp out;
  out.set_seconds(secs);
  out.set_nanos(static_cast<int32_t>(nanos));
  return out;
}

// The variant alternative that is held decides which member of the content oneof is set. A part
// holding none of the four is an error, because the receiver could not tell what it is.
Result<pb::Part> toProto(const model::Part& part) {
  pb::Part out;
  if (auto* t = std::get_if<model::TextContent>(&part.content)) {
    out.set_text(t->text);
  } else if (auto* r = std::get_if<model::RawContent>(&part.content)) {
    out.set_raw(r->bytes);
  } else if (auto* d = std::get_if<model::DataContent>(&part.content)) {
    auto v = toProtoValue(d->value);
    // Data can fail to convert because it must become a protobuf Value; text, raw bytes and URLs
    // are copied directly.
    if (!v) return wrap(v.error(), "failed to convert data to proto value");
    *out.mutable_data() = v.take();
  } else if (auto* u = std::get_if<model::URLContent>(&part.content)) {
    out.set_url(u->url);
  } else {
    return Error::msg("unsupported part type: <nil>");
  }
  // Metadata, filename and media type lie outside the content oneof, so they apply to any kind of
  // part.
  if (auto err = putMetadata(part.metadata, out)) return err;
  out.set_filename(part.filename);
  out.set_media_type(part.mediaType);
  return out;
}

Result<pb::Message> toProto(const model::Message& message) {
  pb::Message out;
  out.set_message_id(message.messageId);
  out.set_context_id(message.contextId);
  out.set_task_id(message.taskId);
  out.set_role(toProtoRole(message.role));
  if (auto err = partsToProto(message.parts, out.mutable_parts())) return err;
  if (auto err = putMetadata(message.metadata, out)) return err;
  for (const auto& e : message.extensions) out.add_extensions(e);
  for (const auto& id : message.referenceTaskIds) out.add_reference_task_ids(id);
  return out;
}

// Copies without checks, so an empty URL is sent as it is, although the fromProto counterpart
// would refuse it.
Result<pb::TaskPushNotificationConfig> toProto(const model::PushConfig& config) {
  pb::TaskPushNotificationConfig out;
  out.set_tenant(config.tenant);
  out.set_id(config.id);
  out.set_task_id(config.taskId);
  out.set_url(config.url);
  out.set_token(config.token);
  // Touching mutable_authentication() creates the submessage, so it is called only when the model
  // has authentication. Otherwise the receiver would see authentication with an empty scheme.
  if (config.authentication) {
    out.mutable_authentication()->set_scheme(config.authentication->scheme);
    out.mutable_authentication()->set_credentials(config.authentication->credentials);
  }
  return out;
}

// ---- from the schema ----

model::MessageRole fromProtoRole(pb::Role role) {
  switch (role) {
    case pb::ROLE_USER:
      return model::kRoleUser;
    case pb::ROLE_AGENT:
      return model::kRoleAgent;
    // ROLE_UNSPECIFIED and numbers without a name in the schema give a default-constructed role.
    default:
      return {};
  }
}

model::TaskState fromProtoState(pb::TaskState state) {
  // The validity test comes first because an enum field may hold a number the compiled schema has
  // no name for, and TaskState_Name would then return an empty string.
  if (state == pb::TASK_STATE_UNSPECIFIED || !pb::TaskState_IsValid(state)) return {};
  return model::taskStateFromWire(pb::TaskState_Name(state));
}

Timestamp fromProtoTime(const google::protobuf::Timestamp& t) {
  return timestampFromUnix(t.seconds(), t.nanos());
}

model::Metadata fromProtoMetadata(const google::protobuf::Struct& s) {
  model::Metadata out;
  for (const auto& [k, v] : s.fields()) out[k] = fromProtoValue(v);
  return out;
}

// The part must have content, but the content itself may be empty: a text part with an empty
// string is accepted, since the oneof records which member was set.
Result<model::Part> fromProto(const pb::Part& part) {
  model::Part out;
  switch (part.content_case()) {
    case pb::Part::kText:
      out.content = model::TextContent{part.text()};
      break;
    case pb::Part::kRaw:
      out.content = model::RawContent{part.raw()};
      break;
    case pb::Part::kUrl:
      out.content = model::URLContent{part.url()};
      break;
    case pb::Part::kData:
      out.content = model::DataContent{fromProtoValue(part.data())};
      break;
    // There is no default label, so the compiler can warn when the schema gains a content kind
    // that is not handled here.
    case pb::Part::CONTENT_NOT_SET:
      return Error::msg("unsupported part type: <nil>");
  }
  if (part.has_metadata()) out.metadata = fromProtoMetadata(part.metadata());
  out.filename = part.filename();
  out.mediaType = part.media_type();
  return out;
}

// The id and role are checked before the parts are converted. Context and task ids may be empty,
// and so may the list of parts.
Result<model::Message> fromProto(const pb::Message& message) {
  if (message.message_id().empty()) return Error::msg("message id cannot be empty");
  if (message.role() == pb::ROLE_UNSPECIFIED) return Error::msg("message role cannot be unspecified");
  model::Message out;
  out.messageId = message.message_id();
  out.contextId = message.context_id();
  out.taskId = message.task_id();
  out.role = fromProtoRole(message.role());
  if (auto err = partsFromProto(message.parts(), out.parts)) return err;
  if (message.has_metadata()) out.metadata = fromProtoMetadata(message.metadata());
  out.extensions = strings(message.extensions());
  out.referenceTaskIds = strings(message.reference_task_ids());
  return out;
}

// The artifact id is the one field required here; the parts still have to convert.
Result<model::Artifact> fromProto(const pb::Artifact& artifact) {
  if (artifact.artifact_id().empty()) return Error::msg("artifact id cannot be empty");
  model::Artifact out;
  out.artifactId = artifact.artifact_id();
  out.name = artifact.name();
  out.description = artifact.description();
  if (auto err = partsFromProto(artifact.parts(), out.parts)) return err;
  if (artifact.has_metadata()) out.metadata = fromProtoMetadata(artifact.metadata());
  out.extensions = strings(artifact.extensions());
  return out;
}

// An unspecified or unknown state is accepted and becomes an empty state. A message, if present,
// must pass the full message checks, so a status message without an id fails the status and
// whatever contains it.
Result<model::TaskStatus> fromProto(const pb::TaskStatus& status) {
  model::TaskStatus out;
  out.state = fromProtoState(status.state());
  if (status.has_message()) {
    auto m = fromProto(status.message());
    if (!m) return wrapped(m, "failed to convert message");
    out.message = m.take();
  }
  // Without a timestamp the model keeps its default, so a missing time does not turn into 1970.
  if (status.has_timestamp()) out.timestamp = fromProtoTime(status.timestamp());
  return out;
}

Result<model::Task> fromProto(const pb::Task& task) {
  if (task.id().empty()) return Error::msg("task id cannot be empty");
  // Presence has to be tested here because status() on an unset field returns a default instance,
  // which would convert without an error.
  if (!task.has_status()) return Error::msg("invalid status");
  model::Task out;
  out.id = task.id();
  out.contextId = task.context_id();
  auto status = fromProto(task.status());
  if (!status) return wrapped(status, "failed to convert status");
  out.status = status.take();
  // One bad artifact or history message fails the whole task; nothing is skipped. Both lists keep
  // the agent's order.
  for (const auto& a : task.artifacts()) {
    auto artifact = fromProto(a);
    if (!artifact) return wrapped(artifact, "failed to convert artifacts");
    out.artifacts.push_back(artifact.take());
  }
  for (const auto& m : task.history()) {
    auto message = fromProto(m);
    if (!message) return wrapped(message, "failed to convert history");
    out.history.push_back(message.take());
  }
  if (task.has_metadata()) out.metadata = fromProtoMetadata(task.metadata());
  return out;
}

// Unlike a task, an event without a status is accepted: the accessor then returns a default
// instance, which converts to a status with an empty state.
Result<model::TaskStatusUpdateEvent> fromProto(const pb::TaskStatusUpdateEvent& event) {
  model::TaskStatusUpdateEvent out;
  out.taskId = event.task_id();
  out.contextId = event.context_id();
  auto status = fromProto(event.status());
  if (!status) return wrapped(status, "failed to convert status");
  out.status = status.take();
  if (event.has_metadata()) out.metadata = fromProtoMetadata(event.metadata());
  return out;
}

Result<model::TaskArtifactUpdateEvent> fromProto(const pb::TaskArtifactUpdateEvent& event) {
  model::TaskArtifactUpdateEvent out;
  out.taskId = event.task_id();
  out.contextId = event.context_id();
  // No presence test is needed, since a missing artifact reads as a default instance whose empty
  // id is refused by the artifact conversion.
  auto artifact = fromProto(event.artifact());
  if (!artifact) return wrapped(artifact, "failed to convert artifact");
  out.artifact = artifact.take();
  out.append = event.append();
  out.lastChunk = event.last_chunk();
  if (event.has_metadata()) out.metadata = fromProtoMetadata(event.metadata());
  return out;
}

// The URL is required, and so is the scheme when authentication is present. The id, task id, token
// and credentials may be empty.
Result<model::PushConfig> fromProto(const pb::TaskPushNotificationConfig& config) {
  if (config.url().empty()) return Error::msg("url cannot be empty");
  model::PushConfig out;
  out.tenant = config.tenant();
  out.id = config.id();
  out.taskId = config.task_id();
  out.url = config.url();
  out.token = config.token();
  if (config.has_authentication()) {
    if (config.authentication().scheme().empty()) return Error::msg("authentication scheme cannot be empty");
    out.authentication =
        model::PushAuthInfo{config.authentication().credentials(), config.authentication().scheme()};
  }
  return out;
}

// The reply is either a task or a message, and the result holds whichever one was sent. A reply
// with no payload is an error and not an empty result.
Result<model::SendMessageResult> fromProto(const pb::SendMessageResponse& response) {
  switch (response.payload_case()) {
    case pb::SendMessageResponse::kTask: {
      auto task = fromProto(response.task());
      if (!task) return wrapped(task, "failed to convert task");
      return model::SendMessageResult(task.take());
    }
    case pb::SendMessageResponse::kMessage: {
      auto message = fromProto(response.message());
      if (!message) return wrapped(message, "failed to convert message");
      return model::SendMessageResult(message.take());
    }
    default:
      return Error::msg("unsupported SendMessageResponse payload type: <nil>");
  }
}

}  // namespace kivo::protocol::grpc::detail

// ---- requests ----

namespace kivo::protocol::grpc::detail {

namespace {

// The model counts in 64 bits and the schema in 32. Values out of range stop at the nearest limit,
// so 3000000000 becomes 2147483647; a plain cast would usually wrap it to a negative number.
int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

Result<pb::SendMessageRequest> toProto(const model::SendMessageRequest& req) {
  pb::SendMessageRequest out;
  out.set_tenant(req.tenant);
  auto message = toProto(req.message);
  if (!message) return message.error();
  *out.mutable_message() = message.take();
  if (req.configuration) {
    const auto& c = *req.configuration;
    // This creates the configuration message even if nothing in it gets a value, so a
    // configuration that is present but empty stays distinct from none.
    auto* pc = out.mutable_configuration();
    for (const auto& m : c.acceptedOutputModes) pc->add_accepted_output_modes(m);
    if (c.taskPushNotificationConfig) {
      auto push = toProto(*c.taskPushNotificationConfig);
      if (!push) return push.error();
      *pc->mutable_task_push_notification_config() = push.take();
    }
    // Set only when the caller gave a value. A history length of 0 is therefore sent as an
    // explicit 0 and not treated as unset.
    if (c.historyLength) pc->set_history_length(clamp32(*c.historyLength));
    pc->set_return_immediately(c.returnImmediately);
  }
  if (auto err = putMetadata(req.metadata, out)) return err;
  return out;
}

// Returns the message directly and not a Result, because nothing in it can fail: the strings are
// copied and the history length is clamped.
pb::GetTaskRequest toProto(const model::GetTaskRequest& req) {
  pb::GetTaskRequest out;
  out.set_tenant(req.tenant);
  out.set_id(req.id);
  if (req.historyLength) out.set_history_length(clamp32(*req.historyLength));
  return out;
}

pb::ListTasksRequest toProto(const model::ListTasksRequest& req) {
  pb::ListTasksRequest out;
  out.set_tenant(req.tenant);
  out.set_context_id(req.contextId);
  // An empty state in the request becomes TASK_STATE_UNSPECIFIED, and so does text that names no
  // schema state.
  out.set_status(toProtoState(req.status));
  // A page size of 0 means the caller chose none, so the field stays unset. Negative sizes are
  // passed on.
  if (req.pageSize != 0) out.set_page_size(clamp32(req.pageSize));
  out.set_page_token(req.pageToken);
  if (req.historyLength) out.set_history_length(clamp32(*req.historyLength));
  if (req.statusTimestampAfter)
    *out.mutable_status_timestamp_after() = toProtoTime(*req.statusTimestampAfter);
  out.set_include_artifacts(req.includeArtifacts);
  return out;
}

// Returns a Result because of its metadata, the one field whose conversion can fail.
Result<pb::CancelTaskRequest> toProto(const model::CancelTaskRequest& req) {
  pb::CancelTaskRequest out;
  out.set_tenant(req.tenant);
  out.set_id(req.id);
  if (auto err = putMetadata(req.metadata, out)) return err;
  return out;
}

pb::SubscribeToTaskRequest toProto(const model::SubscribeToTaskRequest& req) {
  pb::SubscribeToTaskRequest out;
  out.set_tenant(req.tenant);
  out.set_id(req.id);
  return out;
}

// A configuration is addressed by two ids: task_id for the task and id for the configuration
// itself. Both are strings, so mixing them up would still compile.
pb::GetTaskPushNotificationConfigRequest toProto(const model::GetTaskPushConfigRequest& req) {
  pb::GetTaskPushNotificationConfigRequest out;
  out.set_tenant(req.tenant);
  out.set_task_id(req.taskId);
  out.set_id(req.id);
  return out;
}

pb::ListTaskPushNotificationConfigsRequest toProto(const model::ListTaskPushConfigRequest& req) {
  pb::ListTaskPushNotificationConfigsRequest out;
  out.set_tenant(req.tenant);
  out.set_task_id(req.taskId);
  // The page size is set even when it is 0, unlike in the request that lists tasks.
  out.set_page_size(clamp32(req.pageSize));
  out.set_page_token(req.pageToken);
  return out;
}

pb::DeleteTaskPushNotificationConfigRequest toProto(const model::DeleteTaskPushConfigRequest& req) {
  pb::DeleteTaskPushNotificationConfigRequest out;
  out.set_tenant(req.tenant);
  out.set_task_id(req.taskId);
  out.set_id(req.id);
  return out;
}

pb::GetExtendedAgentCardRequest toProto(const model::GetExtendedAgentCardRequest& req) {
  pb::GetExtendedAgentCardRequest out;
  out.set_tenant(req.tenant);
  return out;
}

// ---- list responses ----

Result<model::ListTasksResponse> fromProto(const pb::ListTasksResponse& response) {
  model::ListTasksResponse out;
  // A reply without tasks yields emptySet() and not a default-constructed list.
  out.tasks = model::List<model::Task>::emptySet();
  for (const auto& t : response.tasks()) {
    auto task = fromProto(t);
    // One task that cannot be converted fails the whole page, so callers do not get a shortened
    // list beside a total that counts more.
    if (!task) return wrap(task.error(), "failed to convert task");
    out.tasks.push_back(task.take());
  }
  out.totalSize = response.total_size();
  out.pageSize = response.page_size();
  out.nextPageToken = response.next_page_token();
  return out;
}

// Returns the configurations alone, in the order received. Each must pass the single-configuration
// checks, so one with an empty URL fails the list.
Result<std::vector<model::PushConfig>> fromProto(
    const pb::ListTaskPushNotificationConfigsResponse& response) {
  std::vector<model::PushConfig> out;
  for (const auto& c : response.configs()) {
    auto config = fromProto(c);
    if (!config) return wrap(config.error(), "failed to convert config");
    out.push_back(config.take());
  }
  return out;
}

}  // namespace kivo::protocol::grpc::detail
