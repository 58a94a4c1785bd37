/*
 * Serves one Agent on the loopback interface over JSON-RPC, HTTP+JSON and gRPC, in the 1.0 and the
 * 0.3 form of the protocol. A 1.0 HTTP call is reduced to an operation name and params, recorded,
 * then checked for credentials, version, injected faults and record shape before it reaches the
 * agent. Single results are sent as JSON, and event streams go through SsePump. The constructor
 * registers the routes, bind() must succeed before run(), and run() blocks until stop() is called
 * or the listener ends. Server threads share the request log under recordMu; stopMu and stopCv
 * connect stop() with run().
 */
#include "server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "cards.hpp"
#include "compat03.hpp"
#include "grpc_face.hpp"

namespace kivo::testagent {

namespace {

using httplib::Request;
using httplib::Response;
using namespace std::chrono_literals;

// Used both for the route and in the challenge that points clients to it, so the two cannot drift
// apart.
constexpr const char* kResourceMetadataPath = "/.well-known/oauth-protected-resource";

// Builds the error answer of the 1.0 JSON-RPC binding. A null id is passed when the request had no
// usable one.
json rpcError(const json& id, const Fault& f) {
  // The answer takes its reason from the table row and not from the fault, so an unknown reason is
  // reported consistently as INTERNAL_ERROR in both code and details.
  const ErrorKind& k = errorKind(f.reason);
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error",
               {{"code", k.jsonrpcCode},
                {"message", faultMessage(f)},
                {"data", json::array({errorInfo(k.reason)})}}}};
}

// Builds the body only: TASK_NOT_FOUND gives code 404 and status NOT_FOUND here, while the caller
// sets the HTTP status itself.
json restErrorBody(const Fault& f) {
  const ErrorKind& k = errorKind(f.reason);
  return json{{"error",
               {{"code", k.httpStatus},
                {"status", k.grpcStatus},
                {"message", faultMessage(f)},
                {"details", json::array({errorInfo(k.reason)})}}}};
}

bool isJsonContentType(const Request& req) {
  std::string ct = req.get_header_value("Content-Type");
  // Cuts off parameters such as a charset. Without a semicolon, find returns npos and the whole
  // value is kept.
  std::string media = ct.substr(0, ct.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
  return media == "application/json" || media == "application/a2a+json";
}

// Turns %XX escapes into bytes and gives nullopt for a malformed one. A plus sign is left as it
// is, since this is used on path segments and not on form data.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test comes first so that the two digits are read only when they exist; "%4" at
    // the end is refused.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    // Both characters are known to be hex digits here, so stoi cannot throw.
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Turns the parser's exceptions into nullopt, and sets `error` only in that case.
std::optional<json> parseJson(const std::string& text, std::string& error) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// Serves a stream of server-sent events. `next` gives the data of the next event; a false return
// from `next` after writing nothing means the stream ended.
class SsePump {
 public:
  // Data carries one event, Idle means nothing arrived during the wait, and End closes the stream
  // in good order.
  enum class Step { Data, Idle, End };
  using Source = std::function<Step(std::string& data)>;

  // Returns at once: the provider it installs is called after the handler has returned, so
  // whatever the source needs must be owned by the source. With closeAfterFirst the connection is
  // dropped after one event.
  static void serve(Response& res, Source source, bool closeAfterFirst, int keepaliveSeconds) {
    res.set_header("Cache-Control", "no-cache");
    // The provider is stored in a std::function, which may be copied; shared pointers make the
    // copies use the same counters.
    auto idle = std::make_shared<std::chrono::milliseconds>(0);
    auto sent = std::make_shared<int>(0);
    res.set_chunked_content_provider(
        "text/event-stream", [source = std::move(source), closeAfterFirst, keepaliveSeconds, idle, sent](
                                 size_t, httplib::DataSink& sink) mutable {
          std::string data;
          switch (source(data)) {
            case Step::End:
              // Marks the chunked body as complete, which lets the client tell a normal end from a
              // dropped connection.
              sink.done();
              return true;
            // Each Idle stands for the 250 ms that the event source waits, so the count adds up to
            // elapsed quiet time: a keepalive of 15 seconds is due after 60 idle steps.
            case Step::Idle: {
              *idle += 250ms;
              // Returning true without writing asks for another call. Zero or a negative interval
              // turns keepalives off.
              if (keepaliveSeconds <= 0 || *idle < std::chrono::seconds(keepaliveSeconds)) return true;
              *idle = 0ms;
              // A line starting with a colon is a comment in server-sent events, so clients ignore
              // it while the connection sees traffic.
              static const std::string comment = ": keepalive\n\n";
              return sink.write(comment.data(), comment.size());
            }
            case Step::Data:
              break;
          }
          *idle = 0ms;
          // The blank line ends the event. One data line is enough because payloads are dumped
          // without indentation and so contain no raw line breaks.
          std::string frame = "data: " + data + "\n\n";
          if (!sink.write(frame.data(), frame.size())) return false;
          ++*sent;
          // Returning false aborts the response without its closing chunk.
          return !(closeAfterFirst && *sent == 1);  // false: drop the connection mid-stream
        });
  }

  // A source over an agent event stream; `wrap` turns each event into the event's data.
  static Source fromEvents(std::shared_ptr<EventStream> stream, std::function<json(const json&)> wrap) {
    // The source owns the stream, which keeps it alive until the response is finished.
    return [stream = std::move(stream), wrap = std::move(wrap)](std::string& data) {
      json event;
      // The wait must match the step that serve adds for Idle, or keepalives come at the wrong
      // pace. It also bounds how long one provider call blocks on a quiet stream.
      switch (stream->next(event, 250ms)) {
        case EventStream::Next::End:
          return Step::End;
        case EventStream::Next::Idle:
          return Step::Idle;
        case EventStream::Next::Event:
          break;
      }
      data = wrap(event).dump();
      return Step::Data;
    };
  }

  // A source of fixed payloads.
  static Source fixed(std::vector<std::string> payloads) {
    // Shared for the same reason as the counters in serve: copies of the source have to advance
    // together.
    auto index = std::make_shared<size_t>(0);
    return [payloads = std::move(payloads), index](std::string& data) {
      if (*index >= payloads.size()) return Step::End;
      data = payloads[(*index)++];
      return Step::Data;
    };
  }
};

}  // namespace

