// Readers build the 1.0 JSON form of a record from the 0.3 form and hand it to the model's own reader,
// so that every type check and message of the 1.0 records applies to what a 0.3 agent sends too.
#include "protocol/compat03/convert.hpp"

#include <algorithm>
#include <cctype>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace kivo::protocol::compat03 {

using namespace model;

namespace {

// ---- shared pieces of both forms ----------------------------------------------------------------

Error typeMismatch(const Json& j, std::string_view into) {
  return Error::msg("json: cannot unmarshal " + std::string(j.type_name()) + " into " + std::string(into));
}

// The member when present and not null, else nullptr.
const Json* member(const Json& obj, std::string_view key) {
  // A missing key, an explicit null and a parent that is no object all give nullptr, so callers
  // need a single check. The pointer leads into obj and is valid only as long as obj is alive and
  // unchanged.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string stringMember(const Json& obj, std::string_view key) {
  // A value of another type reads as "", just like a missing one. Where the difference matters the
  // caller checks the type first, as eventFrom03 does for "kind".
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Copies the listed members that are present (null included, so the model reports its own errors).
void copyMembers(const Json& from, Json& to, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    // Goes through member, so a key whose value is null is not set in the target. Types are not
    // checked here; the 1.0 reader does that later.
    if (const Json* v = member(from, key)) to[key] = *v;
  }
}

void putText(OrderedJson& out, const char* key, const std::string& value) {
  // An empty string counts as unset and is left out. Members that must appear even when empty,
  // such as "messageId" and "url", are assigned directly by the writers instead.
  if (!value.empty()) out[key] = value;
}

void putStrings(OrderedJson& out, const char* key, const List<std::string>& values) {
  if (!values.empty()) out[key] = static_cast<const std::vector<std::string>&>(values);
}

void putMetadata(OrderedJson& out, const Metadata& md) {
  if (!md.empty()) out["metadata"] = OrderedJson(Json(md));
}

// A data part's value and metadata as 0.3 carries them: objects as they are, any other value wrapped
// under "value" with the flag in the metadata.
struct WrappedData {
  Json data;
  Metadata metadata;
};

WrappedData wrapData(const Json& value, const Metadata& metadata) {
  // An object passes through with its metadata unchanged. The value 42 with empty metadata becomes
  // the data {"value": 42} plus the flag set to true, which unwrapData needs to tell it from an
  // object that merely has a "value" member.
  if (value.is_object()) return {value, metadata};
  WrappedData out{Json{{"value", value}}, metadata};
  out.metadata[std::string(kDataPartCompat)] = true;
  return out;
}

// The reverse, on a 1.0 part under construction: a flagged part holds the wrapped value, and the flag
// leaves the metadata.
void unwrapData(const Json& data, Json& part10) {
  // The metadata must already be in part10 when this is called, which is why both part readers
  // copy it first. md is used again after "data" is inserted, so this relies on a Json object that
  // keeps references valid on insertion, as a map does and a vector does not.
  Json* md = part10.contains("metadata") ? &part10["metadata"] : nullptr;
  const std::string flag(kDataPartCompat);
  // Only the boolean true counts as the flag; with false or the string "true" the data is taken as
  // it stands and the metadata is kept.
  bool flagged = md && md->is_object() && md->contains(flag) && (*md)[flag] == true;
  if (!flagged) {
    part10["data"] = data;
    return;
  }
  // A flagged object without "value" is kept whole rather than lost. For {"value": 42} the result
  // is 42.
  part10["data"] = data.is_object() && data.contains("value") ? data["value"] : data;
  md->erase(flag);
  // Metadata that held nothing but the flag is removed altogether, so a part that was wrapped
  // without metadata comes back without any.
  if (md->empty()) part10.erase("metadata");
}

// The 1.0 "raw" member for base64 text from an agent. Text that does not decode is kept as the bytes
// themselves: 0.3 agents disagree about the encoding, and losing the content would be worse.
std::string rawFromBase64(const Context& ctx, const std::string& text) {
  // The decoding is only a test: the 1.0 JSON form also carries "raw" as base64, so valid text is
  // passed on unchanged. The text "hi!" is not valid, so it is encoded to "aGkh", and the model
  // then decodes it back to "hi!".
  Result<std::string> bytes = base64Decode(text);
  if (bytes) return text;
  log::from(ctx).warn("failed to decode base64 content", {{"error", bytes.error()}});
  return base64Encode(text);
}

OrderedJson authTo03(const PushAuthInfo& auth, bool alwaysSchemes) {
  OrderedJson out = OrderedJson::object();
  // Version 0.3 has a list of schemes where 1.0 has a single one, so "Bearer" becomes ["Bearer"].
  // With an empty scheme the list is left out, unless alwaysSchemes is set; then it is written as
  // [""].
  if (alwaysSchemes || !auth.scheme.empty()) out["schemes"] = OrderedJson::array({auth.scheme});
  putText(out, "credentials", auth.credentials);
  return out;
}

// A 0.3 push configuration (kind-tagged and protobuf-JSON forms agree) into the 1.0 JSON members.
void pushConfigInto10(const Json& cfg, Json& out) {
  copyMembers(cfg, out, {"id", "url", "token"});
  const Json* auth = member(cfg, "authentication");
  if (!auth || !auth->is_object()) return;
  Json a = Json::object();
  // The 1.0 record has room for one scheme, so only the first is kept: ["Bearer", "Basic"] gives
  // "Bearer". A missing or empty list leaves "scheme" unset.
  if (const Json* schemes = member(*auth, "schemes"); schemes && schemes->is_array() && !schemes->empty())
    a["scheme"] = (*schemes)[0];
  copyMembers(*auth, a, {"credentials"});
  out["authentication"] = a;
}

template <class T>
Result<T> decodeAs(Result<Json> j10) {
  // An error from the conversion is returned as it is, so callers can nest the conversion call
  // directly in this one and check a single result.
  if (!j10) return j10.error();
  return fromJson<T>(*j10);
}

// ---- kind-tagged form: reading ------------------------------------------------------------------

Result<Json> part10From03(const Context& ctx, const Json& p) {
  if (!p.is_object()) return typeMismatch(p, "a part");
  Json out = Json::object();
  // Has to come before the data branch, because unwrapData looks for the flag in the copied
  // metadata and removes it there.
  copyMembers(p, out, {"metadata"});
  const std::string kind = stringMember(p, "kind");
  if (kind == "text") {
    // The member check guards the lookup: reading a missing key from a const Json with [] is not
    // allowed. A text part without text becomes an empty one.
    out["text"] = member(p, "text") ? p["text"] : Json("");
  } else if (kind == "file") {
    const Json* file = member(p, "file");
    if (!file || !file->is_object()) return Error::msg("invalid file part: either Bytes or URI must be set");
    const Json* bytes = member(*file, "bytes");
    const Json* uri = member(*file, "uri");
    if (bytes && uri) return Error::msg("invalid file part: Bytes and URI cannot be set at the same time");
    if (!bytes && !uri) return Error::msg("invalid file part: either Bytes or URI must be set");
    // The type is checked here because the bytes are read as a string just below, which would
    // throw for any other type. The URI is only copied, so its check is left to the model's
    // reader.
    if (bytes && !bytes->is_string()) return typeMismatch(*bytes, "FileWithBytes.bytes of type string");
    if (bytes)
      out["raw"] = rawFromBase64(ctx, bytes->get<std::string>());
    else
      out["url"] = *uri;
    if (const Json* v = member(*file, "mimeType")) out["mediaType"] = *v;
    if (const Json* v = member(*file, "name")) out["filename"] = *v;
  } else if (kind == "data") {
    const Json* data = member(p, "data");
    // A data part without data becomes an empty object instead of an error.
    unwrapData(data ? *data : Json::object(), out);
  } else {
    // A part whose "kind" is missing or not a string also ends here, with nothing after the words
    // "unknown part kind".
    return Error::msg("unknown part kind " + kind);
  }
  return out;
}

Result<Json> parts10From03(const Context& ctx, const Json* parts) {
  // No list at all gives an empty one, so the 1.0 form has its "parts" member in any case. One bad
  // part, in contrast, fails the whole list and with it the message or artifact.
  if (!parts) return Json::array();
  if (!parts->is_array()) return typeMismatch(*parts, "a list of parts");
  Json out = Json::array();
  for (const Json& p : *parts) {
    auto part = part10From03(ctx, p);
    if (!part) return part.error();
    out.push_back(part.take());
  }
  return out;
}

Result<Json> message10From03(const Context& ctx, const Json& m) {
  if (!m.is_object()) return typeMismatch(m, "a message");
  Json out = Json::object();
  copyMembers(m, out, {"messageId", "contextId", "taskId", "metadata", "extensions", "referenceTaskIds"});
  MessageRole role = roleFrom03(stringMember(m, "role"));
  // A role that 0.3 does not define is left out instead of being passed on, so the model's reader
  // sees a missing role and not a name unknown to it.
  if (!role.empty()) out["role"] = role.value;
  auto parts = parts10From03(ctx, member(m, "parts"));
  if (!parts) return parts.error();
  out["parts"] = parts.take();
  return out;
}

Result<Json> status10From03(const Context& ctx, const Json& s) {
  if (!s.is_object()) return typeMismatch(s, "a task status");
  Json out = Json::object();
  // The state names differ between the versions, so the text is translated: "input-required"
  // becomes the value of kTaskStateInputRequired. A state without a match is left out.
  TaskState state = stateFrom03(stringMember(s, "state"));
  if (!state.empty()) out["state"] = state.value;
  if (const Json* m = member(s, "message")) {
    auto message = message10From03(ctx, *m);
    if (!message) return message.error();
    out["message"] = message.take();
  }
  copyMembers(s, out, {"timestamp"});
  return out;
}

Result<Json> artifact10From03(const Context& ctx, const Json& a) {
  if (!a.is_object()) return typeMismatch(a, "an artifact");
  Json out = Json::object();
  copyMembers(a, out, {"artifactId", "name", "description", "metadata", "extensions"});
  auto parts = parts10From03(ctx, member(a, "parts"));
  if (!parts) return parts.error();
  out["parts"] = parts.take();
  return out;
}

// Converts each element of a list member with `convert`.
template <class F>
Error convertList(const Json& from, const char* key, Json& to, F convert) {
  // An absent list stays absent in the target, unlike "parts", which turns into an empty list. The
  // target is written only after every element has converted, so a failure leaves no half-filled
  // list behind.
  const Json* list = member(from, key);
  if (!list) return {};
  if (!list->is_array()) return typeMismatch(*list, std::string("a list of ") + key);
  Json out = Json::array();
  for (const Json& item : *list) {
    auto v = convert(item);
    if (!v) return v.error();
    out.push_back(v.take());
  }
  to[key] = std::move(out);
  return {};
}

Result<Json> task10From03(const Context& ctx, const Json& t) {
  if (!t.is_object()) return typeMismatch(t, "a task");
  Json out = Json::object();
  copyMembers(t, out, {"id", "contextId", "metadata"});
  // A missing status is converted as an empty object, so the 1.0 form still gets a "status" member
  // and the model's reader decides what an empty one means.
  auto status = status10From03(ctx, member(t, "status") ? t["status"] : Json::object());
  if (!status) return status.error();
  out["status"] = status.take();
  if (Error e = convertList(t, "artifacts", out, [&](const Json& a) { return artifact10From03(ctx, a); }))
    return e;
  if (Error e = convertList(t, "history", out, [&](const Json& m) { return message10From03(ctx, m); }))
    return e;
  return out;
}

Result<Json> statusUpdate10From03(const Context& ctx, const Json& e) {
  // Has no object check of its own: eventFrom03 has made sure of that before it calls this or
  // artifactUpdate10From03. A new caller must do the same.
  Json out = Json::object();
  copyMembers(e, out, {"taskId", "contextId", "metadata"});  // "final" has no 1.0 counterpart
  auto status = status10From03(ctx, member(e, "status") ? e["status"] : Json::object());
  if (!status) return status.error();
  out["status"] = status.take();
  return out;
}

Result<Json> artifactUpdate10From03(const Context& ctx, const Json& e) {
  Json out = Json::object();
  copyMembers(e, out, {"taskId", "contextId", "append", "lastChunk", "metadata"});
  // A missing artifact is treated like an empty object, which yields an artifact with an empty
  // list of parts.
  auto artifact = artifact10From03(ctx, member(e, "artifact") ? e["artifact"] : Json::object());
  if (!artifact) return artifact.error();
  out["artifact"] = artifact.take();
  return out;
}

template <class T>
Result<Event> eventAs(Result<Json> j10, const char* failure) {
  // Catches both kinds of failure, from the conversion to 1.0 and from the model's reader, so both
  // carry the same prefix naming the event.
  auto record = decodeAs<T>(std::move(j10));
  if (!record) return wrap(record.error(), failure);
  return Event(record.take());
}

}  // namespace

