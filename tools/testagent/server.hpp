// The test agent's HTTP face: the Agent Card documents, the JSON-RPC and HTTP+JSON bindings, bearer
// authentication, fault injection and the record of received requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent.hpp"

namespace kivo::testagent {

struct ServerOptions {
  AgentOptions agent;
  std::string token;                // non-empty: calls need "Authorization: Bearer <token>"
  // non-empty: calls need a bearer token that this authorization server's introspection endpoint
  // (<issuer>/introspect, RFC 7662) reports active; the card names the server in an oauth2 scheme
  std::string oauthIssuer;
  bool extendedCard = false;        // serve GetExtendedAgentCard (always with a token)
  std::string cardVersion = "1.0";  // form of the card at the well-known path: 1.0 or 0.3
  std::vector<std::string> bindings{"jsonrpc", "rest"};  // interfaces in the card, preferred first
  std::string faultError;                                // reason code to answer calls with
  int faultStatus = 0;                                   // HTTP status to answer calls with
  bool faultClose = false;                               // cut streams after their first event
  std::vector<std::string> faultMethods;                 // operations the faults apply to (empty: all)
  int keepaliveSeconds = 15;                             // comment line on an idle stream (0: never)
  bool verbose = false;                                  // one line per request on standard error
};

class AgentServer {
 public:
  explicit AgentServer(ServerOptions options);
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Binds 127.0.0.1 at the port (0: a free one) and returns the port, or -1.
  int bind(int port);
  // The URL of the Agent Card at the well-known path (after bind).
  std::string cardUrl() const;
  // Serves until stop() is called, then ends every running behaviour.
  void run();
  // Asks run() to return; safe from any thread, at any time (also before run()).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::testagent