// State and handlers behind AgentServer. The route handlers and gRPC hooks capture a raw pointer
// to this object, so it must outlive all running calls.
struct AgentServer::Impl {
  // Declared before the agent because members are initialised in declaration order and the agent
  // is built from these options.
  ServerOptions options;
  Agent agent;
  httplib::Server http;
  int port = 0;
  // Empty until bind() knows the port; cards, challenges and the resource metadata are built from
  // it.
  std::string base;

  // Guards records, which handlers on several threads append to.
  std::mutex recordMu;
  // The latest requests, oldest first, capped in record().
  std::deque<json> records;

  // Guards stopRequested and is the mutex that run() waits with on stopCv.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopRequested = false;

  // The agent reads the options member and not `o`, which has been moved from by then.
  explicit Impl(ServerOptions o) : options(std::move(o)), agent(options.agent) {}

  // Assembled anew for each card, since the base and gRPC URLs are not known until bind() has run.
  CardOptions cardOptions() const {
    CardOptions c;
    c.base = base;
    c.bindings = options.bindings;
    c.grpcUrl = grpcUrl;
    c.streaming = options.agent.streaming;
    c.pushNotifications = options.agent.pushNotifications;
    // Covers only the fixed token; an OAuth issuer is handed to the card separately.
    c.bearer = !options.token.empty();
    c.oauthIssuer = options.oauthIssuer;
    // A configured token brings the extended card with it, even without the extendedCard option.
    c.extended = options.extendedCard || !options.token.empty();
    return c;
  }

  // ---- recording and logging ----

  void record(const Request& req, const std::string& operation) {
    // Flattens the headers into pairs so that HTTP requests and gRPC metadata go through the same
    // overload below.
    std::vector<std::pair<std::string, std::string>> headers(req.headers.begin(), req.headers.end());
    json body;
    std::string err;
    // An empty body is logged as null, valid JSON as its parsed value, and anything else as the
    // raw string, so malformed requests can be inspected too.
    if (req.body.empty())
      body = nullptr;
    else if (auto parsed = parseJson(req.body, err))
      body = *parsed;
    else
      body = req.body;
    record(req.method, req.target, operation, headers, std::move(body));
  }

  void record(const std::string& method, const std::string& target, const std::string& operation,
              const std::vector<std::pair<std::string, std::string>>& rawHeaders, json body) {
    json headers = json::object();
    for (const auto& [k, v] : rawHeaders) {
      std::string name = k;
      // Header names are case-insensitive; lower case makes the comparisons below work and merges
      // different spellings.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // The HTTP server files the connection's addresses among the headers; they were not sent.
      if (name == "local_addr" || name == "local_port" || name == "remote_addr" || name == "remote_port")
        continue;
      if (name == "authorization") {
        // Keep the scheme, never the credential itself.
        headers[name] = v.substr(0, v.find(' ')) + " <redacted>";
        continue;
      }
      // A repeated header is joined in order of arrival: values a and b become "a, b".
      if (headers.contains(name))
        headers[name] = headers[name].get<std::string>() + ", " + v;
      else
        headers[name] = v;
    }
    json entry{{"method", method},
               {"target", target},
               {"operation", operation},
               {"headers", headers},
               {"body", std::move(body)}};
    if (options.verbose)
      std::fprintf(stderr, "testagent: %s %s %s\n", method.c_str(), target.c_str(), operation.c_str());
    // Taken only after the entry is built, so threads do not wait on each other while headers and
    // bodies are copied.
    std::lock_guard lock(recordMu);
    records.push_back(std::move(entry));
    // The entry that would be number 501 pushes out the oldest one.
    if (records.size() > 500) records.pop_front();
  }

  // ---- gRPC ----

  std::unique_ptr<GrpcFace> grpcFace;
  // Stays empty when gRPC is not among the bindings or did not start.
  std::string grpcUrl;

  // Connects the gRPC face to the same checks, log and agent as HTTP, and returns the port from
  // start(). bind() treats a negative value as failure.
  int startGrpc() {
    GrpcHooks h;
    // Credentials are checked before the version, the same order as in the HTTP handlers.
    h.admit = [this](const Metadata& md, std::string& challenge) {
      auto auth = md.find("authorization");
      // Metadata keys are lower case in gRPC, so a plain lookup is enough. A missing entry is
      // passed as an empty string, which checkBearer treats as no token.
      if (Fault f = checkBearer(auth == md.end() ? "" : auth->second, challenge)) return f;
      auto version = md.find("a2a-version");
      return versionFault(version != md.end(), version == md.end() ? "" : version->second);
    };
    h.record = [this](std::string_view op, const Metadata& md, const json& params) {
      std::vector<std::pair<std::string, std::string>> headers(md.begin(), md.end());
      // Logged in the form a gRPC call has on the wire, a POST to /package.Service/Method, so the
      // log has one shape for all bindings.
      record("POST", "/lf.a2a.v1.A2AService/" + std::string(op), std::string(op), headers, params);
    };
    // An empty Fault means the call proceeds normally.
    h.injectedError = [this](std::string_view op) {
      if (options.faultError.empty() || !faultApplies(op)) return Fault{};
      return Fault{options.faultError, "injected fault: " + options.faultError};
    };
    // Zero stands for no injected status.
    h.injectedStatus = [this](std::string_view op) { return faultApplies(op) ? options.faultStatus : 0; };
    h.closeStreams = [this](std::string_view op) { return closeStreams(op); };
    h.unary = [this](std::string_view op, const json& params) { return callUnary(op, params); };
    h.stream = [this](std::string_view op, const json& params, Fault& fault) {
      return callStream(op, params, fault);
    };
    // Leaves out the version check, because versionFault refuses a call without a version as being
    // 0.3, which is what these callers speak.
    h.admit03 = [this](const Metadata& md, std::string& challenge) {
      auto auth = md.find("authorization");
      return checkBearer(auth == md.end() ? "" : auth->second, challenge);
    };
    h.call03 = [this](const std::string& method, const json& params) {
      return compat03::call(agent, method, params);
    };
    grpcFace = std::make_unique<GrpcFace>(std::move(h));
    int port = grpcFace->start();
    // The port is known only after the start, so the URL cannot be set earlier.
    if (port > 0) grpcUrl = "http://127.0.0.1:" + std::to_string(port);
    return port;
  }