// ---- shared rules -------------------------------------------------------------------------------

ServiceParams serviceParams03(const ServiceParams& params) {
  // Works on a copy, so the caller's parameters stay as they were. The values are read from params
  // because out has already lost them by then.
  ServiceParams out = params;
  if (params.has("A2A-Extensions")) {
    out.erase("A2A-Extensions");
    out.append("x-a2a-extensions", params.get("A2A-Extensions"));
  }
  return out;
}

// A role other than these two gives an empty string. messageTo03 writes that string too, so the
// "role" member is present in any case.
std::string role03(const MessageRole& role) {
  if (role == kRoleUser) return "user";
  if (role == kRoleAgent) return "agent";
  return {};
}

MessageRole roleFrom03(std::string_view role) {
  if (role == "user") return kRoleUser;
  if (role == "agent") return kRoleAgent;
  return {};
}

TaskState stateFrom03(std::string_view state) {
  // Holds pointers to the model's constants, so each state is read at lookup and not copied when
  // the table is built. The match is exact, and a name outside the table, such as "unknown", gives
  // an empty state.
  static const std::vector<std::pair<std::string_view, const TaskState*>> kStates = {
      {"submitted", &kTaskStateSubmitted},   {"working", &kTaskStateWorking},
      {"completed", &kTaskStateCompleted},   {"failed", &kTaskStateFailed},
      {"canceled", &kTaskStateCanceled},     {"input-required", &kTaskStateInputRequired},
      {"rejected", &kTaskStateRejected},     {"auth-required", &kTaskStateAuthRequired},
  };
  for (const auto& [name, s] : kStates) {
    if (name == state) return *s;
  }
  return {};
}

