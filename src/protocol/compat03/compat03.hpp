// The transports that reach agents speaking protocol 0.3, over JSON-RPC, HTTP+JSON and gRPC, while the
// rest of kivo keeps working with the 1.0 records: each request is converted to its 0.3 form before it
// is sent and each result and event is converted back (the rules are in convert.hpp). The service
// parameter "A2A-Extensions" is sent as "x-a2a-extensions"; every other one unchanged.
//
// Each binding has the three entry points of the 1.0 bindings, named after the binding because all
// three live in this one namespace: a transport, a factory, and the factory option that registers the
// factory under version 0.3 (compat03::withJsonRpcTransport beside jsonrpc::withJsonRpcTransport):
//
//   client::Factory factory({compat03::withJsonRpcTransport(httpClient),
//                            compat03::withRestTransport(httpClient),
//                            compat03::withGrpcTransport(dialOptions)});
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

// ---- JSON-RPC ------------------------------------------------------------------------------------

// JSON-RPC 0.3 at `url` ("message/send", "tasks/get", ...). Without a client,
// httpbinding::clientOrDefault() (a limit of three minutes per exchange).
client::TransportPtr newJsonRpcTransport(std::string url, std::optional<http::Client> client = std::nullopt);
// The factory for an interface: a JSON-RPC 0.3 transport for the interface's URL.
client::TransportFactoryPtr newJsonRpcTransportFactory(std::optional<http::Client> client = std::nullopt);
// Registers it under binding "JSONRPC", version 0.3.
client::FactoryOption withJsonRpcTransport(std::optional<http::Client> client = std::nullopt);

// ---- HTTP+JSON -----------------------------------------------------------------------------------

// HTTP+JSON 0.3 under `base` (paths under "/v1", protobuf-JSON bodies). Every 2xx answer is success.
// Without a client, httpbinding::clientOrDefault() (a limit of three minutes per exchange).
client::TransportPtr newRestTransport(Url base, std::optional<http::Client> client = std::nullopt);
// The factory for an interface: an HTTP+JSON 0.3 transport under the interface's URL (an unparsable
// URL fails with "failed to parse URL: ...").
client::TransportFactoryPtr newRestTransportFactory(std::optional<http::Client> client = std::nullopt);
// Registers it under binding "HTTP+JSON", version 0.3.
client::FactoryOption withRestTransport(std::optional<http::Client> client = std::nullopt);

// ---- gRPC ----------------------------------------------------------------------------------------

// gRPC 0.3 (service "a2a.v1.A2AService") over a connection. Destroy releases the connection.
client::TransportPtr newGrpcTransport(grpc::ConnectionPtr connection);
// The factory for an interface: dials grpc::dialTarget(interface URL) with the options and makes the
// 0.3 transport on it.
client::TransportFactoryPtr newGrpcTransportFactory(grpc::DialOptions options);
// Registers it under binding "GRPC", version 0.3.
client::FactoryOption withGrpcTransport(grpc::DialOptions options);

}  // namespace kivo::protocol::compat03
