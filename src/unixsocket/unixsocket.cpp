/*
 * Hands the socket path to the HTTP layer, which builds the transport.
 */
#include "unixsocket/unixsocket.hpp"

namespace kivo::unixsocket {

std::shared_ptr<protocol::http::CurlTransport> newTransport(const std::string& socketPath) {
  return protocol::http::unixSocketTransport(socketPath);
}

}  // namespace kivo::unixsocket
