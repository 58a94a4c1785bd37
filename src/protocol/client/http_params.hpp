// Service parameters on the HTTP bindings: what JSON-RPC and HTTP+JSON both do with response headers.
#pragma once

#include "base/errors.hpp"
#include "protocol/http/http.hpp"
#include "protocol/model/service_params.hpp"

namespace kivo::protocol::client {

// Response headers as service parameters: names lower-cased, values in order.
model::ServiceParams headersAsParams(const http::Headers& headers);

// `err` with `params` as the service parameters when it is a protocol error (other errors unchanged).
Error withServiceParams(const Error& err, const model::ServiceParams& params);

}  // namespace kivo::protocol::client
