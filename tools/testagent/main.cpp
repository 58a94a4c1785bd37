// kivo-testagent: a small scriptable A2A agent on 127.0.0.1 for trying kivo and for its tests.
// When it is ready it prints the URL of its Agent Card as one line on standard output.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/serve.hpp"
#include "server.hpp"

namespace {

// Printed unchanged by --help. The defaults in it are plain prose, so a changed default or a new
// option in parse has to be repeated here by hand. The raw string ends at the first closing
// parenthesis directly followed by a double quote, so the text must not contain that pair.
constexpr const char* kUsage = R"(Usage: kivo-testagent [options]

A scripted A2A agent on 127.0.0.1, for trying kivo and for its tests. It serves a 1.0 Agent Card at
/.well-known/agent-card.json (the 0.3 form with ?version=0.3), JSON-RPC at /jsonrpc, HTTP+JSON under
/rest, and protocol 0.3 as JSON-RPC at /v03/jsonrpc, HTTP+JSON under /v03/rest and the 0.3 gRPC
service beside the 1.0 one. When ready it prints the card URL on standard output.
Calls to the 1.0 endpoints carry the header "A2A-Version: 1.0" (kivo sends it; without it a call is
taken as 0.3 and refused).

It acts on the first word of the user's text:
  echo TEXT     answers with a message
  task TEXT     submitted, working, an artifact streamed in three chunks, completed
  input         stops in input-required; a reply on the task (its id) completes it
  auth          stops in auth-required; a reply on the task completes it
  fail          ends failed
  file          completes with two raw-bytes file parts
  slow N        works N seconds (default 5) with a status update each second
  cancelme      works until cancelled
  (anything else answers with a message naming these words)

Options:
  --port N              port to listen on (default 0: a free port)
  --no-streaming        declare no streaming; streaming calls fail with UNSUPPORTED_OPERATION
  --no-push             declare no push notifications; push-config calls fail
  --token TOKEN         require "Authorization: Bearer TOKEN" on every call (401 with a Bearer
                        challenge otherwise); also read from KIVO_TESTAGENT_TOKEN
  --oauth-issuer URL    require a bearer token that the authorization server URL reports active
                        (RFC 7662 introspection at URL/introspect); the card declares an oauth2
                        scheme of that server, and a 401 names the agent's protected resource
                        metadata (served at /.well-known/oauth-protected-resource)
  --extended-card       serve an extended card (always on with a token)
  --card-version V      form of the card at the well-known path: 1.0 (default) or 0.3
  --bindings LIST       interfaces in the card, preferred first (default jsonrpc,rest); grpc adds
                        a gRPC interface (lf.a2a.v1.A2AService, plaintext) on a second free port
  --step-delay MS       pause between the steps of a task (default 50)
  --fault-error REASON  answer calls with this protocol error (e.g. TASK_NOT_FOUND)
  --fault-status CODE   answer calls with this HTTP status and an HTML page
  --fault-close         cut streams after their first event (unary answers mid-body)
  --fault-method NAME   apply the faults only to this operation (repeatable), e.g. SendMessage
  --keepalive SECONDS   comment line on a stream idle this long (default 15; 0: never)
  --exit-on-stdin-eof   stop when standard input reaches its end (for test harnesses)
  --verbose             print one line per request on standard error
  --help                print this help

GET /_testagent/requests lists the requests received (credentials redacted); DELETE clears it.
)";

// Exits with 2, while a failed bind makes main return 1, so a script can tell a bad command line
// from a busy port. Callers rely on it not returning and go straight on to use the value they
// checked.
[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "kivo-testagent: %s\n(see kivo-testagent --help)\n", msg.c_str());
  std::exit(2);
}

int toInt(const std::string& option, const std::string& value, int min, int max) {
  char* end = nullptr;
  long v = std::strtol(value.c_str(), &end, 10);
  // The whole text must be a number: "80x" stops at the x and is refused. Empty text needs its own
  // test, because strtol then leaves end at the terminator, as if all had been read. A number too
  // large for long comes back as its limit and fails the range test.
  if (value.empty() || *end != '\0' || v < min || v > max)
    usageError(option + " needs a number from " + std::to_string(min) + " to " + std::to_string(max));
  return static_cast<int>(v);
}

