// What the two HTTP bindings (JSON-RPC and HTTP+JSON) share: service parameters from response headers,
// and reading the result of SendMessage.
#pragma once

#include "base/errors.hpp"
#include "protocol/http/http.hpp"
#include "protocol/model/json.hpp"
#include "protocol/model/service_params.hpp"
#include "protocol/model/task.hpp"

namespace kivo::protocol::client {

// Response headers as service parameters: names lower-cased, values in order.
model::ServiceParams headersAsParams(const http::Headers& headers);

// `err` with `params` as the service parameters when it is a protocol error (other errors unchanged).
Error withServiceParams(const Error& err, const model::ServiceParams& params);

// The result of SendMessage (a task or a message) from the JSON the agent answered with.
Result<model::SendMessageResult> sendMessageResultFromJson(const model::Json& raw);

}  // namespace kivo::protocol::client
