// The 1.0 gRPC transport (service "lf.a2a.v1.A2AService") and the factory that dials it for an
// interface. grpc++ stays behind Connection: including this header pulls in no gRPC code.
#pragma once

#include <string_view>

#include "protocol/client/client.hpp"
#include "protocol/client/transport.hpp"
#include "protocol/grpc/connection.hpp"

namespace kivo::protocol::grpc {

inline constexpr std::string_view kBinding = "GRPC";

// The transport over a connection. Destroy releases the connection.
client::TransportPtr newTransport(ConnectionPtr connection);

// The factory for an interface: dials dialTarget(interface URL) with the options (connection failures
// surface on the first call) and makes the transport on it.
client::TransportFactoryPtr newTransportFactory(DialOptions options);

// Registers the gRPC transport under binding "GRPC", version 1.0.
client::FactoryOption withGrpcTransport(DialOptions options);

}  // namespace kivo::protocol::grpc
