// kivo-testauth: a small OAuth authorization server on 127.0.0.1 for kivo's tests.
// When it is ready it prints its base URL as one line on standard output.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/serve.hpp"
#include "server.hpp"

namespace {

// Printed unchanged by fputs, so percent signs need no escaping. The raw string ends at the first
// closing parenthesis directly followed by a double quote, so that pair must not appear in the
// text. The defaults described here are set in code elsewhere, such as serverDocument and
// defaultConfig, and have to be changed together with it.
constexpr const char* kUsage = R"(Usage: kivo-testauth [options]

An OAuth authorization server on 127.0.0.1 for kivo's tests. It serves authorization-server metadata
(RFC 8414 and OpenID Connect discovery) and protected-resource metadata (RFC 9728) at the well-known
paths, protected resources that answer 401 with a Bearer challenge, redirects and raw documents, all
described by one JSON configuration. When ready it prints its base URL on standard output.

The configuration (every "{base}" in its texts stands for the base URL):
  {"servers": [{"path": "/tenant",              issuer = base URL + path
                "issuer": "...",                 issuer named in the document (default: the above)
                "publish": ["rfc8414", "appended", "openid"],   where the document is served
                "codeChallengeMethods": ["S256"],   null leaves the member out
                "authorization": true, "device": false, "revocation": false,
                "cimd": false, "iss": false,
                "metadata": {...}}],             members replacing the generated ones (null removes)
   "resources": [{"path": "/agent",              GET or POST there or below answers "status" (401)
                  "resource": "{base}/agent", "authorizationServers": ["{base}"],
                  "metadataPath": "/.well-known/oauth-protected-resource/agent",
                  "challenge": "Bearer ...",     a text, a list of texts, or null for no header
                  "status": 401, "metadata": {...}}],
   "redirects": [{"path": "/old", "location": "...", "status": 302}],
   "documents": [{"path": "/x", "status": 200, "contentType": "application/json", "body": ...}]}
Each server also answers OAuth at its issuer URL (codes and tokens live in memory):
  GET  /authorize             checks the request (client_id, a loopback or https redirect_uri, PKCE
                              S256) and shows a consent page whose "Allow" and "Deny" buttons post to
  POST /authorize/decision    which redirects to redirect_uri with code, state and, when "iss" is set,
                              iss (or with error=access_denied)
  POST /token                 authorization_code (PKCE verified, codes single-use), refresh_token
                              (rotated), urn:ietf:params:oauth:grant-type:device_code
  POST /device                device authorization; its verification page is GET/POST /device/verify
  POST /revoke                revokes a token (a refresh token with the access tokens issued beside it)
  POST /introspect            RFC 7662 for access tokens: {"active": true, "client_id", "scope",
                              "aud" (the resource), "exp", "iss", "sub", "token_type"} or {"active": false}
Members of a server entry that script them:
  "consent": "page"           or "allow"/"deny": answer /authorize at once without a page
  "redirectIss": "..."        the iss to send in redirects (default: the issuer, when "iss" is true)
  "tokenLifetime": 3600       seconds an access token lives; 0: no expiry
  "tokenType": "Bearer"       the token_type of token answers
  "refreshTokens": true       issue refresh tokens
  "rotateRefreshTokens": true a refresh answers with a new refresh token and retires the old one
  "tokenFailures": 0          the first N token requests answer 503 with an HTML page
  "deviceInterval": 5         the interval announced (0 leaves it out)
  "deviceExpiresIn": 600      lifetime of a device code
  "deviceSlowDown": 0         the first N polls of a device code answer slow_down
  "devicePending": 0          the next N polls answer authorization_pending
  "deviceDecision": "wait"    then: "allow", "deny", or wait for the verification page
  "deviceResponse": {...}     members replacing those of the device authorization answer (null removes)

Options:
  --port N              port to listen on (default 0: a free port)
  --config FILE         the configuration (default: one server at the base URL with S256, device
                        and revocation endpoints, and one protected resource at /agent)
  --exit-on-stdin-eof   stop when standard input reaches its end (for test harnesses)
  --verbose             print one line per request on standard error
  --help                print this help

PUT /_testauth/config replaces the configuration (GET shows it) and sets the counts and the token
failures served back to zero; GET /_testauth/requests lists the
requests received (method, path, grant_type), DELETE clears the list; GET /_testauth/counts gives
the tokens issued per grant type and the tokens revoked. Nothing it prints or lists holds a code or
a token.
)";

