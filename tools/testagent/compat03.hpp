// The test agent in protocol 0.3 form: the 0.3 method names and records, converted to and from the 1.0
// operations of the agent. It lets the 0.3 card lead somewhere real. JSON-RPC speaks the kind-tagged
// records directly; HTTP+JSON and gRPC speak the protobuf-JSON form, which is converted to and from the
// kind-tagged records at the edge (proto* below) so that every face runs the same calls.
#pragma once

#include <memory>
#include <string>

#include "agent.hpp"

namespace kivo::testagent::compat03 {

struct Reply {
  json result;  // the 0.3 result, when there is no stream and no fault
  Fault fault;
  std::shared_ptr<EventStream> stream;  // message/stream and tasks/resubscribe (events in 1.0 form)
};

// Runs one 0.3 JSON-RPC method with its params.
Reply call(Agent& agent, const std::string& method, const json& params);

// A 1.0 stream event in its 0.3 form (an object carrying its "kind").
json event(const json& event10);

// ---- the protobuf-JSON form (HTTP+JSON bodies, and the gRPC schema through its JSON mapping) ----

// A kind-tagged task or message as its protobuf-JSON record.
json protoTask(const json& task03);
json protoMessage(const json& message03);
// A kind-tagged event (or send result) as a stream response: {"task"|"message"|"statusUpdate"|
// "artifactUpdate": ...}.
json protoEvent(const json& event03);
// {"taskId", "pushNotificationConfig"} as {"name": "tasks/{t}/pushNotificationConfigs/{id}", ...}.
json protoPushConfig(const json& config03);

// A protobuf-JSON send request ({"message", "configuration": {"pushNotification", "blocking", ...}})
// as message/send params; false with the fault when it cannot be read.
bool sendParamsFromProto(const json& request, json& params, Fault& fault);
// A protobuf-JSON create request ({"parent", "configId", "config"}) for a task as
// tasks/pushNotificationConfig/set params.
json pushConfigParamsFromProto(const std::string& taskId, const json& request);

}  // namespace kivo::testagent::compat03
