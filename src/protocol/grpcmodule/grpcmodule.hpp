// The gRPC transports (1.0 and 0.3) as kivo reaches them: from a shared object, libkivo-grpc.so, that
// is opened on the first gRPC connection rather than linked into kivo. gRPC, protobuf and abseil run
// dozens of static initialisers and bring their own shared libraries; linked in, they cost every kivo
// start several milliseconds, also for the many commands that never dial gRPC (`kivo hook`, `version`,
// JSON-RPC sends).
//
//   client::Factory factory({grpcmodule::withGrpcTransport(dial),             // 1.0
//                            grpcmodule::withCompat03GrpcTransport(dial)});   // 0.3
//
// Registering a transport loads nothing; the module is opened when a factory creates its first
// transport, once per process, and never closed. It is looked for beside the running program (the
// build tree) and then in the installed library directory, <bin>/../<libdir>/kivo. When it cannot be
// opened, or was built by another kivo build, each creation fails with an error naming the paths tried
// and the dynamic loader's reasons ("gRPC transport unavailable: ...").
//
// The module's code calls kivo's own libraries inside the program (errors, contexts, the protocol
// records and the client), which the program exports for it, so error sentinels and context keys keep
// one identity on both sides.
#pragma once

#include <string_view>

#include "base/errors.hpp"
#include "protocol/client/client.hpp"
#include "protocol/client/transport.hpp"
#include "protocol/grpc/connection.hpp"

namespace kivo::protocol::grpcmodule {

// The file name of the shared object.
inline constexpr std::string_view kModuleFile = "libkivo-grpc.so";

// Registers the 1.0 gRPC transport under binding "GRPC", version 1.0 (grpc::withGrpcTransport, from the
// module).
client::FactoryOption withGrpcTransport(grpc::DialOptions options);
// Registers the 0.3 gRPC transport under binding "GRPC", version 0.3 (compat03::withGrpcTransport, from
// the module).
client::FactoryOption withCompat03GrpcTransport(grpc::DialOptions options);
// A 1.0 gRPC transport over a connection to `target` (grpc::dial and grpc::newTransport, from the module).
Result<client::TransportPtr> dialGrpcTransport(std::string_view target, const grpc::DialOptions& options);

// The paths where the module is looked for, in order, for a program at `executable`.
std::vector<std::string> modulePaths(std::string_view executable);

namespace detail {

// What the module hands the program: its build's identity and its entry points. The program refuses a
// module whose abi differs from its own kAbi.
struct ModuleTable {
  const char* abi;
  client::TransportFactoryPtr (*newTransportFactory)(grpc::DialOptions options);
  client::TransportFactoryPtr (*newCompat03TransportFactory)(grpc::DialOptions options);
  Result<client::TransportPtr> (*dialTransport)(std::string_view target, const grpc::DialOptions& options);
};

// The module's one exported function, returning its table.
inline constexpr const char* kEntrySymbol = "kivo_grpc_module_table";
using EntryFunction = const ModuleTable* (*)();

#ifdef KIVO_GRPC_MODULE_VERSION
// The build identity both sides compare: kivo's version and the compiler's (the loader and the module
// are compiled with KIVO_GRPC_MODULE_VERSION; other includers do not need it).
inline constexpr const char* kAbi = "kivo " KIVO_GRPC_MODULE_VERSION " / g++ " __VERSION__;
#endif

}  // namespace detail

}  // namespace kivo::protocol::grpcmodule