// ---- kind-tagged form: writing ------------------------------------------------------------------

OrderedJson partTo03(const Part& part) {
  OrderedJson out = OrderedJson::object();
  // A copy, because a wrapped data value has to add its flag to the metadata without touching the
  // part. It is written last, after the data branch may have replaced it.
  Metadata metadata = part.metadata;
  if (part.isText()) {
    out["kind"] = "text";
    out["text"] = part.text();
  } else if (part.isRaw() || part.isURL()) {
    out["kind"] = "file";
    OrderedJson file = OrderedJson::object();
    // Raw bytes are encoded once here, whereas the protobuf-JSON form needs two rounds. The media
    // type and filename are written only for files; text and data parts go out without them.
    if (part.isRaw())
      file["bytes"] = base64Encode(part.raw());
    else
      file["uri"] = part.url();
    putText(file, "mimeType", part.mediaType);
    putText(file, "name", part.filename);
    out["file"] = std::move(file);
  } else {
    WrappedData wrapped = wrapData(part.data(), part.metadata);
    out["kind"] = "data";
    out["data"] = OrderedJson(wrapped.data);
    metadata = std::move(wrapped.metadata);
  }
  putMetadata(out, metadata);
  return out;
}

OrderedJson messageTo03(const Message& message) {
  OrderedJson out = OrderedJson::object();
  // The tag is needed because a 0.3 reader tells messages from tasks and updates by "kind", as
  // eventFrom03 does in the other direction.
  out["kind"] = "message";
  out["messageId"] = message.messageId;
  putText(out, "contextId", message.contextId);
  putText(out, "taskId", message.taskId);
  out["role"] = role03(message.role);
  OrderedJson parts = OrderedJson::array();
  for (const Part& p : message.parts) parts.push_back(partTo03(p));
  out["parts"] = std::move(parts);
  putMetadata(out, message.metadata);
  putStrings(out, "extensions", message.extensions);
  putStrings(out, "referenceTaskIds", message.referenceTaskIds);
  return out;
}

