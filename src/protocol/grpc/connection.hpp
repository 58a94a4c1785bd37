// A gRPC client connection to an agent, kept opaque so that only the gRPC sources see grpc++ headers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace kivo::protocol::grpc {

// How connections are made: TLS (the system roots, or exactly the given PEM roots) or plaintext, and
// optionally every connection made to a Unix socket whatever the target's host and port.
struct DialOptions {
  bool insecure = false;     // plaintext, no TLS
  std::string rootCertsPem;  // trusted roots for TLS; empty: the system roots
  std::string unixSocket;    // socket path; the target's host and port stay the call authority
};

// A client channel. Connecting is lazy: failures to connect surface as the first call's error.
class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// The target to dial for an interface URL: its host (with port) when the URL has the scheme http or
// https, else the URL text unchanged; with a Unix socket "passthrough:///" goes in front so that the
// name is never resolved.
std::string dialTarget(std::string_view interfaceUrl, bool viaUnixSocket);

// Opens a connection to a target (as made by dialTarget, or a plain "host:port"). Fails only when the
// options cannot be used (for example, no TLS roots could be found).
Result<ConnectionPtr> dial(std::string_view target, const DialOptions& options);

}  // namespace kivo::protocol::grpc
