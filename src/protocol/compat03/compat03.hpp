// The transports that reach agents speaking protocol 0.3, over JSON-RPC, HTTP+JSON and gRPC, while the
// rest of kivo keeps working with the 1.0 records: each request is converted to its 0.3 form before it
// is sent and each result and event is converted back (the rules are in convert.hpp). The service
// parameter "A2A-Extensions" is sent as "x-a2a-extensions"; every other one unchanged.
//
//   factory options: compat03::withCompatJSONRPCTransport(httpClient),
//                    compat03::withCompatRESTTransport(httpClient),
//                    client::withCompatTransport("0.3", "GRPC", compat03::newCompatGRPCTransportFactory(dial))
//
// Operations 0.3 has no counterpart for fail at once with UNSUPPORTED_OPERATION, without traffic:
// ListTasks over JSON-RPC and over gRPC (the 0.3 gRPC schema kivo carries has no such call).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "protocol/client/client.hpp"
#include "protocol/client/transport.hpp"
#include "protocol/grpc/connection.hpp"
#include "protocol/http/http.hpp"

namespace kivo::protocol::compat03 {

inline constexpr std::string_view kProtocolVersion = "0.3";

// JSON-RPC 0.3 at `url` ("message/send", "tasks/get", ...). Without a client, one with an overall
// timeout of 180 seconds.
client::TransportPtr newCompatJSONRPCTransport(std::string url, std::optional<http::Client> client = std::nullopt);
// Registers it under version 0.3, binding "JSONRPC".
client::FactoryOption withCompatJSONRPCTransport(std::optional<http::Client> client = std::nullopt);

// HTTP+JSON 0.3 under `base` (paths under "/v1", protobuf-JSON bodies). Every 2xx answer is success.
// Without a client, one with an overall timeout of 180 seconds.
client::TransportPtr newCompatRESTTransport(Url base, std::optional<http::Client> client = std::nullopt);
// Registers it under version 0.3, binding "HTTP+JSON" (an unparsable interface URL fails with
// "failed to parse URL: ...").
client::FactoryOption withCompatRESTTransport(std::optional<http::Client> client = std::nullopt);

// gRPC 0.3 (service "a2a.v1.A2AService") over a connection. Destroy releases the connection.
client::TransportPtr newCompatGRPCTransport(grpc::ConnectionPtr connection);
// Dials grpc::dialTarget(interface URL) with the options and makes the 0.3 transport on it.
client::TransportFactoryPtr newCompatGRPCTransportFactory(grpc::DialOptions options);

}  // namespace kivo::protocol::compat03