// Keeps empty items: "jsonrpc,rest" gives two items, "rest," gives "rest" and an empty one, and
// empty text gives a single empty item. The check on binding names in parse then refuses the empty
// ones.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The comparison includes the end position so that an item after a trailing comma is still
  // added; the loop ends because pos moves one past the size after the last item.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

// The port is kept apart from the server options because it goes to bind and not to the
// constructor.
struct Config {
  kivo::testagent::ServerOptions server;
  int port = 0;
  bool exitOnStdinEof = false;
};

Config parse(int argc, char** argv) {
  Config c;
  // Read before the arguments, so --token on the command line replaces the value from the
  // environment.
  if (const char* t = std::getenv("KIVO_TESTAGENT_TOKEN")) c.server.token = t;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    bool inlineValue = false;
    // Accepts "--port=80" as well as "--port 80". The split is at the first equals sign, so a
    // value may contain more of them, as a URL with a query does.
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
      inlineValue = true;
    }
    // Fetches the option's value and, in the two-word form, moves i past it. It must therefore run
    // at most once per option, or the following argument would be swallowed too. The argument is
    // taken even if it starts with dashes.
    auto next = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= argc) usageError(a + " needs a value");
      return argv[++i];
    };
    auto& s = c.server;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--port") {
      c.port = toInt(a, next(), 0, 65535);
    } else if (a == "--no-streaming") {
      s.agent.streaming = false;
    } else if (a == "--no-push") {
      s.agent.pushNotifications = false;
    } else if (a == "--token") {
      s.token = next();
      if (s.token.empty()) usageError("--token needs a non-empty value");
    } else if (a == "--oauth-issuer") {
      s.oauthIssuer = next();
      if (s.oauthIssuer.rfind("http://", 0) != 0 && s.oauthIssuer.rfind("https://", 0) != 0)
        usageError("--oauth-issuer needs an http(s) URL");
    } else if (a == "--extended-card") {
      s.extendedCard = true;
    } else if (a == "--card-version") {
      s.cardVersion = next();
      if (s.cardVersion != "1.0" && s.cardVersion != "0.3") usageError("--card-version is 1.0 or 0.3");
    } else if (a == "--bindings") {
      // Replaces the list as a whole, so the last --bindings counts, whereas --fault-method below
      // adds to its list each time.
      s.bindings = splitList(next());
      for (const auto& b : s.bindings)
        if (b != "jsonrpc" && b != "rest" && b != "grpc")
          usageError("--bindings takes jsonrpc, rest and grpc, got \"" + b + "\"");
    } else if (a == "--step-delay") {
      s.agent.stepDelay = std::chrono::milliseconds(toInt(a, next(), 0, 60000));
    } else if (a == "--fault-error") {
      s.faultError = next();
      // Looked up now so that a mistyped reason stops the program at the start instead of
      // surfacing in the middle of a test.
      if (!kivo::testagent::findErrorKind(s.faultError)) usageError("unknown reason code " + s.faultError);
    } else if (a == "--fault-status") {
      s.faultStatus = toInt(a, next(), 100, 599);
    } else if (a == "--fault-close") {
      s.faultClose = true;
    } else if (a == "--fault-method") {
      s.faultMethods.push_back(next());
    } else if (a == "--keepalive") {
      s.keepaliveSeconds = toInt(a, next(), 0, 3600);
    } else if (a == "--exit-on-stdin-eof") {
      c.exitOnStdinEof = true;
    } else if (a == "--verbose" || a == "-v") {
      s.verbose = true;
    } else {
      usageError("unknown option " + a);
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Config config = parse(argc, argv);

  // Runs before the server object exists because a new thread inherits the signal mask of the
  // thread that creates it. The returned set is passed on below to the code that waits for the
  // stop.
  sigset_t stopSignals = kivo::testserver::blockStopSignals();

  kivo::testagent::AgentServer server(config.server);
  if (server.bind(config.port) < 0) {
    // errno still has to be the one left by bind, so no other call should be put between the two.
    std::fprintf(stderr, "kivo-testagent: cannot listen on 127.0.0.1:%d: %s\n", config.port,
                 std::strerror(errno));
    return 1;
  }

  // The card URL is asked for only after bind, since with port 0 the number is not known earlier.
  // When serving ends, main runs off its end, which means exit status 0.
  kivo::testserver::serveUntilStopped(server, stopSignals, config.exitOnStdinEof, server.cardUrl());
}
