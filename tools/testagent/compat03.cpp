/*
 * Lets callers that speak the 0.3 protocol use an Agent that works on 1.0 records. A request goes
 * through call, which turns its params into a 1.0 record, runs the agent operation and converts
 * the result back; a streaming call instead hands back the agent's stream, whose events are still
 * in 1.0 form and go through event one at a time. The second half maps between 0.3 JSON and the
 * JSON form of the 0.3 protobuf schema, so such a request passes through two conversions each way.
 * Nothing here keeps state; failures travel as Fault values.
 */
#include "compat03.hpp"

#include <algorithm>
#include <cctype>

namespace kivo::testagent::compat03 {

namespace {

Fault invalid(const std::string& what) {
  return Fault{"INVALID_PARAMS", what};
}

// Gives an empty string for a missing key, a value of another type or a non-object, so callers
// treat all of these as "not given". The contains test must come before obj[key], since indexing a
// const json with a missing key is undefined.
std::string str(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>()
                                                                      : std::string();
}

// "TASK_STATE_INPUT_REQUIRED" -> "input-required".
std::string state03(const std::string& state) {
  // rfind with position 0 tests for the prefix only at the start, and 11 is the length of that
  // prefix. Any other text, the empty string included, becomes "unknown".
  std::string s = state.rfind("TASK_STATE_", 0) == 0 ? state.substr(11) : "unknown";
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (auto& c : s) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A 1.0 part is recognised by which content member it has, while a 0.3 part names its type in
// "kind". The tests run in order, so text wins over raw and url, raw wins over url, and whatever
// remains is treated as data.
json part03(const json& p) {
  json out;
  if (p.contains("text")) {
    out = json{{"kind", "text"}, {"text", p["text"]}};
  } else if (p.contains("raw") || p.contains("url")) {
    json file;
    if (p.contains("raw"))
      file["bytes"] = p["raw"];
    else
      file["uri"] = p["url"];
    if (p.contains("mediaType")) file["mimeType"] = p["mediaType"];
    if (p.contains("filename")) file["name"] = p["filename"];
    out = json{{"kind", "file"}, {"file", file}};
  } else {
    // Data goes out as an object here, so any other value is wrapped: 42 becomes {"value": 42},
    // and missing data becomes {"value": null}.
    const json& d = p.value("data", json());
    out = json{{"kind", "data"}, {"data", d.is_object() ? d : json{{"value", d}}}};
  }
  if (p.contains("metadata")) out["metadata"] = p["metadata"];
  return out;
}

json parts03(const json& parts) {
  json out = json::array();
  for (const auto& p : parts) out.push_back(part03(p));
  return out;
}

// Expects a complete 1.0 message: messageId and parts are indexed without a check, so both must be
// present. Any role other than ROLE_USER comes out as "agent".
json message03(const json& m) {
  json out{{"kind", "message"}, {"messageId", m["messageId"]}};
  if (m.contains("contextId")) out["contextId"] = m["contextId"];
  if (m.contains("taskId")) out["taskId"] = m["taskId"];
  out["role"] = m.value("role", "") == "ROLE_USER" ? "user" : "agent";
  out["parts"] = parts03(m["parts"]);
  if (m.contains("metadata")) out["metadata"] = m["metadata"];
  return out;
}

json status03(const json& s) {
  json out{{"state", state03(s.value("state", ""))}};
  if (s.contains("message")) out["message"] = message03(s["message"]);
  if (s.contains("timestamp")) out["timestamp"] = s["timestamp"];
  return out;
}

json artifact03(const json& a) {
  json out{{"artifactId", a["artifactId"]}};
  if (a.contains("name")) out["name"] = a["name"];
  out["parts"] = parts03(a["parts"]);
  return out;
}

json task03(const json& t) {
  json out{
      {"kind", "task"}, {"id", t["id"]}, {"contextId", t["contextId"]}, {"status", status03(t["status"])}};
  if (t.contains("artifacts")) {
    // Set to an array before the loop so that an empty list stays [] and does not turn into a
    // missing member.
    out["artifacts"] = json::array();
    for (const auto& a : t["artifacts"]) out["artifacts"].push_back(artifact03(a));
  }
  if (t.contains("history")) {
    out["history"] = json::array();
    for (const auto& m : t["history"]) out["history"].push_back(message03(m));
  }
  return out;
}

// Splits the flat 1.0 record in two: taskId stays outside and the rest moves under
// pushNotificationConfig. The single scheme becomes a one-element list, so "Bearer" turns into
// ["Bearer"].
json pushConfig03(const json& c) {
  json cfg;
  if (c.contains("id")) cfg["id"] = c["id"];
  cfg["url"] = c["url"];
  if (c.contains("token")) cfg["token"] = c["token"];
  if (c.contains("authentication")) {
    json auth{{"schemes", json::array({c["authentication"].value("scheme", "")})}};
    if (c["authentication"].contains("credentials")) auth["credentials"] = c["authentication"]["credentials"];
    cfg["authentication"] = auth;
  }
  return json{{"taskId", c["taskId"]}, {"pushNotificationConfig", cfg}};
}

// 0.3 push configuration (without task id) to the 1.0 record.
json pushConfig10(const json& cfg) {
  // The result carries no taskId: the set method in call adds one, while sendRequest embeds the
  // record in a message request without it. Empty strings for id, token and credentials count as
  // absent.
  json out;
  if (!str(cfg, "id").empty()) out["id"] = cfg["id"];
  out["url"] = cfg.value("url", json());
  if (!str(cfg, "token").empty()) out["token"] = cfg["token"];
  if (cfg.contains("authentication") && cfg["authentication"].is_object()) {
    const json& a = cfg["authentication"];
    json auth;
    // The 1.0 record has room for one scheme, so only the first is kept: ["Bearer", "Basic"]
    // becomes "Bearer".
    if (a.contains("schemes") && a["schemes"].is_array() && !a["schemes"].empty())
      auth["scheme"] = a["schemes"][0];
    if (!str(a, "credentials").empty()) auth["credentials"] = a["credentials"];
    out["authentication"] = auth;
  }
  return out;
}

// Reverse of part03, driven by "kind". On false, fault is set and out must not be used.
bool part10(const json& p, json& out, Fault& fault) {
  if (!p.is_object()) {
    fault = invalid("a part must be an object");
    return false;
  }
  const std::string kind = str(p, "kind");
  if (kind == "text") {
    out = json{{"text", p.value("text", json())}};
  } else if (kind == "file") {
    const json& f = p.value("file", json::object());
    // The two tests are equal when both members are present or both are missing, and either case
    // is refused. A file value that is not an object also ends up here, because contains is false
    // for both.
    if (f.contains("bytes") == f.contains("uri")) {
      fault = invalid("a file part needs exactly one of bytes and uri");
      return false;
    }
    out = f.contains("bytes") ? json{{"raw", f["bytes"]}} : json{{"url", f["uri"]}};
    if (f.contains("name")) out["filename"] = f["name"];
    if (f.contains("mimeType")) out["mediaType"] = f["mimeType"];
  } else if (kind == "data") {
    out = json{{"data", p.value("data", json())}};
  } else {
    fault = invalid("unknown part kind \"" + kind + "\"");
    return false;
  }
  if (p.contains("metadata")) out["metadata"] = p["metadata"];
  return true;
}

// Accepts only messages from the user, as this is the direction from client to agent. A missing
// messageId is passed on as null, leaving it to the validateRecord call in sendRequest.
bool message10(const json& m, json& out, Fault& fault) {
  if (!m.is_object() || str(m, "kind") != "message") {
    fault = invalid("params.message must be an object with \"kind\": \"message\"");
    return false;
  }
  const std::string role = str(m, "role");
  if (role != "user") {
    fault = invalid("params.message.role must be \"user\"");
    return false;
  }
  out = json{{"messageId", m.value("messageId", json())}};
  // An empty contextId or taskId is left out, so the agent sees it as not given instead of as an
  // id with no characters.
  if (!str(m, "contextId").empty()) out["contextId"] = m["contextId"];
  json parts = json::array();
  // Missing parts are read as an empty list. The first part that cannot be converted ends the
  // whole message with that part's fault.
  for (const auto& p : m.value("parts", json::array())) {
    json converted;
    if (!part10(p, converted, fault)) return false;
    parts.push_back(converted);
  }
  out["parts"] = parts;
  out["role"] = "ROLE_USER";
  if (!str(m, "taskId").empty()) out["taskId"] = m["taskId"];
  return true;
}

Reply fail(Fault f) {
  return Reply{json(), std::move(f), nullptr};
}

// message/send and message/stream params to a 1.0 SendMessageRequest.
bool sendRequest(const json& params, json& request, Fault& fault) {
  json message;
  if (!message10(params.value("message", json()), message, fault)) return false;
  request = json{{"message", message}};
  if (params.contains("configuration") && params["configuration"].is_object()) {
    const json& c = params["configuration"];
    json config;
    // The two flags have opposite senses: blocking false becomes returnImmediately true. A true or
    // absent blocking sets nothing, which leaves the agent's default in force.
    if (c.contains("blocking") && c["blocking"] == false) config["returnImmediately"] = true;
    if (c.contains("historyLength")) config["historyLength"] = c["historyLength"];
    if (c.contains("pushNotificationConfig"))
      config["taskPushNotificationConfig"] = pushConfig10(c["pushNotificationConfig"]);
    request["configuration"] = config;
  }
  if (params.contains("metadata")) request["metadata"] = params["metadata"];
  // Validation comes last, once the record is complete, because the converters above copy several
  // values without checking their type.
  fault = validateRecord(request, "SendMessageRequest");
  return !fault;
}

// A send ends in either a task or a plain message, and 0.3 returns that object bare, told apart by
// its "kind", instead of wrapped in a member.
json result03(const json& sendResult) {
  return sendResult.contains("task") ? task03(sendResult["task"]) : message03(sendResult["message"]);
}

// Common ending for calls with a single answer. The fault is checked first, so convert runs only
// on the value of a successful outcome.
Reply unary(const Outcome& out, json (*convert)(const json&)) {
  if (out.fault) return fail(out.fault);
  return Reply{convert(out.value), {}, nullptr};
}

}  // namespace

json event(const json& ev) {
  if (ev.contains("task")) return task03(ev["task"]);
  if (ev.contains("message")) return message03(ev["message"]);
  if (ev.contains("statusUpdate")) {
    const json& s = ev["statusUpdate"];
    // The 1.0 state name is kept for the "final" test, while the client gets the converted one.
    // "final" is true for terminal and interrupted states, the same states after which an
    // EventStream ends; a working update gives false.
    const std::string state = s["status"].value("state", "");
    return json{{"kind", "status-update"},
                {"taskId", s["taskId"]},
                {"contextId", s["contextId"]},
                {"status", status03(s["status"])},
                {"final", isTerminal(state) || isInterrupted(state)}};
  }
  // The other three event forms have returned by now, so what is left must hold an artifactUpdate,
  // which is indexed without a check.
  const json& a = ev["artifactUpdate"];
  json out{{"kind", "artifact-update"},
           {"taskId", a["taskId"]},
           {"contextId", a["contextId"]},
           {"artifact", artifact03(a["artifact"])}};
  if (a.contains("append")) out["append"] = a["append"];
  if (a.contains("lastChunk")) out["lastChunk"] = a["lastChunk"];
  return out;
}

// Dispatches on the 0.3 method name. In the Reply, a fault marks failure, a stream marks a
// streaming answer, and otherwise the first member is the result. params has to be a JSON object,
// since value() throws on other types.
Reply call(Agent& agent, const std::string& method, const json& params) {
  Fault fault;
  if (method == "message/send" || method == "message/stream") {
    json request;
    if (!sendRequest(params, request, fault)) return fail(fault);
    if (method == "message/send") return unary(agent.sendMessage(request), result03);
    // The agent returns a unique_ptr, which converts to the shared_ptr placed in the Reply. The
    // fault decides success, so it is tested before the stream is used.
    std::shared_ptr<EventStream> stream = agent.sendStreamingMessage(request, fault);
    if (fault) return fail(fault);
    return Reply{json(), {}, stream};
  }
  // Checked once here for the task methods below; only the set method is exempt, as it names its
  // task in taskId. Because this runs before the name is matched, an unknown "tasks/" method
  // without an id reports the missing id and not METHOD_NOT_FOUND.
  const std::string id = str(params, "id");
  if (id.empty() && method.rfind("tasks/", 0) == 0 && method != "tasks/pushNotificationConfig/set")
    return fail(invalid("params.id is required"));
  if (method == "tasks/get") {
    json request{{"id", id}};
    // Copied as it came, whatever its type, so that validateRecord can judge it before the agent
    // reads it.
    if (params.contains("historyLength")) request["historyLength"] = params["historyLength"];
    if (Fault f = validateRecord(request, "GetTaskRequest")) return fail(f);
    return unary(agent.getTask(request), task03);
  }
  if (method == "tasks/cancel") return unary(agent.cancelTask(json{{"id", id}}), task03);
  if (method == "tasks/resubscribe") {
    std::shared_ptr<EventStream> stream = agent.subscribeToTask(json{{"id", id}}, fault);
    if (fault) return fail(fault);
    return Reply{json(), {}, stream};
  }
  if (method == "tasks/pushNotificationConfig/set") {
    json request = pushConfig10(params.value("pushNotificationConfig", json::object()));
    // pushConfig10 leaves the task id out, so it has to be added before the record is validated.
    request["taskId"] = str(params, "taskId");
    if (Fault f = validateRecord(request, "PushConfig")) return fail(f);
    return unary(agent.createPushConfig(request), pushConfig03);
  }
  if (method == "tasks/pushNotificationConfig/get") {
    // An empty or missing config id selects the lookup through the list, whose first entry is the
    // answer. A task with no configs gets a TASK_NOT_FOUND fault, which also keeps index 0 from
    // being read on an empty array.
    std::string configId = str(params, "pushNotificationConfigId");
    if (configId.empty()) {
      // 0.3 also allows asking for a task's configuration without naming it: the first one.
      Outcome list = agent.listPushConfigs(json{{"taskId", id}});
      if (list.fault) return fail(list.fault);
      if (list.value["configs"].empty())
        return fail(Fault{"TASK_NOT_FOUND", "task " + id + " has no push notification config"});
      return Reply{pushConfig03(list.value["configs"][0]), {}, nullptr};
    }
    return unary(agent.getPushConfig(json{{"taskId", id}, {"id", configId}}), pushConfig03);
  }
  if (method == "tasks/pushNotificationConfig/list") {
    Outcome list = agent.listPushConfigs(json{{"taskId", id}});
    if (list.fault) return fail(list.fault);
    // The answer is the bare array of converted configs, without the agent's "configs" wrapper;
    // with none stored it is [].
    json out = json::array();
    for (const auto& c : list.value["configs"]) out.push_back(pushConfig03(c));
    return Reply{out, {}, nullptr};
  }
  if (method == "tasks/pushNotificationConfig/delete") {
    Outcome out =
        agent.deletePushConfig(json{{"taskId", id}, {"id", str(params, "pushNotificationConfigId")}});
    if (out.fault) return fail(out.fault);
    // A successful delete answers with JSON null; the empty fault is what tells it from a failure.
    return Reply{nullptr, {}, nullptr};
  }
  return fail(Fault{"METHOD_NOT_FOUND", "method \"" + method + "\" not found"});
}

// ---- the protobuf-JSON form ----

namespace {

// Reverse of state03: "input-required" becomes "TASK_STATE_INPUT_REQUIRED". The early return is
// needed because the loop would spell "canceled" with a single L.
std::string upperState(const std::string& state03) {
  if (state03 == "canceled") return "TASK_STATE_CANCELLED";  // the 0.3 schema's spelling
  std::string s = "TASK_STATE_";
  for (char c : state03) s += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes a 0.3 part, such as part03 makes, and drops "kind", since the member name already tells
// the type. Any kind other than text and file is written as data.
json protoPart(const json& p) {
  json out;
  const std::string kind = str(p, "kind");
  if (kind == "text") {
    out["text"] = p.value("text", json(""));
  } else if (kind == "file") {
    const json& f = p["file"];
    json file;
    // The schema's bytes field holds the base64 text, which its JSON mapping encodes once more.
    if (f.contains("bytes"))
      file["fileWithBytes"] = base64Encode(f["bytes"].get<std::string>());
    else
      file["fileWithUri"] = f.value("uri", json(""));
    if (f.contains("mimeType")) file["mimeType"] = f["mimeType"];
    if (f.contains("name")) file["name"] = f["name"];
    out["file"] = file;
  } else {
    // Data sits two levels deep in this form: {"x": 1} is written as {"data": {"data": {"x": 1}}}.
    out["data"] = json{{"data", p.value("data", json::object())}};
  }
  if (p.contains("metadata")) out["metadata"] = p["metadata"];
  return out;
}

json protoParts(const json& parts) {
  json out = json::array();
  for (const auto& p : parts) out.push_back(protoPart(p));
  return out;
}

// Relies on the header's declaration of protoMessage, which is defined further down, outside the
// unnamed namespace.
json protoStatus(const json& s) {
  json out{{"state", upperState(s.value("state", ""))}};
  if (s.contains("message")) out["message"] = protoMessage(s["message"]);
  if (s.contains("timestamp")) out["timestamp"] = s["timestamp"];
  return out;
}

json protoArtifact(const json& a) {
  json out{{"artifactId", a["artifactId"]}};
  if (a.contains("name")) out["name"] = a["name"];
  out["parts"] = protoParts(a["parts"]);
  return out;
}

// Produces a 0.3 part, not a 1.0 one; part10 finishes the job when the params reach call. On
// false, fault is set and out must not be used.
bool partFromProto(const json& p, json& out, Fault& fault) {
  if (!p.is_object()) {
    fault = invalid("a part must be an object");
    return false;
  }
  if (p.contains("text")) {
    out = json{{"kind", "text"}, {"text", p["text"]}};
  } else if (p.contains("file") && p["file"].is_object()) {
    const json& f = p["file"];
    // A file with neither usable bytes nor a URI is not refused here; it goes on without both
    // members, and part10 rejects it.
    json file;
    if (f.contains("fileWithBytes") && f["fileWithBytes"].is_string()) {
      // Removes only the outer of the two base64 layers, so "YUdrPQ==" becomes "aGk=", which is
      // itself the base64 of "hi". That inner text is what a 0.3 part carries in bytes.
      auto inner = base64Decode(f["fileWithBytes"].get<std::string>());
      if (!inner) {
        fault = invalid("fileWithBytes is not base64");
        return false;
      }
      file["bytes"] = *inner;
    } else if (f.contains("fileWithUri")) {
      file["uri"] = f["fileWithUri"];
    }
    if (f.contains("mimeType")) file["mimeType"] = f["mimeType"];
    if (f.contains("name")) file["name"] = f["name"];
    out = json{{"kind", "file"}, {"file", file}};
  } else if (p.contains("data") && p["data"].is_object()) {
    out = json{{"kind", "data"}, {"data", p["data"].value("data", json::object())}};
  } else {
    fault = invalid("a part needs one of text, file and data");
    return false;
  }
  if (p.contains("metadata")) out["metadata"] = p["metadata"];
  return true;
}

bool messageFromProto(const json& m, json& out, Fault& fault) {
  if (!m.is_object()) {
    fault = invalid("message must be an object");
    return false;
  }
  const std::string role = str(m, "role");
  // The protobuf JSON mapping may omit fields that hold their default, so a missing messageId is
  // read as an empty string.
  out = json{{"kind", "message"}, {"messageId", m.value("messageId", json(""))}};
  if (!str(m, "contextId").empty()) out["contextId"] = m["contextId"];
  if (!str(m, "taskId").empty()) out["taskId"] = m["taskId"];
  // An unknown role is passed through unchanged and "agent" is allowed here; message10 later
  // refuses everything but "user".
  out["role"] = role == "ROLE_USER" ? "user" : role == "ROLE_AGENT" ? "agent" : role;
  json parts = json::array();
  // This form keeps the parts under "content", where 0.3 JSON calls them "parts".
  for (const auto& p : m.value("content", json::array())) {
    json converted;
    if (!partFromProto(p, converted, fault)) return false;
    parts.push_back(converted);
  }
  out["parts"] = parts;
  if (m.contains("metadata")) out["metadata"] = m["metadata"];
  return true;
}

}  // namespace

// Takes a 0.3 message with messageId and parts present, as message03 produces it. Any role other
// than "user" becomes ROLE_AGENT.
json protoMessage(const json& m) {
  json out{{"messageId", m["messageId"]}};
  if (m.contains("contextId")) out["contextId"] = m["contextId"];
  if (m.contains("taskId")) out["taskId"] = m["taskId"];
  out["role"] = m.value("role", "") == "user" ? "ROLE_USER" : "ROLE_AGENT";
  out["content"] = protoParts(m["parts"]);
  if (m.contains("metadata")) out["metadata"] = m["metadata"];
  return out;
}

// Works on the result of task03, not on the agent's 1.0 task: the status and parts helpers expect
// 0.3 state names and "kind" members.
json protoTask(const json& t) {
  json out{{"id", t["id"]}, {"contextId", t["contextId"]}, {"status", protoStatus(t["status"])}};
  if (t.contains("artifacts")) {
    out["artifacts"] = json::array();
    for (const auto& a : t["artifacts"]) out["artifacts"].push_back(protoArtifact(a));
  }
  if (t.contains("history")) {
    out["history"] = json::array();
    for (const auto& m : t["history"]) out["history"].push_back(protoMessage(m));
  }
  return out;
}

// Takes what event returns and turns the "kind" value into the name of a wrapping member. A kind
// that matches none of the tests is handled as an artifact update.
json protoEvent(const json& ev) {
  const std::string kind = str(ev, "kind");
  if (kind == "task") return json{{"task", protoTask(ev)}};
  if (kind == "message") return json{{"message", protoMessage(ev)}};
  if (kind == "status-update")
    return json{{"statusUpdate",
                 {{"taskId", ev["taskId"]},
                  {"contextId", ev["contextId"]},
                  {"status", protoStatus(ev["status"])},
                  {"final", ev.value("final", false)}}}};
  json a{{"taskId", ev["taskId"]}, {"contextId", ev["contextId"]}, {"artifact", protoArtifact(ev["artifact"])}};
  if (ev.contains("append")) a["append"] = ev["append"];
  if (ev.contains("lastChunk")) a["lastChunk"] = ev["lastChunk"];
  return json{{"artifactUpdate", a}};
}

// Takes a result of pushConfig03 and folds both ids into a path-like name: task "t1" with config
// "c1" gives "tasks/t1/pushNotificationConfigs/c1".
json protoPushConfig(const json& c) {
  const json& cfg = c["pushNotificationConfig"];
  return json{{"name", "tasks/" + c["taskId"].get<std::string>() + "/pushNotificationConfigs/" +
                           cfg.value("id", std::string())},
              {"pushNotificationConfig", cfg}};
}

// Builds params in the shape call takes for message/send and message/stream. Only the form is
// changed here; the checks on role and required fields follow in sendRequest.
bool sendParamsFromProto(const json& request, json& params, Fault& fault) {
  if (!request.is_object()) {
    fault = invalid("the request must be an object");
    return false;
  }
  json message;
  if (!messageFromProto(request.value("message", json()), message, fault)) return false;
  params = json{{"message", message}};
  if (request.contains("configuration") && request["configuration"].is_object()) {
    const json& c = request["configuration"];
    // Writing blocking out matters because sendRequest reacts only to an explicit false: a
    // configuration without it ends as returnImmediately true. With no configuration at all,
    // neither flag is set.
    json config;
    // The schema's JSON mapping leaves out a false "blocking", so absent means false here.
    config["blocking"] = c.value("blocking", false);
    if (c.contains("historyLength")) config["historyLength"] = c["historyLength"];
    if (c.contains("pushNotification")) config["pushNotificationConfig"] = c["pushNotification"];
    params["configuration"] = config;
  }
  if (request.contains("metadata")) params["metadata"] = request["metadata"];
  return true;
}

json pushConfigParamsFromProto(const std::string& taskId, const json& request) {
  json cfg = json::object();
  if (request.contains("config") && request["config"].is_object())
    cfg = request["config"].value("pushNotificationConfig", json::object());
  // An id inside the config wins; the request's configId only fills in when that one is missing or
  // empty. The result is the params for the set method of call.
  if (str(cfg, "id").empty() && !str(request, "configId").empty()) cfg["id"] = request["configId"];
  return json{{"taskId", taskId}, {"pushNotificationConfig", cfg}};
}

}  // namespace kivo::testagent::compat03