OrderedJson pushConfigTo03(const PushConfig& config, bool alwaysSchemes) {
  OrderedJson out = OrderedJson::object();
  putText(out, "id", config.id);
  out["url"] = config.url;
  putText(out, "token", config.token);
  // The flag matters only when there is authentication at all; without it the member is left out
  // whatever alwaysSchemes says.
  if (config.authentication) out["authentication"] = authTo03(*config.authentication, alwaysSchemes);
  return out;
}

OrderedJson taskPushConfigTo03(const PushConfig& config) {
  OrderedJson out = OrderedJson::object();
  // Version 0.3 keeps the task's id beside the configuration, while the 1.0 record holds both in
  // one; taskPushConfigFrom03 merges them again.
  out["taskId"] = config.taskId;
  out["pushNotificationConfig"] = pushConfigTo03(config);
  return out;
}

OrderedJson sendParamsTo03(const SendMessageRequest& req) {
  OrderedJson out = OrderedJson::object();
  out["message"] = messageTo03(req.message);
  if (req.configuration) {
    const SendMessageConfig& c = *req.configuration;
    OrderedJson cfg = OrderedJson::object();
    putStrings(cfg, "acceptedOutputModes", c.acceptedOutputModes);
    // The two versions ask opposite questions, so the value is negated: returnImmediately false is
    // sent as blocking true. It is written whenever there is a configuration, so the agent need
    // not fall back on a default.
    cfg["blocking"] = !c.returnImmediately;
    // Tests whether a length was given, not its value, so an explicit 0 is sent as 0.
    if (c.historyLength) cfg["historyLength"] = *c.historyLength;
    if (c.taskPushNotificationConfig)
      cfg["pushNotificationConfig"] = pushConfigTo03(*c.taskPushNotificationConfig, true);
    out["configuration"] = std::move(cfg);
  }
  putMetadata(out, req.metadata);
  return out;
}

