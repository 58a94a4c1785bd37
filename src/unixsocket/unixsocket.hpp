// The HTTP transport of --unix-socket: every request goes to one Unix socket whatever the URL's host
// and port says, and never through a proxy from the environment.
#pragma once

#include <memory>
#include <string>

#include "protocol/http/http.hpp"

namespace kivo::unixsocket {

// A base transport (default settings otherwise) that dials `socketPath` for every request.
std::shared_ptr<protocol::http::CurlTransport> newTransport(const std::string& socketPath);

}  // namespace kivo::unixsocket
