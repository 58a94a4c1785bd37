// libkivo-grpc.so: the gRPC transports of both protocol versions behind one exported table, opened
// by the program on first use (grpcmodule.hpp).
#include "protocol/compat03/compat03.hpp"
#include "protocol/grpc/transport.hpp"
#include "protocol/grpcmodule/grpcmodule.hpp"

namespace kivo::protocol::grpcmodule::detail {

namespace {

Result<client::TransportPtr> dialTransport(std::string_view target, const grpc::DialOptions& options) {
  auto conn = grpc::dial(target, options);
  if (!conn) return conn.error();
  return grpc::newTransport(conn.take());
}

const ModuleTable kTable{
    .abi = kAbi,
    .newTransportFactory = &grpc::newTransportFactory,
    .newCompat03TransportFactory = &compat03::newGrpcTransportFactory,
    .dialTransport = &dialTransport,
};

}  // namespace

}  // namespace kivo::protocol::grpcmodule::detail

extern "C" __attribute__((visibility("default"))) const kivo::protocol::grpcmodule::detail::ModuleTable*
kivo_grpc_module_table() {
  return &kivo::protocol::grpcmodule::detail::kTable;
}