// ---- kind-tagged form: reading ------------------------------------------------------------------

Result<Part> partFrom03(const Context& ctx, const Json& part) {
  return decodeAs<Part>(part10From03(ctx, part));
}

Result<Message> messageFrom03(const Context& ctx, const Json& message) {
  return decodeAs<Message>(message10From03(ctx, message));
}

Result<Task> taskFrom03(const Context& ctx, const Json& task) {
  return decodeAs<Task>(task10From03(ctx, task));
}

Result<Event> eventFrom03(const Context& ctx, const Json& event) {
  if (!event.is_object()) return wrap(typeMismatch(event, "an event"), "failed to unmarshal event");
  const Json* kindValue = member(event, "kind");
  // Checked before stringMember, which would turn a number into "" and so report an unknown kind
  // instead of the wrong type. A missing kind does end in the last error, with an empty name.
  if (kindValue && !kindValue->is_string())
    return wrap(typeMismatch(*kindValue, "the event kind"), "failed to unmarshal event");
  const std::string kind = stringMember(event, "kind");
  if (kind == "task") return eventAs<Task>(task10From03(ctx, event), "failed to unmarshal Task event");
  if (kind == "message")
    return eventAs<Message>(message10From03(ctx, event), "failed to unmarshal Message event");
  if (kind == "status-update")
    return eventAs<TaskStatusUpdateEvent>(statusUpdate10From03(ctx, event),
                                          "failed to unmarshal TaskStatusUpdateEvent");
  if (kind == "artifact-update")
    return eventAs<TaskArtifactUpdateEvent>(artifactUpdate10From03(ctx, event),
                                            "failed to unmarshal TaskArtifactUpdateEvent");
  return Error::msg("unknown event kind: " + kind);
}

Result<PushConfig> taskPushConfigFrom03(const Json& config) {
  if (!config.is_object()) return typeMismatch(config, "a push notification config");
  Json out = Json::object();
  copyMembers(config, out, {"taskId"});
  // Flattens the nesting: {"taskId": "t1", "pushNotificationConfig": {"id": "c1"}} becomes
  // {"taskId": "t1", "id": "c1"}. Without the inner member only the task's id reaches the model's
  // reader.
  if (const Json* inner = member(config, "pushNotificationConfig")) pushConfigInto10(*inner, out);
  return fromJson<PushConfig>(out);
}

// ---- protobuf-JSON form: writing ----------------------------------------------------------------

OrderedJson partToProtoJson(const Part& part) {
  // This form has no "kind": the name of the one member present, "text", "file" or "data", tells
  // what the part is, and part10FromProtoJson chooses by it.
  OrderedJson out = OrderedJson::object();
  Metadata metadata = part.metadata;
  if (part.isText()) {
    out["text"] = part.text();
  } else if (part.isRaw() || part.isURL()) {
    OrderedJson file = OrderedJson::object();
    // The bytes field holds the base64 text of the bytes, and protobuf-JSON encodes a bytes field in
    // base64 once more.
    if (part.isRaw())
      file["fileWithBytes"] = base64Encode(base64Encode(part.raw()));
    else
      file["fileWithUri"] = part.url();
    putText(file, "mimeType", part.mediaType);
    putText(file, "name", part.filename);
    out["file"] = std::move(file);
  } else {
    WrappedData wrapped = wrapData(part.data(), part.metadata);
    // The value sits two levels deep, since the data part is a record with a "data" field of its
    // own. The value 42 is sent as {"data": {"data": {"value": 42}}} with the flag in the
    // metadata.
    out["data"] = OrderedJson{{"data", OrderedJson(wrapped.data)}};
    metadata = std::move(wrapped.metadata);
  }
  putMetadata(out, metadata);
  return out;
}