  // ---- checks shared by the bindings ----

  // With a token configured, a call needs it as a bearer credential. A refusal comes with the
  // bearer challenge to send back.
  Fault checkBearer(const std::string& auth, std::string& challenge) const {
    // With neither a token nor an issuer configured, every call is admitted.
    if (options.token.empty() && options.oauthIssuer.empty()) return {};
    bool presented = false;
    // "Bearer " takes seven characters, so a longer value has at least one character of token. The
    // scheme is compared without regard to case.
    if (auth.size() > 7) {
      std::string scheme = auth.substr(0, 7);
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (scheme == "bearer ") {
        presented = true;
        // A configured issuer takes precedence: the token is then checked by introspection, and
        // the fixed token is not consulted.
        if (options.oauthIssuer.empty() ? secretEquals(auth.substr(7), options.token) : tokenActive(auth.substr(7)))
          return {};
      }
    }
    // With an issuer, the challenge names the metadata document from which a client can find the
    // authorization server.
    challenge = options.oauthIssuer.empty()
                    ? std::string("Bearer realm=\"kivo-testagent\"")
                    : "Bearer resource_metadata=\"" + base + kResourceMetadataPath + "\"";
    // Added only when a bearer token was sent and refused; a call without one gets the plain
    // challenge.
    if (presented) challenge += ", error=\"invalid_token\"";
    return Fault{"UNAUTHENTICATED",
                 presented ? "the bearer token is not valid" : "a bearer token is required"};
  }

  // Whether the authorization server's introspection endpoint reports the token active (RFC 7662).
  bool tokenActive(const std::string& token) const {
    const std::string& issuer = options.oauthIssuer;
    // Starts the search after "://" to find the first slash of the path. An issuer with the path
    // /realm is split there, and the request goes to /realm/introspect on that origin.
    const size_t pathAt = issuer.find('/', issuer.find("://") + 3);
    const std::string origin = issuer.substr(0, pathAt);
    const std::string path = pathAt == std::string::npos ? "" : issuer.substr(pathAt);
    httplib::Client client(origin);
    // The handler thread waits for this exchange, so the timeouts bound how long a silent
    // authorization server holds it up.
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    auto res = client.Post(path + "/introspect", httplib::Params{{"token", token}});
    // No answer, or any status but 200, counts as an inactive token, so failures lead to a
    // refusal.
    if (!res || res->status != 200) return false;
    std::string err;
    auto answer = parseJson(res->body, err);
    // A missing "active" member counts as false.
    return answer && answer->is_object() && answer->value("active", false) == true;
  }

  // The protected-resource metadata (RFC 9728) that a 401 names under --oauth-issuer.
  void handleResourceMetadata(Response& res) const {
    // The authorization server is listed by its issuer, which clients use to discover its
    // endpoints.
    json doc{{"resource", base}, {"authorization_servers", json::array({options.oauthIssuer})}};
    res.set_content(doc.dump(2), "application/json");
  }

  // Answers 401 with the challenge when the call lacks the bearer token.
  bool authorized(const Request& req, Response& res, const std::function<void(const Fault&)>& writeError) {
    std::string challenge;
    Fault f = checkBearer(req.get_header_value("Authorization"), challenge);
    // A true result leaves the response untouched; after false the caller must return, as the
    // answer is already written.
    if (!f) return true;
    // Runs before the status is set because the JSON-RPC writers do not touch the status and the
    // REST ones set it from the error kind; setting 401 afterwards gives all of them the same
    // result.
    writeError(f);
    res.status = 401;
    res.set_header("WWW-Authenticate", challenge);
    return false;
  }

  // A call names the protocol version it speaks in A2A-Version; without it the call is taken as
  // 0.3, which these endpoints do not speak.
  static Fault versionFault(bool present, const std::string& v) {
    if (!present)
      return Fault{"VERSION_NOT_SUPPORTED",
                   "no A2A-Version header, so the call is taken as 0.3; this endpoint speaks 1.0"};
    // rfind with position 0 is a prefix test: 1.0 and 1.0.3 pass, while 1.1 and 1.01 do not.
    if (v == "1.0" || v.rfind("1.0.", 0) == 0) return {};
    return Fault{"VERSION_NOT_SUPPORTED", "A2A-Version " + v + " is not supported; this endpoint speaks 1.0"};
  }
  static Fault versionFault(const Request& req) {
    // The presence flag keeps a missing header apart from an empty one, since get_header_value
    // gives an empty string for both.
    return versionFault(req.has_header("A2A-Version"), req.get_header_value("A2A-Version"));
  }

  // Says whether any configured fault covers the operation, without telling which; callers look at
  // the single options for that.
  bool faultApplies(std::string_view op) const {
    if (options.faultError.empty() && options.faultStatus == 0 && !options.faultClose) return false;
    // An empty method list means that the fault covers all operations.
    return options.faultMethods.empty() || std::find(options.faultMethods.begin(), options.faultMethods.end(),
                                                     op) != options.faultMethods.end();
  }

