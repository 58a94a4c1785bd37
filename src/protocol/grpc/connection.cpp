#include <grpc/support/log.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "protocol/grpc/internal.hpp"

namespace kivo::protocol::grpc {

namespace {

constexpr std::string_view kPassthrough = "passthrough:///";

// The system's trusted roots as PEM. gRPC's own fallback is a bundle file that distributions may not
// ship, so the roots are read from where the platform keeps them.
std::string systemRootsPem() {
  std::vector<std::string> paths;
  if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) paths.emplace_back(env);
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    paths.emplace_back(p);
  }
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (buf.str().find("-----BEGIN CERTIFICATE-----") != std::string::npos) return buf.str();
  }
  return {};
}

// gRPC writes its own diagnostics (failed handshakes, lost connections) to standard error, where they
// would mix with the command's output; the same failures reach the caller as errors. GRPC_VERBOSITY
// or GRPC_TRACE in the environment keep gRPC's logging for debugging.
void quietGrpcLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("GRPC_VERBOSITY") || std::getenv("GRPC_TRACE")) return;
    gpr_set_log_function([](gpr_log_func_args*) {});
  });
}

}  // namespace

std::string dialTarget(std::string_view interfaceUrl, bool viaUnixSocket) {
  std::string target(interfaceUrl);
  if (auto u = parseUrl(interfaceUrl); u.ok() && (u->scheme == "http" || u->scheme == "https")) {
    target = u->host;
  }
  if (viaUnixSocket) target = std::string(kPassthrough) + target;
  return target;
}

Result<ConnectionPtr> dial(std::string_view target, const DialOptions& options) {
  quietGrpcLogging();
  ::grpc::ChannelArguments args;
  std::string dialed(target);
  if (!options.unixSocket.empty()) {
    // The socket carries the connection; the target names the agent as the call's authority.
    std::string authority(target);
    if (authority.rfind(kPassthrough, 0) == 0) authority.erase(0, kPassthrough.size());
    dialed = "unix:" + options.unixSocket;
    // gRPC checks the agent's certificate against this authority too.
    if (!authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
  }
  std::shared_ptr<::grpc::ChannelCredentials> creds;
  if (options.insecure) {
    creds = ::grpc::InsecureChannelCredentials();
  } else {
    ::grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = options.rootCertsPem.empty() ? systemRootsPem() : options.rootCertsPem;
    creds = ::grpc::SslCredentials(ssl);
  }
  if (!creds) return Error::msg("failed to create gRPC transport credentials");
  auto channel = ::grpc::CreateCustomChannel(dialed, creds, args);
  if (!channel) return Error::msg("failed to create gRPC channel for " + quote(dialed));
  return std::make_shared<Connection>(std::move(channel));
}

}  // namespace kivo::protocol::grpc