// Ends the process with status 2, while a failed bind makes main return 1. Because it never
// returns, callers go on without an else branch, knowing their check has passed.
[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "kivo-testauth: %s\n(see kivo-testauth --help)\n", msg.c_str());
  std::exit(2);
}

// The initial values are what a run without arguments uses: port 0 lets the system pick a free
// port, and an empty configFile keeps the server's built-in configuration.
struct Options {
  int port = 0;
  std::string configFile;
  bool exitOnStdinEof = false;
  bool verbose = false;
};

// Reads the arguments from left to right, and a repeated option overrides the earlier one. Help
// exits as soon as it is reached, so a bad argument before it is reported first. Values must be
// separate arguments: "--port=80" is an unknown option.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument as the value and moves the loop's own index, captured by
    // reference, past it. With "--port 8080 -v", i goes from 1 to 2 here and the loop continues at
    // 3. The value is not inspected, so "--config --verbose" names a file called "--verbose".
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--port") {
      std::string v = next();
      char* end = nullptr;
      long port = std::strtol(v.c_str(), &end, 10);
      // The empty check is needed because strtol then stops at the terminator and yields 0, which
      // would pass as a free port. A leftover character rejects "80x", and a number too large for
      // long is clamped by strtol to a value the range check refuses. Only after this is the cast
      // to int lossless.
      if (v.empty() || *end != '\0' || port < 0 || port > 65535) usageError("--port needs a number from 0 to 65535");
      o.port = static_cast<int>(port);
    } else if (a == "--config") {
      o.configFile = next();
    } else if (a == "--exit-on-stdin-eof") {
      o.exitOnStdinEof = true;
    } else if (a == "--verbose" || a == "-v") {
      o.verbose = true;
    } else {
      usageError("unknown option " + a);
    }
  }
  return o;
}

// Reads the whole file and hands the parsed value to the server. Each failure, whether in opening,
// parsing or validation, ends the process through usageError, so a return means the configuration
// is in place.
void loadConfig(kivo::testauth::AuthServer& server, const std::string& file) {
  std::ifstream in(file);
  if (!in) usageError("cannot read " + file);
  std::stringstream text;
  text << in.rdbuf();
  // The false argument turns off exceptions: malformed text, including an empty file, gives a
  // discarded value, which the next line tests for.
  auto config = nlohmann::json::parse(text.str(), nullptr, false);
  if (config.is_discarded()) usageError(file + " is not JSON");
  std::string why = server.configure(config);
  if (!why.empty()) usageError(file + ": " + why);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);

  // A new thread inherits the signal mask of the thread that creates it, so this comes before
  // anything that could start one. The returned set goes to serveUntilStopped below.
  sigset_t stopSignals = kivo::testserver::blockStopSignals();

  kivo::testauth::AuthServer server;
  server.setVerbose(options.verbose);
  // The configuration can be loaded before the port is known, because the server stores it with
  // "{base}" unreplaced and fills in the URL on each request.
  if (!options.configFile.empty()) loadConfig(server, options.configFile);
  // Binding comes before serveUntilStopped because baseUrl() contains the port, and with port 0
  // the real number exists only after bind has returned.
  if (server.bind(options.port) < 0) {
    std::fprintf(stderr, "kivo-testauth: cannot listen on 127.0.0.1:%d: %s\n", options.port, std::strerror(errno));
    return 1;
  }

  kivo::testserver::serveUntilStopped(server, stopSignals, options.exitOnStdinEof, server.baseUrl());
}