  // Answers with the configured fault when one applies to the operation (true: answered).
  // `errorPayload` gives the stream payload that carries an error in this binding.
  bool injectFault(const Operation& op, Response& res, const std::function<void(const Fault&)>& writeError,
                   const std::function<std::string(const Fault&)>& errorPayload) {
    // Several faults may be configured together; the order below makes a status win over a
    // protocol error, and both win over a dropped connection.
    if (!faultApplies(op.name)) return false;
    if (options.faultStatus != 0) {
      res.status = options.faultStatus;
      res.set_content(
          "<html><body><h1>Injected failure</h1><p>kivo-testagent was told to fail.</p></body></html>",
          "text/html");
      return true;
    }
    if (!options.faultError.empty()) {
      Fault f{options.faultError, "injected fault: " + options.faultError};
      // For a streaming operation the error travels as the single event of a stream that then ends
      // normally.
      if (op.streaming)
        SsePump::serve(res, SsePump::fixed({errorPayload(f)}), false, 0);
      else
        writeError(f);
      return true;
    }
    // Only faultClose can be set at this point, since the other two faults have returned.
    if (!op.streaming) {
      // A unary answer cut off in the middle of its body.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string half = "{\"jsonrpc\": \"2.0\", \"result\": {\"ta";
        sink.write(half.data(), half.size());
        // Aborts after the fragment, so the client sees both incomplete JSON and a chunked body
        // without its end.
        return false;
      });
      return true;
    }
    return false;  // streams are cut after their first event by the caller
  }

  // Callers pass this to SsePump::serve as closeAfterFirst, which does the cutting.
  bool closeStreams(std::string_view op) const { return options.faultClose && faultApplies(op); }

  // Runs a unary operation on a checked request.
  Outcome callUnary(std::string_view name, const json& params) {
    // The names must match the operation table. Parameters are not checked again here, so callers
    // validate them first.
    if (name == "SendMessage") return agent.sendMessage(params);
    if (name == "GetTask") return agent.getTask(params);
    if (name == "ListTasks") return agent.listTasks(params);
    if (name == "CancelTask") return agent.cancelTask(params);
    if (name == "GetTaskPushNotificationConfig") return agent.getPushConfig(params);
    if (name == "ListTaskPushNotificationConfigs") return agent.listPushConfigs(params);
    if (name == "CreateTaskPushNotificationConfig") return agent.createPushConfig(params);
    if (name == "DeleteTaskPushNotificationConfig") return agent.deletePushConfig(params);
    if (name == "GetExtendedAgentCard") {
      CardOptions c = cardOptions();
      // The operation is known to the protocol but may be switched off for this agent, which is a
      // different error from an unknown method.
      if (!c.extended)
        return {json(), Fault{"EXTENDED_AGENT_CARD_NOT_CONFIGURED", "this agent has no extended card"}};
      return {extendedCard(c), {}};
    }
    // A streaming operation would also end here; those go through callStream.
    return {json(), Fault{"METHOD_NOT_FOUND", std::string("unknown operation ") + std::string(name)}};
  }

  std::unique_ptr<EventStream> callStream(std::string_view name, const json& params, Fault& fault) {
    if (name == "SendStreamingMessage") return agent.sendStreamingMessage(params, fault);
    // Any name other than SendStreamingMessage is taken as a subscription, so callers must pass
    // streaming operations only and look at `fault` before using the stream.
    return agent.subscribeToTask(params, fault);
  }

  // ---- JSON-RPC ----

  struct RpcCall {
    // Null until a usable id is read, so errors in an unreadable request are answered with a null
    // id.
    json id = nullptr;
    std::string method;
    json params;
    Fault fault;
  };

  // Reads and checks a JSON-RPC request envelope.
  static RpcCall parseRpc(const Request& req) {
    // Never fails outright: problems are stored in `fault`, so the caller can log the call and
    // check credentials before it answers with them.
    RpcCall call;
    std::string err;
    std::optional<json> body = parseJson(req.body, err);
    // Method and id are picked up before the checks so that the log names the method and an error
    // answer carries the id, even if the envelope is otherwise wrong.
    if (body && body->is_object()) {
      if (body->contains("method") && (*body)["method"].is_string())
        call.method = (*body)["method"].get<std::string>();
      // Other kinds of id, such as 1.5 or an object, leave the null in place and are refused
      // below.
      if (body->contains("id") && ((*body)["id"].is_string() || (*body)["id"].is_number_integer()))
        call.id = (*body)["id"];
      // Missing params become an empty object, while an explicit null stays null and is refused as
      // not being an object.
      call.params = body->value("params", json::object());
    }
    // The first failing check decides the error. The order also protects the later branches, which
    // call value() on the body and need it to be an object.
    if (!isJsonContentType(req)) {
      call.fault = Fault{"INVALID_REQUEST", "Content-Type must be application/json"};
    } else if (!body) {
      call.fault = Fault{"PARSE_ERROR", "the body is not JSON: " + err};
    } else if (!body->is_object()) {
      call.fault = Fault{"INVALID_REQUEST", "the request must be a JSON object"};
    } else if (body->value("jsonrpc", json()) != "2.0") {
      call.fault = Fault{"INVALID_REQUEST", "\"jsonrpc\" must be \"2.0\""};
    } else if (call.id.is_null()) {
      // This also refuses JSON-RPC notifications, which carry no id.
      call.fault = Fault{"INVALID_REQUEST", "\"id\" must be a string or an integer"};
    } else if (call.method.empty()) {
      call.fault = Fault{"INVALID_REQUEST", "\"method\" must be a non-empty string"};
    } else if (!call.params.is_object()) {
      call.fault = Fault{"INVALID_PARAMS", "\"params\" must be an object"};
    }
    // Runs only on an otherwise valid envelope. The loop does not stop at a match, so with several
    // unknown members the last one is named.
    if (!call.fault && body)
      for (const auto& [key, _] : body->items())
        if (key != "jsonrpc" && key != "method" && key != "params" && key != "id")
          call.fault = Fault{"INVALID_REQUEST", "unknown member \"" + key + "\" in the request"};
    return call;
  }

  void handleJsonRpc(const Request& req, Response& res) {
    RpcCall call = parseRpc(req);
    const json& id = call.id;
    auto writeError = [&](const Fault& f) { res.set_content(rpcError(id, f).dump(), "application/json"); };
    // Logged before any check, so refused calls show up in the log as well.
    record(req, call.method);
    // Comes before the envelope faults: a caller without credentials gets 401 even for a malformed
    // request.
    if (!authorized(req, res, writeError)) return;
    // Errors past this point keep the default HTTP status and are told apart by the code in the
    // body.
    if (call.fault) return writeError(call.fault);
    if (Fault f = versionFault(req)) return writeError(f);
    const Operation* op = findOperation(call.method);
    if (!op) return writeError(Fault{"METHOD_NOT_FOUND", "method \"" + call.method + "\" not found"});
    auto errorPayload = [&](const Fault& f) { return rpcError(id, f).dump(); };
    // Precedes validation, so a configured fault is returned even when the params are wrong.
    if (injectFault(*op, res, writeError, errorPayload)) return;
    // The agent's methods receive only params that match the record's schema.
    if (Fault f = validateRecord(call.params, op->record)) return writeError(f);

    if (!op->streaming) {
      Outcome out = callUnary(op->name, call.params);
      if (out.fault) return writeError(out.fault);
      res.set_content(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", out.value}}.dump(), "application/json");
      return;
    }
    Fault fault;
    // Turned into a shared pointer because the event source has to be copyable.
    std::shared_ptr<EventStream> stream = callStream(op->name, call.params, fault);
    // A stream that cannot start is answered as a plain JSON error and not as an event.
    if (fault) return writeError(fault);
    // The wrapper copies the id, since it runs after this handler and its locals are gone. Each
    // event goes out as a full JSON-RPC response with that id.
    SsePump::serve(res,
                   SsePump::fromEvents(stream,
                                       [id](const json& ev) {
                                         return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", ev}};
                                       }),
                   closeStreams(op->name), options.keepaliveSeconds);
  }

  // The same agent in protocol 0.3 form, for the card of that generation.
  void handleJsonRpc03(const Request& req, Response& res) {
    // Shares the envelope checks with the 1.0 endpoint, but skips the version check, fault
    // injection and schema validation; the method goes straight to compat03::call.
    RpcCall call = parseRpc(req);
    const json& id = call.id;
    // Differs from rpcError by leaving out the "data" member with the error details.
    auto writeError = [&](const Fault& f) {
      const ErrorKind& k = errorKind(f.reason);
      res.set_content(json{{"jsonrpc", "2.0"},
                           {"id", id},
                           {"error", {{"code", k.jsonrpcCode}, {"message", faultMessage(f)}}}}
                          .dump(),
                      "application/json");
    };
    record(req, call.method);
    if (!authorized(req, res, writeError)) return;
    if (call.fault) return writeError(call.fault);
    compat03::Reply reply = compat03::call(agent, call.method, call.params);
    if (reply.fault) return writeError(reply.fault);
    // The reply holds either a stream or a single result, and the presence of the stream decides
    // which is sent.
    if (!reply.stream) {
      res.set_content(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", reply.result}}.dump(),
                      "application/json");
      return;
    }
    // Events are converted to their 0.3 form one at a time as they are sent. Injected drops do not
    // apply here, hence the false.
    SsePump::serve(
        res,
        SsePump::fromEvents(reply.stream,
                            [id](const json& ev) {
                              return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", compat03::event(ev)}};
                            }),
        false, options.keepaliveSeconds);
  }

  // The same agent over HTTP+JSON in protocol 0.3 form: resources under /v1, protobuf-JSON records.
  // Creations answer 201 and deletions 204, as agents built on common HTTP frameworks do.
  void handleRest03(const Request& req, Response& res) {
    auto writeError = [&](const Fault& f) {
      res.status = errorKind(f.reason).httpStatus;
      res.set_content(restErrorBody(f).dump(), "application/json");
    };
    // Uses the undecoded target, so escaped slashes survive until the path has been split.
    // "/v03/rest/v1/tasks/7?historyLength=2" leaves "/v1/tasks/7".
    const std::string path = req.target.substr(0, req.target.find('?')).substr(std::string("/v03/rest").size());
    std::string method;
    json params = json::object();
    Fault fault;
    json body = json::object();
    if (!req.body.empty()) {
      std::string err;
      auto parsed = parseJson(req.body, err);
      // Kept instead of answered at once, so that the call is still logged and its credentials
      // checked first.
      if (!parsed) fault = Fault{"PARSE_ERROR", "the body is not JSON: " + err};
      if (parsed) body = *parsed;
    }
    // Routing comes before logging because the log entry names the method it finds.
    routeRest03(req.method, path, req, body, method, params, fault);
    record(req, method);
    if (!authorized(req, res, writeError)) return;
    if (fault) return writeError(fault);
    if (method.empty()) {
      res.status = 404;
      return writeError(Fault{"METHOD_NOT_FOUND", "no such resource: " + req.method + " " + path});
    }
    compat03::Reply reply = compat03::call(agent, method, params);
    if (reply.fault) return writeError(reply.fault);
    if (reply.stream) {
      // Events pass through two conversions: to the 0.3 form, then to its protobuf-JSON spelling.
      // They are sent bare, without an envelope.
      SsePump::serve(res, SsePump::fromEvents(reply.stream, [](const json& ev) {
                       return compat03::protoEvent(compat03::event(ev));
                     }),
                     false, options.keepaliveSeconds);
      return;
    }
    json out;
    // The method decides how the result is spelt, as messages, tasks and push configs each have
    // their own protobuf-JSON form.
    if (method == "message/send") {
      out = compat03::protoEvent(reply.result);
      res.status = 201;
    } else if (method == "tasks/get" || method == "tasks/cancel") {
      out = compat03::protoTask(reply.result);
    } else if (method == "tasks/pushNotificationConfig/list") {
      out = json{{"configs", json::array()}};
      for (const auto& c : reply.result) out["configs"].push_back(compat03::protoPushConfig(c));
    } else if (method == "tasks/pushNotificationConfig/delete") {
      // Returns before set_content, since a 204 answer has no body.
      res.status = 204;
      return;
    } else {
      // Only setting and getting a push config are left here; the first of them created something
      // and so answers 201.
      out = compat03::protoPushConfig(reply.result);
      if (method == "tasks/pushNotificationConfig/set") res.status = 201;
    }
    res.set_content(out.dump(), "application/json");
  }

  // Chooses the 0.3 JSON-RPC method and params for a 0.3 REST request; no method: no such resource.
  static void routeRest03(const std::string& verb, const std::string& path, const Request& req, const json& body,
                          std::string& method, json& params, Fault& fault) {
    // A malformed escape turns into an empty id and is passed on as such, not reported as a bad
    // path.
    auto decoded = [](const std::string& s) { return percentDecode(s).value_or(""); };
    if (verb == "POST" && (path == "/v1/message:send" || path == "/v1/message:stream")) {
      method = path == "/v1/message:send" ? "message/send" : "message/stream";
      // Skipped when the body did not parse, so the parse error is not overwritten.
      if (!fault) compat03::sendParamsFromProto(body, params, fault);
      return;
    }
    const std::string prefix = "/v1/tasks/";
    // Leaves the method empty, which the caller answers with 404.
    if (path.rfind(prefix, 0) != 0) return;
    std::string rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    // No further slash means that the path names a task, possibly with an action after a colon.
    if (slash == std::string::npos) {
      auto endsWith = [&](const std::string& suffix) {
        // The strict comparison demands an id in front of the suffix, so a bare ":cancel" does not
        // match.
        return rest.size() > suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0;
      };
      if (verb == "POST" && endsWith(":cancel")) {
        method = "tasks/cancel";
        // 7 is the length of ":cancel" and 10, below, that of ":subscribe"; "t1:cancel" gives the
        // id t1.
        params = json{{"id", decoded(rest.substr(0, rest.size() - 7))}};
      } else if (verb == "GET" && endsWith(":subscribe")) {
        method = "tasks/resubscribe";
        params = json{{"id", decoded(rest.substr(0, rest.size() - 10))}};
      } else if (verb == "GET") {
        // Must follow the subscribe test, as it takes any other GET with the whole segment as the
        // id.
        method = "tasks/get";
        params = json{{"id", decoded(rest)}};
        // atoi gives 0 for text that is not a number, so such a value is not refused here.
        if (req.has_param("historyLength")) params["historyLength"] = std::atoi(req.get_param_value("historyLength").c_str());
      }
      return;
    }
    const std::string taskId = decoded(rest.substr(0, slash));
    // Keeps its leading slash, to be compared with the configs path that starts with one.
    std::string tail = rest.substr(slash);
    const std::string configs = "/pushNotificationConfigs";
    if (tail == configs && verb == "POST") {
      method = "tasks/pushNotificationConfig/set";
      params = compat03::pushConfigParamsFromProto(taskId, body);
    } else if (tail == configs && verb == "GET") {
      method = "tasks/pushNotificationConfig/list";
      params = json{{"id", taskId}};
    } else if (tail.rfind(configs + "/", 0) == 0) {
      // Filled in for any verb; with a verb other than GET or DELETE the method stays empty, and
      // the caller answers 404.
      params = json{{"id", taskId}, {"pushNotificationConfigId", decoded(tail.substr(configs.size() + 1))}};
      if (verb == "GET") method = "tasks/pushNotificationConfig/get";
      if (verb == "DELETE") method = "tasks/pushNotificationConfig/delete";
    }
  }

  // ---- HTTP+JSON ----

  struct RestRoute {
    // Null for the push-config resources until handleRest has looked at the HTTP method.
    const Operation* op = nullptr;
    std::vector<std::string> methods;  // HTTP methods the resource takes
    // Values taken from the path, already decoded; handleRest merges them into the request record.
    json pathParams = json::object();
    std::vector<std::string> queryKeys;
    // Whether a request body is accepted; when false, a non-empty body is refused.
    bool body = false;
  };

  // Maps the path below /rest to an operation; an empty route means no such resource.
  static std::optional<RestRoute> route(const std::string& path, std::string& error) {
    // Collects the segments still escaped. "/tasks/7" gives tasks and 7, and a trailing slash
    // gives an empty last segment, which is refused below.
    std::vector<std::string> raw;
    size_t pos = 0;
    if (path.empty() || path[0] != '/') return std::nullopt;
    while (pos < path.size()) {
      size_t next = path.find('/', pos + 1);
      raw.push_back(path.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
      pos = next == std::string::npos ? path.size() : next;
    }
    for (const auto& s : raw)
      if (s.empty()) return std::nullopt;
    // Decodes a segment after the split, so "a%2Fb" is one id holding a slash and not two
    // segments. An empty result fails too, but only a bad escape fills in `error`, which then
    // replaces the general message in the 404 answer.
    auto decode = [&](const std::string& s, std::string& out) {
      auto d = percentDecode(s);
      if (!d) error = "bad escape in path segment " + s;
      out = d.value_or("");
      return d.has_value() && !out.empty();
    };
    RestRoute r;
    static const std::vector<std::string> roots{"message:send", "message:stream", "tasks",
                                                "extendedAgentCard"};
    size_t i = 0;
    // An unknown first segment is taken as a tenant: "/t1/tasks/7" means task 7 of tenant t1. A
    // misspelt "/task/7" therefore becomes a tenant named task and fails on what follows.
    if (!raw.empty() && std::find(roots.begin(), roots.end(), raw[0]) == roots.end()) {
      std::string tenant;
      if (!decode(raw[0], tenant)) return std::nullopt;
      r.pathParams["tenant"] = tenant;
      i = 1;
    }
    std::vector<std::string> seg(raw.begin() + static_cast<long>(i), raw.end());
    // Returns a copy of r, so path parameters have to be stored before it is called.
    auto set = [&](std::string_view name, std::vector<std::string> methods, std::vector<std::string> query,
                   bool body) {
      r.op = findOperation(name);
      r.methods = std::move(methods);
      r.queryKeys = std::move(query);
      r.body = body;
      return std::optional<RestRoute>(r);
    };
    if (seg.size() == 1 && seg[0] == "message:send") return set("SendMessage", {"POST"}, {}, true);
    if (seg.size() == 1 && seg[0] == "message:stream") return set("SendStreamingMessage", {"POST"}, {}, true);
    if (seg.size() == 1 && seg[0] == "extendedAgentCard")
      return set("GetExtendedAgentCard", {"GET"}, {}, false);
    // Also covers a path that consists of a tenant alone.
    if (seg.empty() || seg[0] != "tasks") return std::nullopt;
    if (seg.size() == 1)
      return set("ListTasks", {"GET"},
                 {"contextId", "status", "pageSize", "pageToken", "historyLength", "statusTimestampAfter",
                  "includeArtifacts"},
                 false);
    std::string id;
    if (seg.size() == 2) {
      const std::string& s = seg[1];
      // Tries the action suffixes before the segment is read as a plain task id.
      for (auto [suffix, name, methods, body] :
           {std::tuple<std::string, std::string_view, std::vector<std::string>, bool>{
                ":cancel", "CancelTask", {"POST"}, true},
            {":subscribe", "SubscribeToTask", {"POST", "GET"}, false}}) {
        // Compares the undecoded segment, so an escaped colon belongs to the id: "7%3Acancel" is a
        // task named "7:cancel".
        if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
          if (!decode(s.substr(0, s.size() - suffix.size()), id)) return std::nullopt;
          r.pathParams["id"] = id;
          return set(name, methods, {}, body);
        }
      }
      if (!decode(s, id)) return std::nullopt;
      r.pathParams["id"] = id;
      return set("GetTask", {"GET"}, {"historyLength"}, false);
    }
    // One and two segments have returned above, so the third exists here.
    if (seg[2] != "pushNotificationConfigs" || seg.size() > 4) return std::nullopt;
    if (!decode(seg[1], id)) return std::nullopt;
    // Below a task, the task goes in as "taskId", and "id" is the config's own, as the push-config
    // records expect. handleRest uses the presence of "id" to tell an item from the collection.
    r.pathParams["taskId"] = id;
    if (seg.size() == 3) {
      // One resource, two operations: the caller picks by HTTP method.
      r.methods = {"GET", "POST"};
      // Meant for listing; handleRest clears them when the method is POST.
      r.queryKeys = {"pageSize", "pageToken"};
      return r;
    }
    std::string configId;
    if (!decode(seg[3], configId)) return std::nullopt;
    r.pathParams["id"] = configId;
    r.methods = {"GET", "DELETE"};
    return r;
  }

  void handleRest(const Request& req, Response& res) {
    auto writeError = [&](const Fault& f) {
      res.status = errorKind(f.reason).httpStatus;
      res.set_content(restErrorBody(f).dump(), "application/json");
    };
    const std::string target = req.target.substr(0, req.target.find('?'));
    std::string pathError;
    // Routes on the undecoded target, as route() does its own decoding after splitting.
    std::optional<RestRoute> r = route(target.substr(std::string("/rest").size()), pathError);
    if (r && !r->op) {
      // The push-config collection and item resources choose their operation by HTTP method.
      bool item = r->pathParams.contains("id");
      if (req.method == "GET")
        r->op = findOperation(item ? "GetTaskPushNotificationConfig" : "ListTaskPushNotificationConfigs");
      if (req.method == "POST" && !item) {
        // Creation reads its record from the body, so the paging parameters of the list are
        // dropped.
        r->op = findOperation("CreateTaskPushNotificationConfig");
        r->body = true;
        r->queryKeys.clear();
      }
      if (req.method == "DELETE" && item) r->op = findOperation("DeleteTaskPushNotificationConfig");
      if (item) r->queryKeys.clear();
    }
    // A resource without a matching operation is logged with an empty name.
    record(req, r && r->op ? std::string(r->op->name) : std::string());
    if (!authorized(req, res, writeError)) return;
    if (!r) {
      writeError(Fault{"METHOD_NOT_FOUND", pathError.empty() ? "no such resource: " + target : pathError});
      res.status = 404;
      return;
    }
    // The first test finds a method the resource does not take; the second guards the dereferences
    // of op that follow.
    if (std::find(r->methods.begin(), r->methods.end(), req.method) == r->methods.end() || !r->op) {
      writeError(Fault{"METHOD_NOT_FOUND", req.method + " is not allowed on " + target});
      // Set after writeError, which has just put the 404 of METHOD_NOT_FOUND there.
      res.status = 405;
      return;
    }
    if (Fault f = versionFault(req)) return writeError(f);
    auto errorPayload = [](const Fault& f) { return restErrorBody(f).dump(); };
    if (injectFault(*r->op, res, writeError, errorPayload)) return;

    // The record is put together from body, query and path in that order, then validated as a
    // whole.
    json params = json::object();
    if (!req.body.empty()) {
      if (!r->body) return writeError(Fault{"INVALID_REQUEST", req.method + " " + target + " takes no body"});
      if (!isJsonContentType(req)) {
        writeError(Fault{"INVALID_REQUEST", "Content-Type must be application/json"});
        // Overrides the 400 that the writer sets for INVALID_REQUEST.
        res.status = 415;
        return;
      }
      std::string err;
      auto body = parseJson(req.body, err);
      if (!body) return writeError(Fault{"PARSE_ERROR", "the body is not JSON: " + err});
      if (!body->is_object()) return writeError(Fault{"INVALID_REQUEST", "the body must be a JSON object"});
      params = *body;
    }
    // Cannot overwrite body members, because routes that accept a body have no query keys.
    if (Fault f = queryParams(req, *r, params)) return writeError(f);
    for (const auto& [key, value] : r->pathParams.items()) {
      // A body may repeat a path value but not contradict it: with 7 in the path, a body id of "8"
      // is refused. A null in the body is replaced by the path's value.
      if (params.contains(key) && !params[key].is_null() && params[key] != value)
        return writeError(Fault{"INVALID_PARAMS", "\"" + key + "\" in the body does not match the path"});
      params[key] = value;
    }
    // Comes after the merge, because required fields such as the task id may be given by the path
    // alone.
    if (Fault f = validateRecord(params, r->op->record)) return writeError(f);

    if (!r->op->streaming) {
      Outcome out = callUnary(r->op->name, params);
      if (out.fault) return writeError(out.fault);
      res.set_content(out.value.dump(), "application/json");
      return;
    }
    Fault fault;
    std::shared_ptr<EventStream> stream = callStream(r->op->name, params, fault);
    if (fault) return writeError(fault);
    // Events go out as they are, without the envelope that JSON-RPC puts around them.
    SsePump::serve(res, SsePump::fromEvents(stream, [](const json& ev) { return ev; }),
                   closeStreams(r->op->name), options.keepaliveSeconds);
  }

  // Reads the query parameters a resource takes into the request record.
  static Fault queryParams(const Request& req, const RestRoute& r, json& params) {
    for (const auto& [key, value] : req.params) {
      // Unknown parameters are refused by name, just as unknown members are in a body.
      if (std::find(r.queryKeys.begin(), r.queryKeys.end(), key) == r.queryKeys.end())
        return Fault{"INVALID_PARAMS", "unknown query parameter \"" + key + "\""};
      // Query parameters are kept in a multimap, so a repeated key would otherwise let the later
      // value replace the earlier one unnoticed.
      if (req.get_param_value_count(key) > 1)
        return Fault{"INVALID_PARAMS", "query parameter \"" + key + "\" repeated"};
      if (key == "pageSize" || key == "historyLength") {
        // Nine digits at most means 999,999,999 at most, which fits a 32-bit int, and stoll cannot
        // throw on what passes.
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
          return Fault{"INVALID_PARAMS", "query parameter \"" + key + "\" must be a non-negative integer"};
        // Stored as a number, since the schema check refuses a numeric string for an integer
        // field.
        params[key] = std::stoll(value);
      } else if (key == "includeArtifacts") {
        if (value != "true" && value != "false")
          return Fault{"INVALID_PARAMS", "query parameter \"includeArtifacts\" must be true or false"};
        params[key] = value == "true";
      } else {
        // Stays a string; states and timestamps are checked later by validateRecord.
        params[key] = value;
      }
    }
    return {};
  }

  // ---- card and test hooks ----

  void handleCard(const Request& req, Response& res) {
    record(req, "");
    // A version in the query takes precedence over the configured one. The card itself needs no
    // credentials.
    std::string version = req.has_param("version") ? req.get_param_value("version") : options.cardVersion;
    if (version != "1.0" && version != "0.3") {
      res.status = 404;
      res.set_content("no card for version " + version + "\n", "text/plain");
      return;
    }
    res.set_content((version == "0.3" ? card03(cardOptions()) : card10(cardOptions())).dump(2),
                    "application/json");
  }

  void install() {
    // A stream occupies its worker thread for as long as it is open, so the pool size limits how
    // many streams and other calls run at once. The server takes ownership of the returned pool.
    http.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Headers and body go out in separate writes; without this a client reusing the connection waits
    // for its delayed acknowledgement (40 ms) before the body arrives.
    http.set_tcp_nodelay(true);
    http.Get("/.well-known/agent-card.json",
             [this](const Request& req, Response& res) { handleCard(req, res); });
    http.Post("/jsonrpc", [this](const Request& req, Response& res) { handleJsonRpc(req, res); });
    http.Post("/v03/jsonrpc", [this](const Request& req, Response& res) { handleJsonRpc03(req, res); });
    auto rest03 = [this](const Request& req, Response& res) { handleRest03(req, res); };
    // The group is optional, so the bare prefix also reaches the handler and gets its error answer
    // in the binding's own format.
    http.Get(R"(/v03/rest(/.*)?)", rest03);
    http.Post(R"(/v03/rest(/.*)?)", rest03);
    http.Delete(R"(/v03/rest(/.*)?)", rest03);
    auto rest = [this](const Request& req, Response& res) { handleRest(req, res); };
    http.Get(R"(/rest(/.*)?)", rest);
    http.Post(R"(/rest(/.*)?)", rest);
    http.Delete(R"(/rest(/.*)?)", rest);
    // No route accepts PUT or PATCH; they are registered so that handleRest answers them with its
    // own 405 or 404 body.
    http.Put(R"(/rest(/.*)?)", rest);
    http.Patch(R"(/rest(/.*)?)", rest);
    // The document exists only with an issuer, which is also the only case in which a challenge
    // refers to it.
    if (!options.oauthIssuer.empty()) {
      http.Get(kResourceMetadataPath, [this](const Request&, Response& res) { handleResourceMetadata(res); });
    }
    // Gives the whole log, oldest entry first. These test hooks are neither logged nor subject to
    // the bearer check.
    http.Get("/_testagent/requests", [this](const Request&, Response& res) {
      std::lock_guard lock(recordMu);
      // The lock is held while the list is dumped, so the answer is a consistent snapshot.
      res.set_content(json(std::vector<json>(records.begin(), records.end())).dump(2), "application/json");
    });
    http.Delete("/_testagent/requests", [this](const Request&, Response& res) {
      std::lock_guard lock(recordMu);
      records.clear();
      res.set_content("{}", "application/json");
    });
  }
};