OrderedJson messageToProtoJson(const Message& message) {
  OrderedJson out = OrderedJson::object();
  out["messageId"] = message.messageId;
  putText(out, "contextId", message.contextId);
  putText(out, "taskId", message.taskId);
  // The role goes out as the model's own name, not as the "user" or "agent" of role03, and
  // message10FromProtoJson expects the same names back.
  out["role"] = message.role.string();
  OrderedJson parts = OrderedJson::array();
  for (const Part& p : message.parts) parts.push_back(partToProtoJson(p));
  // The parts of a message are called "content" in this form, while those of an artifact are still
  // called "parts".
  out["content"] = std::move(parts);
  putMetadata(out, message.metadata);
  putStrings(out, "extensions", message.extensions);
  putStrings(out, "referenceTaskIds", message.referenceTaskIds);
  return out;
}

OrderedJson pushConfigToProtoJson(const PushConfig& config) {
  // Both 0.3 forms write a push configuration alike, so the kind-tagged writer serves here too,
  // with alwaysSchemes left at its default.
  return pushConfigTo03(config);
}

OrderedJson sendRequestToProtoJson(const SendMessageRequest& req) {
  OrderedJson out = OrderedJson::object();
  out["message"] = messageToProtoJson(req.message);
  if (req.configuration) {
    const SendMessageConfig& c = *req.configuration;
    OrderedJson cfg = OrderedJson::object();
    putStrings(cfg, "acceptedOutputModes", c.acceptedOutputModes);
    if (c.taskPushNotificationConfig)
      cfg["pushNotification"] = pushConfigTo03(*c.taskPushNotificationConfig, true);
    if (c.historyLength) cfg["historyLength"] = *c.historyLength;
    cfg["blocking"] = !c.returnImmediately;
    out["configuration"] = std::move(cfg);
  }
  putMetadata(out, req.metadata);
  return out;
}

std::string pushConfigName(std::string_view taskId, std::string_view id) {
  // For task "t1" and config "c1" this gives "tasks/t1/pushNotificationConfigs/c1", which
  // splitPushConfigName takes apart again. An id that contains "/" would add segments and no
  // longer be recognised there.
  return "tasks/" + std::string(taskId) + "/pushNotificationConfigs/" + std::string(id);
}

OrderedJson createPushConfigToProtoJson(const PushConfig& config) {
  OrderedJson inner = OrderedJson::object();
  inner["name"] = pushConfigName(config.taskId, config.id);
  inner["pushNotificationConfig"] = pushConfigToProtoJson(config);
  OrderedJson out = OrderedJson::object();
  out["parent"] = "tasks/" + config.taskId;
  out["configId"] = config.id;
  out["config"] = inner;
  // The name and the configuration are repeated at the top level, so a reader finds them there as
  // well as inside "config".
  out["name"] = inner["name"];
  out["pushNotificationConfig"] = inner["pushNotificationConfig"];
  return out;
}

// ---- protobuf-JSON form: reading ----------------------------------------------------------------

