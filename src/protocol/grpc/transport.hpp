// The 1.0 gRPC transport (service "lf.a2a.v1.A2AService") and the factory that dials it for an
// interface. grpc++ stays behind Connection: including this header pulls in no gRPC code.
#pragma once

#include "protocol/client/transport.hpp"
#include "protocol/grpc/connection.hpp"

namespace kivo::protocol::grpc {

// The transport over a connection. Destroy releases the connection.
client::TransportPtr NewGRPCTransport(ConnectionPtr connection);

// The factory for binding "GRPC" at protocol 1.0: dials dialTarget(interface URL) with the options
// (connection failures surface on the first call) and makes the transport on it.
client::TransportFactoryPtr NewGRPCTransportFactory(DialOptions options);

}  // namespace kivo::protocol::grpc