AgentServer::AgentServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // All routes are in place before bind() can open a port.
  impl_->install();
}

AgentServer::~AgentServer() {
  // Only raises the stop flag; the shutdown itself happens in run(), which must have returned on
  // its own thread before this object is destroyed, as it works on impl_.
  stop();
  impl_->agent.shutdown();
}

// Port 0 picks a free one. Returns the port in use, or -1 if the HTTP port or a requested gRPC
// binding fails.
int AgentServer::bind(int port) {
  int bound = port == 0 ? impl_->http.bind_to_any_port("127.0.0.1")
                        : (impl_->http.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return -1;
  impl_->port = bound;
  // Set before the gRPC start and before any request is served, so handlers only ever read it.
  impl_->base = "http://127.0.0.1:" + std::to_string(bound);
  const auto& b = impl_->options.bindings;
  if (std::find(b.begin(), b.end(), "grpc") != b.end() && impl_->startGrpc() < 0) return -1;
  return bound;
}

// Meaningful only after a successful bind(), since the base is empty until then.
std::string AgentServer::cardUrl() const {
  return impl_->base + "/.well-known/agent-card.json";
}

void AgentServer::run() {
  Impl& i = *impl_;
  // Atomic because the listener thread clears it without holding stopMu.
  std::atomic<bool> listening{true};
  std::thread listener([&] {
    // Blocks until the server is stopped, or returns early if listening fails.
    i.http.listen_after_bind();
    listening = false;
    // Taking the lock before notifying closes the gap in which run() has tested its condition but
    // is not yet waiting, and would miss the wake-up.
    std::lock_guard lock(i.stopMu);
    i.stopCv.notify_all();
  });
  std::unique_lock lock(i.stopMu);
  // The condition is tested before waiting, so a stop() made before run() is honoured. It also
  // ends the wait if the listener quits by itself.
  i.stopCv.wait(lock, [&] { return i.stopRequested || !listening; });
  // Wake the calls that wait on running tasks first, so the server's threads can finish.
  lock.unlock();
  i.agent.shutdown();
  // Null unless the grpc binding was started.
  if (i.grpcFace) i.grpcFace->stop();
  lock.lock();
  // A stop asked for before the listener was fully up would be lost; repeat it until it takes.
  while (listening) {
    // Released around http.stop() because the listener thread needs this mutex to report that it
    // has ended.
    lock.unlock();
    i.http.stop();
    lock.lock();
    // Wakes as soon as the listener reports its end, and otherwise tries the stop again after 10
    // ms.
    i.stopCv.wait_for(lock, 10ms, [&] { return !listening; });
  }
  lock.unlock();
  // The thread refers to locals of this function, so it has to finish before they go out of scope.
  listener.join();
}

// Can be called from another thread and returns without waiting for run() to finish. The flag is
// never reset, so a later run() would shut down at once.
void AgentServer::stop() {
  std::lock_guard lock(impl_->stopMu);
  impl_->stopRequested = true;
  impl_->stopCv.notify_all();
}

}  // namespace kivo::testagent
