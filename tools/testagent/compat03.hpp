// The test agent in protocol 0.3 form over JSON-RPC: the 0.3 method names and records, converted to
// and from the 1.0 operations of the agent. It lets the 0.3 card lead somewhere real.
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

}  // namespace kivo::testagent::compat03