namespace {

Result<std::string> bytesFromProtoJson(const Json& v) {
  if (!v.is_string()) return typeMismatch(v, "FilePart.fileWithBytes of type string");
  // Undoes the two rounds of partToProtoJson: "YUdrPQ==" gives "aGk=", which gives "hi". Text that
  // fails in either round is an error here, unlike in rawFromBase64, which keeps it.
  auto outer = base64Decode(v.get<std::string>());
  if (!outer) return wrap(outer.error(), "failed to decode fileWithBytes (outer)");
  auto inner = base64Decode(*outer);
  if (!inner) return wrap(inner.error(), "failed to decode fileWithBytes (inner)");
  return inner;
}

Result<Json> part10FromProtoJson(const Json& p) {
  if (p.is_null()) return Error::msg("part is nil");
  if (!p.is_object()) return typeMismatch(p, "a part");
  Json out = Json::object();
  copyMembers(p, out, {"metadata"});
  // The first member found decides, in the order text, file, data; any other is ignored. A member
  // that is null counts as absent, so {"text": null, "data": {}} is read as a data part.
  if (const Json* text = member(p, "text")) {
    out["text"] = *text;
  } else if (const Json* file = member(p, "file")) {
    // If both members are present the bytes win, where the kind-tagged reader reports an error. A
    // "file" that is no object has neither and ends in the error below.
    if (const Json* bytes = member(*file, "fileWithBytes")) {
      auto raw = bytesFromProtoJson(*bytes);
      if (!raw) return raw.error();
      // The decoded bytes are encoded once again because the 1.0 JSON form carries "raw" as base64
      // text.
      out["raw"] = base64Encode(*raw);
    } else if (const Json* uri = member(*file, "fileWithUri")) {
      out["url"] = *uri;
    } else {
      return Error::msg("invalid file part: either Bytes or URI must be set");
    }
    if (const Json* v = member(*file, "mimeType")) out["mediaType"] = *v;
    if (const Json* v = member(*file, "name")) out["filename"] = *v;
  } else if (const Json* data = member(p, "data")) {
    // Takes off the outer of the two "data" levels. If the inner one is missing, the part holds an
    // empty object.
    const Json* inner = member(*data, "data");
    unwrapData(inner ? *inner : Json::object(), out);
  } else {
    return Error::msg("part has no known oneof key");
  }
  return out;
}

Result<Json> parts10FromProtoJson(const Json* parts) {
  if (!parts) return Json::array();
  if (!parts->is_array()) return typeMismatch(*parts, "a list of parts");
  Json out = Json::array();
  for (const Json& p : *parts) {
    auto part = part10FromProtoJson(p);
    if (!part) return part.error();
    out.push_back(part.take());
  }
  return out;
}

Result<Json> message10FromProtoJson(const Json& m) {
  if (!m.is_object()) return typeMismatch(m, "a message");
  Json out = Json::object();
  copyMembers(m, out, {"messageId", "contextId", "taskId", "metadata", "extensions", "referenceTaskIds"});
  const std::string role = stringMember(m, "role");
  // Only the two names the model defines are let through; any other role is left out, as in the
  // kind-tagged reader.
  if (role == kRoleUser.value || role == kRoleAgent.value) out["role"] = role;
  auto parts = parts10FromProtoJson(member(m, "content"));
  if (!parts) return parts.error();
  out["parts"] = parts.take();
  return out;
}

TaskState stateFromProtoJson(const std::string& name) {
  // This form spells the state with a double L, which is mapped to the model's constant before the
  // general lookup. The other names go to taskStateFromWire as they are.
  if (name == "TASK_STATE_CANCELLED") return kTaskStateCanceled;
  return taskStateFromWire(name);
}

Result<Json> status10FromProtoJson(const Json& s) {
  if (!s.is_object()) return typeMismatch(s, "a task status");
  Json out = Json::object();
  TaskState state = stateFromProtoJson(stringMember(s, "state"));
  // An empty state is not written, so the model's reader sees the member as missing.
  if (!state.empty()) out["state"] = state.value;
  if (const Json* m = member(s, "message")) {
    auto message = message10FromProtoJson(*m);
    if (!message) return message.error();
    out["message"] = message.take();
  }
  copyMembers(s, out, {"timestamp"});
  return out;
}

Result<Json> artifact10FromProtoJson(const Json& a) {
  if (!a.is_object()) return typeMismatch(a, "an artifact");
  Json out = Json::object();
  copyMembers(a, out, {"artifactId", "name", "description", "metadata", "extensions"});
  auto parts = parts10FromProtoJson(member(a, "parts"));
  if (!parts) return parts.error();
  out["parts"] = parts.take();
  return out;
}

Result<Json> task10FromProtoJson(const Json& t) {
  if (!t.is_object()) return typeMismatch(t, "a task");
  Json out = Json::object();
  copyMembers(t, out, {"id", "contextId", "metadata"});
  auto status = status10FromProtoJson(member(t, "status") ? t["status"] : Json::object());
  if (!status) return status.error();
  out["status"] = status.take();
  // These converters take no context, as they log nothing, so they can be passed by name where the
  // kind-tagged reader needs a lambda to supply one.
  if (Error e = convertList(t, "artifacts", out, artifact10FromProtoJson)) return e;
  if (Error e = convertList(t, "history", out, message10FromProtoJson)) return e;
  return out;
}

Result<Json> statusUpdate10FromProtoJson(const Json& e) {
  // Needed here, unlike in the kind-tagged reader, because streamResponseFromProtoJson hands over
  // whatever value stands under "statusUpdate" without looking at its type.
  if (!e.is_object()) return typeMismatch(e, "a status update");
  Json out = Json::object();
  copyMembers(e, out, {"taskId", "contextId", "metadata"});
  auto status = status10FromProtoJson(member(e, "status") ? e["status"] : Json::object());
  if (!status) return status.error();
  out["status"] = status.take();
  return out;
}

Result<Json> artifactUpdate10FromProtoJson(const Json& e) {
  if (!e.is_object()) return typeMismatch(e, "an artifact update");
  Json out = Json::object();
  copyMembers(e, out, {"taskId", "contextId", "append", "lastChunk", "metadata"});
  auto artifact = artifact10FromProtoJson(member(e, "artifact") ? e["artifact"] : Json::object());
  if (!artifact) return artifact.error();
  out["artifact"] = artifact.take();
  return out;
}

// Splits "tasks/{taskId}/pushNotificationConfigs/{id}"; false for any other form.
bool splitPushConfigName(const std::string& name, std::string& taskId, std::string& id) {
  std::vector<std::string> segs = split(name, "/");
  // The outputs are set only once the whole name fits, so on false the caller's strings are
  // unchanged. "tasks/t1" has two segments and is refused.
  if (segs.size() != 4 || segs[0] != "tasks" || segs[2] != "pushNotificationConfigs") return false;
  taskId = segs[1];
  id = segs[3];
  return true;
}

}  // namespace

