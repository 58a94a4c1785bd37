// kivo-transport-loopback: an example transport plugin.
//
//   kivo-transport-loopback info
//   kivo-transport-loopback serve --endpoint http://agent.example/a2a
//
// "serve" listens on 127.0.0.1 at a port the system chooses, announces http://127.0.0.1:<port> with
// the agent URL's path as a JSONRPC endpoint (HTTP+JSON when KIVO_LOOPBACK_BINDING says so) with a
// fresh random token, and forwards every call that carries the token to the agent: same method, path,
// query, headers and body, the answer streamed back as it arrives (event streams included). Calls
// without the token get 401. It exits when its standard input is closed.
#include <httplib.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "devkit/clitransport/clitransport.hpp"

namespace clitransport = kivo::devkit::clitransport;

namespace {

constexpr const char* kVersion = "0.1.0";
constexpr const char* kBindingVariable = "KIVO_LOOPBACK_BINDING";

std::string servedBinding() {
  const char* b = std::getenv(kBindingVariable);
  return b && *b ? b : std::string(clitransport::kBindingJsonRpc);
}

// 32 hexadecimal digits from the system's random source.
std::string randomToken() {
  unsigned char bytes[16] = {};
  FILE* f = std::fopen("/dev/urandom", "rb");
  size_t got = f ? std::fread(bytes, 1, sizeof bytes, f) : 0;
  if (f) std::fclose(f);
  if (got != sizeof bytes) return {};
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool sameToken(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

// The agent URL split into its origin ("http://host:port") and path.
struct AgentUrl {
  std::string origin;
  std::string path;
};

bool splitAgentUrl(const std::string& url, AgentUrl& out) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  std::string s = url.substr(0, scheme);
  if (s != "http" && s != "https") return false;
  size_t slash = url.find('/', scheme + 3);
  out.origin = url.substr(0, slash);
  out.path = slash == std::string::npos ? "" : url.substr(slash);
  return out.origin.size() > scheme + 3;
}

bool sameName(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Headers that belong to one connection (or to this plugin) and are not passed on.
bool hopByHop(const std::string& name) {
  for (std::string_view h :
       {std::string_view("Host"), std::string_view("Content-Length"), std::string_view("Connection"),
        std::string_view("Transfer-Encoding"), std::string_view("Keep-Alive"),
        std::string_view("Accept-Encoding"), clitransport::kTokenHeader}) {
    if (sameName(name, h)) return true;
  }
  return false;
}

httplib::Headers forwardedHeaders(const httplib::Headers& in) {
  httplib::Headers out;
  for (const auto& [name, value] : in) {
    if (!hopByHop(name)) out.emplace(name, value);
  }
  return out;
}

// One call on its way to the agent and back: the agent's status and headers, then its body in pieces.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool headersReady = false;
  int status = 0;
  httplib::Headers headers;
  std::deque<std::string> pieces;
  bool finished = false;
  std::string failure;
  bool abandoned = false;  // kivo went away
};

void callAgent(std::shared_ptr<Exchange> ex, std::string origin, httplib::Request up) {
  up.response_handler = [ex](const httplib::Response& r) {
    std::lock_guard lk(ex->mu);
    ex->status = r.status;
    ex->headers = r.headers;
    ex->headersReady = true;
    ex->cv.notify_all();
    return !ex->abandoned;
  };
  up.content_receiver = [ex](const char* data, size_t n, uint64_t, uint64_t) {
    std::lock_guard lk(ex->mu);
    if (ex->abandoned) return false;
    ex->pieces.emplace_back(data, n);
    ex->cv.notify_all();
    return true;
  };
  httplib::Client agent(origin);
  agent.set_read_timeout(600, 0);
  auto res = agent.send(up);
  std::lock_guard lk(ex->mu);
  if (!res && !ex->headersReady) ex->failure = httplib::to_string(res.error());
  ex->finished = true;
  ex->headersReady = true;
  ex->cv.notify_all();
}

void forward(const AgentUrl& agentUrl, const std::string& token, const httplib::Request& in,
             httplib::Response& out) {
  if (!sameToken(in.get_header_value(std::string(clitransport::kTokenHeader)), token)) {
    out.status = 401;
    out.set_content("{\"error\":\"missing or wrong KIVO-Plugin-Token\"}", "application/json");
    return;
  }
  auto ex = std::make_shared<Exchange>();
  httplib::Request up;
  up.method = in.method;
  up.path = in.target;
  up.headers = forwardedHeaders(in.headers);
  up.body = in.body;
  std::thread(callAgent, ex, agentUrl.origin, std::move(up)).detach();

  std::unique_lock lk(ex->mu);
  ex->cv.wait(lk, [&] { return ex->headersReady; });
  if (!ex->failure.empty()) {
    out.status = 502;
    out.set_content("agent unreachable: " + ex->failure, "text/plain");
    return;
  }
  out.status = ex->status;
  std::string contentType = "application/octet-stream";
  for (const auto& [name, value] : ex->headers) {
    if (sameName(name, "Content-Type")) {
      contentType = value;
    } else if (!hopByHop(name)) {
      out.headers.emplace(name, value);
    }
  }
  lk.unlock();
  out.set_chunked_content_provider(
      contentType,
      [ex](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(ex->mu);
        ex->cv.wait(lock, [&] { return !ex->pieces.empty() || ex->finished; });
        if (ex->pieces.empty()) {
          lock.unlock();
          sink.done();
          return true;
        }
        std::string piece = std::move(ex->pieces.front());
        ex->pieces.pop_front();
        lock.unlock();
        return sink.write(piece.data(), piece.size());
      },
      [ex](bool) {
        std::lock_guard lock(ex->mu);
        ex->abandoned = true;
      });
}

int serve(const std::string& agentUrlText) {
  clitransport::Handshake hs;
  AgentUrl agentUrl;
  std::string binding = servedBinding();
  std::string token = randomToken();
  httplib::Server server;
  int port = -1;
  if (!splitAgentUrl(agentUrlText, agentUrl)) {
    hs.error = "not an http or https URL: " + agentUrlText;
  } else if (binding != clitransport::kBindingJsonRpc && binding != clitransport::kBindingRest) {
    hs.error = "cannot serve binding " + binding;
  } else if (token.empty()) {
    hs.error = "no random source for the token";
  } else if ((port = server.bind_to_any_port("127.0.0.1")) < 0) {
    hs.error = "cannot listen on 127.0.0.1";
  }
  if (!hs.error.empty()) {
    std::cout << clitransport::handshakeLine(hs) << std::flush;
    return 1;
  }
  server.set_read_timeout(600, 0);
  server.set_write_timeout(600, 0);
  server.set_payload_max_length(64u << 20);
  auto handler = [&agentUrl, &token](const httplib::Request& in, httplib::Response& out) {
    forward(agentUrl, token, in, out);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Delete(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  std::thread listener([&server] { server.listen_after_bind(); });

  hs.success = true;
  hs.payload = clitransport::Endpoint{.address = "http://127.0.0.1:" + std::to_string(port) + agentUrl.path,
                                      .binding = binding,
                                      .protocol = "1.0",
                                      .token = token,
                                      .certPem = {}};
  std::cout << clitransport::handshakeLine(hs) << std::flush;

  // kivo closes standard input when it is done with us.
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  // Exit at once: joining the server would wait out its idle keep-alive connections, and calls still
  // being forwarded end with the process.
  server.stop();
  listener.detach();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (argc == 2 && command == clitransport::kInfoCommand) {
    std::cout << clitransport::infoJson({.name = "loopback",
                                         .version = kVersion,
                                         .description = "Forwards calls to the agent through 127.0.0.1",
                                         .protocol = "1.0",
                                         .binding = servedBinding()})
              << "\n";
    return 0;
  }
  if (argc == 4 && command == clitransport::kServeCommand && argv[2] == clitransport::kEndpointOption) {
    return serve(argv[3]);
  }
  std::cerr << "usage: kivo-transport-loopback info | serve --endpoint <agent URL>\n";
  return 2;
}
