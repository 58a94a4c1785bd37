// What kivo and a transport plugin say to each other. A transport plugin is an executable named
// "kivo-transport-<name>" on the PATH. kivo runs it in two ways:
//
//   kivo-transport-foo info                        prints an Info as JSON on standard output and exits
//   kivo-transport-foo serve --endpoint <url>      serves calls for the agent interface at <url>
//
// In "serve" the plugin writes exactly one line on standard output, the Handshake: on success the
// Endpoint it serves (an address on this machine, one of the bindings JSONRPC, HTTP+JSON or GRPC, a
// token, and optionally the PEM of the authority that signed its TLS certificate). kivo then speaks
// that binding to the address and sends the token in the "KIVO-Plugin-Token" header (gRPC metadata
// "kivo-plugin-token") of every call; the plugin refuses calls without it. Whatever else the plugin
// writes on standard output is read and thrown away. kivo closes the plugin's standard input when it is
// done; the plugin then exits within 5 seconds or is killed.
//
//   std::cout << clitransport::handshakeLine({.success = true,
//                                             .payload = clitransport::Endpoint{
//                                                 .address = "http://127.0.0.1:4711/rpc",
//                                                 .binding = std::string(clitransport::kBindingJsonRpc),
//                                                 .protocol = "1.0", .token = token}})
//             << std::flush;
//
// Decoding refuses documents nested deeper than kivo accepts anywhere and members of the wrong JSON
// type; unknown members are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace kivo::devkit::clitransport {

inline constexpr std::string_view kExecutablePrefix = "kivo-transport-";
inline constexpr std::string_view kInfoCommand = "info";
inline constexpr std::string_view kServeCommand = "serve";
inline constexpr std::string_view kEndpointOption = "--endpoint";
inline constexpr std::string_view kTokenHeader = "KIVO-Plugin-Token";

inline constexpr std::string_view kBindingJsonRpc = "JSONRPC";
inline constexpr std::string_view kBindingRest = "HTTP+JSON";
inline constexpr std::string_view kBindingGrpc = "GRPC";

// The answer to "info". JSON keys: "name", "version", "description", "protocol", "binding" (the last
// three left out when empty).
struct Info {
  std::string name;
  std::string version;
  std::string description;
  std::string protocol;  // the protocol version the plugin speaks to agents, e.g. "1.0"
  std::string binding;   // the binding it announces in "serve"
};

// Where a plugin serves. JSON keys: "address", "binding", "protocol", "token", "certPem" (the last left
// out when empty).
struct Endpoint {
  std::string address;  // a URL for JSONRPC and HTTP+JSON, a gRPC target ("127.0.0.1:4711") for GRPC
  std::string binding;  // JSONRPC, HTTP+JSON or GRPC
  std::string protocol;
  std::string token;
  std::string certPem;  // empty: plain gRPC, and the system's trust for HTTPS
};

// The first line of "serve". JSON keys: "success", "error", "payload" (the last two left out when
// empty).
struct Handshake {
  bool success = false;
  std::string error;  // why the plugin cannot serve
  std::optional<Endpoint> payload;
};

std::string infoJson(const Info& info);
// The handshake as one line of JSON, with its line feed.
std::string handshakeLine(const Handshake& handshake);

Result<Info> parseInfo(std::string_view text);
Result<Handshake> parseHandshake(std::string_view text);

// TLS settings of a client that trusts exactly the given roots.
struct TlsClientSettings {
  std::string rootsPem;      // the only trusted roots, as PEM certificates
  bool tls12Minimum = true;  // nothing older than TLS 1.2 is accepted
};

// The client settings for an endpoint's certPem: its certificates as the only roots, TLS 1.2 at
// least. PEM without any certificate fails with "no valid certificate found in PEM block".
Result<TlsClientSettings> clientTlsConfig(std::string_view pem);

}  // namespace kivo::devkit::clitransport