// The context is not used, since a decoding failure in this form is returned and not logged. It
// keeps the signature in line with partFrom03.
Result<Part> partFromProtoJson(const Context&, const Json& part) {
  return decodeAs<Part>(part10FromProtoJson(part));
}

Result<Message> messageFromProtoJson(const Context&, const Json& message) {
  return decodeAs<Message>(message10FromProtoJson(message));
}

Result<Task> taskFromProtoJson(const Context&, const Json& task) {
  return decodeAs<Task>(task10FromProtoJson(task));
}

Result<SendMessageResult> sendResponseFromProtoJson(const Context& ctx, const Json& response) {
  // The message is looked for first, so it wins if an answer holds both. An answer that is no
  // object has neither member and ends in the last error.
  if (const Json* m = member(response, "message")) {
    auto message = messageFromProtoJson(ctx, *m);
    if (!message) return wrap(message.error(), "failed to decode SendMessageResponse");
    return SendMessageResult(message.take());
  }
  if (const Json* t = member(response, "task")) {
    auto task = taskFromProtoJson(ctx, *t);
    if (!task) return wrap(task.error(), "failed to decode SendMessageResponse");
    return SendMessageResult(task.take());
  }
  return Error::msg("SendMessageResponse has neither 'message' nor 'task' payload");
}

Result<Event> streamResponseFromProtoJson(const Context& ctx, const Json& response) {
  if (const Json* m = member(response, "message")) {
    auto message = messageFromProtoJson(ctx, *m);
    if (!message) return wrap(message.error(), "failed to decode StreamResponse");
    return Event(message.take());
  }
  if (const Json* t = member(response, "task")) {
    auto task = taskFromProtoJson(ctx, *t);
    if (!task) return wrap(task.error(), "failed to decode StreamResponse");
    return Event(task.take());
  }
  // The two updates go through eventAs, which adds the same prefix as the branches above, so a
  // caller sees one form of error for any bad payload.
  if (const Json* s = member(response, "statusUpdate"))
    return eventAs<TaskStatusUpdateEvent>(statusUpdate10FromProtoJson(*s), "failed to decode StreamResponse");
  if (const Json* a = member(response, "artifactUpdate"))
    return eventAs<TaskArtifactUpdateEvent>(artifactUpdate10FromProtoJson(*a),
                                            "failed to decode StreamResponse");
  return Error::msg("StreamResponse has no known payload key");
}

Result<PushConfig> taskPushConfigFromProtoJson(const Json& config) {
  if (!config.is_object()) return typeMismatch(config, "a push notification config");
  Json out = Json::object();
  std::string taskId, id;
  // The ids come from the resource name: "tasks/t1/pushNotificationConfigs/c1" gives taskId "t1"
  // and id "c1". If the name has another form neither is set, and an id can then come only from
  // the inner configuration.
  if (splitPushConfigName(stringMember(config, "name"), taskId, id)) {
    out["taskId"] = taskId;
    out["id"] = id;
  }
  if (const Json* inner = member(config, "pushNotificationConfig")) {
    // Collected separately first, so that the inner id can be compared with the one from the name
    // before anything is overwritten.
    Json fromInner = Json::object();
    pushConfigInto10(*inner, fromInner);
    // The name's config id wins over an inner one that is empty.
    if (out.contains("id") && stringMember(fromInner, "id").empty()) fromInner.erase("id");
    // Inner members replace those already set: with "c1" in the name, an inner id "c9" gives "c9",
    // while an inner "" was dropped above and leaves "c1". The task's id is not at risk, because
    // pushConfigInto10 does not write one.
    for (auto it = fromInner.begin(); it != fromInner.end(); ++it) out[it.key()] = it.value();
  }
  return fromJson<PushConfig>(out);
}

}  // namespace kivo::protocol::compat03
