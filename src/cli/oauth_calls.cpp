/*
 * Connects the protocol library's OAuth Manager to the command line: it builds the Manager from
 * the parsed options, attaches tokens to card and agent requests, and turns OAuth failures into
 * errors with an exit code and a hint. initOAuth validates the options and must run first, because
 * it sets the builder that requireOAuth later relies on. During a call the plugin lets the Manager
 * add a token, or falls back to the user's other credentials when OAuth blocks the request before
 * it leaves. An error that reaches withSignIn may start one interactive sign-in and one repeat of
 * the command. The shared state is in GlobalConfig: the Manager, the recorded Bearer challenge,
 * the count of printed events and the once-only warning flags.
 */
#include "cli/oauth_calls.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ostream>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "cli/agent_client.hpp"
#include "cli/root.hpp"
#include "clierr/clierr.hpp"
#include "credhelper/credhelper.hpp"
#include "oauthstore/clients.hpp"
#include "oauthstore/store.hpp"
#include "protocol/cardfetch/cardfetch.hpp"
#include "protocol/model/errors.hpp"
#include "protocol/oauth/plugin.hpp"
#include "protocol/oauth/token.hpp"

namespace kivo::cli {

namespace client = protocol::client;
namespace http = protocol::http;
namespace model = protocol::model;
namespace oauth = protocol::oauth;

namespace {

// With "auto" a missing grant may lead to an interactive sign-in; with "cached" withSignIn reports
// the missing grant instead of asking the user. "off" still leaves gc.buildOAuth set, so that
// requireOAuth can build a Manager on demand.
constexpr std::string_view kModeOff = "off";
constexpr std::string_view kModeAuto = "auto";
constexpr std::string_view kModeCached = "cached";

Error credentialsMissing(std::string message, std::string hint, const Error& cause) {
  return clierr::make(std::string(clierr::kCredentialsMissing), std::move(message), std::move(hint),
                      clierr::kExitAuth, cause);
}

Error authFailed(std::string message, const Error& cause) {
  return clierr::make(std::string(clierr::kAuthFailed), std::move(message), "", clierr::kExitAuth, cause);
}

Error usageWithCause(std::string message, const Error& cause) {
  return clierr::make(std::string(clierr::kUsage), std::move(message), std::string(clierr::kSkillHint),
                      clierr::kExitUsage, cause);
}

// ---- the Manager --------------------------------------------------------------------------------------

// Sends through gc.httpTransport as it is at the time of each request, so that the Manager built in the
// pre-run follows the --ca-cert roots installed later by initTLS.
class InvocationTransport final : public http::Transport {
 public:
  explicit InvocationTransport(GlobalConfig& gc) : gc_(gc) {}
  Result<http::Response> roundTrip(const Context& ctx, const http::Request& req) override {
    // Chosen per request and held in a local pointer, so this request keeps its transport even if
    // gc.httpTransport is replaced while it runs.
    http::TransportPtr base = gc_.httpTransport ? gc_.httpTransport : http::defaultTransport();
    return base->roundTrip(ctx, req);
  }

 private:
  GlobalConfig& gc_;
};

Result<std::shared_ptr<oauth::Store>> newOAuthStore(GlobalConfig& gc, const Deps& d) {
  std::string dir = d.oauthDir;
  if (dir.empty()) {
    auto found = oauthstore::defaultDir();
    if (!found.ok()) return found.error();
    dir = found.take();
  }
  // Anything but "keychain" gets the file store, including an empty value, which initOAuth
  // accepts. In keychain mode a FileStore under its own index name is still created in the same
  // directory and handed to the KeyringStore.
  if (gc.oauthStore == "keychain") {
    auto keyring = d.keyring ? d.keyring : oauthstore::systemKeyring();
    oauthstore::FileStore index(dir, std::string(oauthstore::kKeychainIndexName));
    return std::shared_ptr<oauth::Store>(std::make_shared<oauthstore::KeyringStore>(std::move(index), keyring));
  }
  return std::shared_ptr<oauth::Store>(std::make_shared<oauthstore::FileStore>(dir));
}

Error buildManager(GlobalConfig& gc, const Deps& d) {
  // Makes repeated calls harmless: the first Manager stays. gc.oauth is assigned last, so a
  // failure to open the store leaves it null and a later requireOAuth tries again.
  if (gc.oauth) return {};
  auto store = newOAuthStore(gc, d);
  if (!store.ok()) return store.error();
  auto manager = std::make_shared<oauth::Manager>();
  manager->clients = gc.oauthClients.registrations();
  manager->defaultClientId = gc.oauthDefaultClientId;
  manager->store = *store;
  // Null when the store does not also implement oauth::Locker.
  manager->locker = std::dynamic_pointer_cast<oauth::Locker>(*store);
  manager->httpClient = http::Client(baseTransport(gc));
  gc.oauth = std::move(manager);
  return {};
}

// ---- card helpers ----------------------------------------------------------------------------------

// The token endpoint of an inline OAuth flow of the resolved card (a scheme without metadata URL) on
// the origin of `issuer`, or "".
std::string inlineTokenUrl(const GlobalConfig& gc, std::string_view issuer) {
  if (!gc.resolvedCard) return {};
  for (const auto& [name, scheme] : gc.resolvedCard->securitySchemes) {
    const auto* o = std::get_if<model::OAuth2SecurityScheme>(&scheme);
    // A scheme with a metadata URL is not an inline flow, so it is skipped along with the schemes
    // that are not OAuth2.
    if (!o || !o->oauth2MetadataUrl.empty()) continue;
    std::string token = std::visit(
        [](const auto& flow) -> std::string {
          // Decided at compile time for each flow type: a flow without a tokenUrl member yields
          // "", which the check below skips.
          if constexpr (requires { flow.tokenUrl; }) {
            return flow.tokenUrl;
          } else {
            return {};
          }
        },
        o->flows);
    if (token.empty()) continue;
    const std::string normal = oauth::normalizeResource(token);
    // Origins are compared, not whole URLs, because a token endpoint normally has a different path
    // from its issuer: an issuer ending in /tenant matches a token endpoint ending in /oauth/token
    // on the same host.
    if (oauth::urlOrigin(normal) == oauth::urlOrigin(issuer)) return normal;
  }
  return {};
}

// The source of --insecure when it came from a discovered configuration file, else nothing.
std::optional<std::string> insecureFromDiscoveredFile(const GlobalConfig& gc) {
  // A file named with --config was picked by the user, so it does not count as discovered.
  if (!gc.insecureGRPC || !gc.configPath.empty()) return std::nullopt;
  for (const auto& b : gc.bindings) {
    if (b.name != "insecure" || b.source != "local-file") continue;
    return b.path.empty() ? std::string("a discovered .env") : b.path;
  }
  return std::nullopt;
}

// Other credentials the user gave for the agent at `baseUrl`.
bool otherCredentials(const GlobalConfig& gc, const std::string& baseUrl) {
  auto params = gc.svcParams.params();
  // A Unix socket counts as a credential here too, even though nothing is sent for it in a header.
  if ((params && !params->empty()) || !gc.unixSocket.empty()) return true;
  if (!gc.credentials) return false;
  std::string target = baseUrl.find("://") == std::string::npos ? "https://" + baseUrl : baseUrl;
  return credhelper::select(gc.credentials->helpers(), target).has_value();
}

bool blocksCall(const Error& err) {
  // The failures for which cliOAuthCall may fall back to other credentials. A ResponseError is not
  // among them, although oauthError does classify it.
  return as<oauth::SignInRequiredError>(err) || as<oauth::NoClientError>(err) ||
         as<oauth::AmbiguousClientError>(err) || as<oauth::FailureError>(err);
}

// The agent's answer to a call sent without OAuth still asks for a Bearer token (or names no scheme).
bool stillAsksForBearer(const Error& agentError) {
  if (!is(agentError, model::kUnauthenticated)) return false;
  const auto* pe = as<model::ProtocolError>(agentError);
  // Without a ProtocolError there are no response parameters to read, so the answer counts as
  // naming no scheme. With parameters, a lone Basic challenge gives false and a missing
  // www-authenticate gives true.
  if (!pe) return true;
  const auto& values = pe->serviceParams.get("www-authenticate");
  return values.empty() || hasBearerChallenge(values);
}

// ---- the command line's OAuth plugin ------------------------------------------------------------------

Stream<client::Payload> cliOAuthCall(GlobalConfig* gc, client::PluginPtr managerPlugin, client::CallHandler next,
                                     Context ctx, client::Request req) {
  // This coroutine runs after the handler that created it has returned, so it takes its arguments
  // by value and gc as a pointer. In the branch below the Manager's plugin is bypassed completely
  // and the request goes on with its original context.
  if (req.protocolBinding == "GRPC") {
    if (auto source = insecureFromDiscoveredFile(*gc)) {
      // The flag lives in GlobalConfig, so several calls in one invocation give one warning, while
      // the token is withheld on each of them.
      std::call_once(gc->insecureOAuthWarning, [&] {
        gc->errStream() << "warning: not sending OAuth tokens over plaintext gRPC: --insecure comes from " << *source
                        << "; pass --insecure on the command line to allow it\n";
        gc->errStream().flush();
      });
      Stream<client::Payload> plain = next(ctx, std::move(req));
      while (auto item = plain.next()) co_yield std::move(*item);
      co_return;
    }
  }
  // Without --verbose the OAuth engine's records are dropped (its failures reach the user as errors);
  // the rest of the call logs as before.
  const log::Logger callLogger = log::from(ctx);
  const Context engineCtx = gc->verbose ? ctx : log::withLogger(ctx, log::Logger());
  // Shared between this coroutine and the copies of the handler below. It turns true as soon as
  // the Manager's plugin hands the request on, which separates a failure before sending from one
  // that came after.
  auto passedOn = std::make_shared<bool>(false);
  client::CallHandler marking = [next, passedOn, callLogger](Context c, client::Request r) {
    *passedOn = true;
    return next(log::withLogger(c, callLogger), std::move(r));
  };
  // req is passed without a move because the fallback below may need it again.
  Stream<client::Payload> results = managerPlugin->wrapCall(marking)(engineCtx, req);
  auto first = results.next();
  if (!first) co_return;
  // The fallback needs all of these: the very first item is an error, the request was never handed
  // on, OAuth itself blocked it, and the user gave something else to authenticate with. Checking
  // passedOn keeps a message that may have reached the agent from being sent twice.
  if (!first->ok() && !*passedOn && blocksCall(first->error()) && otherCredentials(*gc, req.baseUrl)) {
    // Copied, since `first` is overwritten by the result of the second attempt.
    const Error blocked = first->error();
    results.reset();
    gc->logf("sending the request to {} without OAuth: other credentials are configured ({})", req.baseUrl, blocked);
    results = next(ctx, req);
    first = results.next();
    if (!first) co_return;
    const auto* blockedSignIn = as<oauth::SignInRequiredError>(blocked);
    // The other credentials did not satisfy the agent either. The original requirement is yielded
    // again, with the agent's answer as its cause, so that withSignIn finds it and can offer a
    // sign-in; the bare answer would have lost the requirement. If OAuth was blocked by a client
    // registration problem instead, the agent's answer passes through unchanged.
    if (!first->ok() && blockedSignIn && stillAsksForBearer(first->error())) {
      co_yield makeError<oauth::SignInRequiredError>(blockedSignIn->requirement, blockedSignIn->reason, first->error());
      co_return;
    }
  }
  co_yield std::move(*first);
  while (auto item = results.next()) co_yield std::move(*item);
}

class CliOAuthPlugin final : public client::Plugin {
 public:
  // The call plugin takes gc.oauth at construction, so the Manager must have been built by then;
  // one built later is not picked up.
  explicit CliOAuthPlugin(GlobalConfig& gc) : gc_(gc), managerPlugin_(oauth::newCallPlugin(gc.oauth)) {}
  std::string name() const override { return std::string(kOAuthPluginName); }
  client::CallHandler wrapCall(client::CallHandler next) override {
    // Captures the pointer to gc and a shared plugin rather than `this`, so the handler does not
    // depend on the lifetime of this object. gc itself must outlive it.
    return [gc = &gc_, inner = managerPlugin_, next = std::move(next)](Context ctx, client::Request req) {
      return cliOAuthCall(gc, inner, next, std::move(ctx), std::move(req));
    };
  }

 private:
  GlobalConfig& gc_;
  client::PluginPtr managerPlugin_;
};

class InsecureTokenWarning final : public client::PassthroughInterceptor {
 public:
  explicit InsecureTokenWarning(GlobalConfig& gc) : gc_(gc) {}
  client::BeforeOutcome before(const Context& ctx, client::Request& req) override {
    // Looks at the outgoing parameters whatever their source, and leaves the request unchanged.
    if (req.serviceParams.has("authorization")) warnInsecure(gc_);
    return {ctx, std::nullopt, {}};
  }

 private:
  GlobalConfig& gc_;
};

// ---- the interactive sign-in -----------------------------------------------------------------------

void showAuthorizationUrl(GlobalConfig& gc, const Deps& d, const std::string& url) {
  gc.errStream() << "To authorize, open:\n" << url << "\n";
  // Flushed before the browser starts and the sign-in begins to wait, so that the user can already
  // see the URL.
  gc.errStream().flush();
  if (d.openUrl) d.openUrl(url);
}

void showDeviceCode(GlobalConfig& gc, const Deps& d, const oauth::DeviceCode& code) {
  gc.errStream() << "To authorize, open: " << code.verificationUri << "\nEnter code: " << code.userCode << "\n";
  gc.errStream().flush();
  // The printed text shows the plain URI and the code to type; the browser gets the complete URI
  // when the server supplied one.
  if (d.openUrl) d.openUrl(code.verificationUriComplete.empty() ? code.verificationUri : code.verificationUriComplete);
}

bool signInInteractive(const GlobalConfig& gc, const Deps& d) {
  if (d.signInInteractive) return d.signInInteractive();
  // A redirected errOut counts as non-interactive even when the process has a terminal, because
  // the prompts would go to that stream.
  return gc.errOut == nullptr && ::isatty(STDERR_FILENO);
}

}  // namespace

// ---- set-up ------------------------------------------------------------------------------------------

std::function<void(const std::string&)> browserOpener() {
  // Returns an empty function when there is no command to run, which callers must test for before
  // calling.
  const char* browser = std::getenv("BROWSER");
  if (!browser || !*browser) return {};
  // $BROWSER may list alternatives separated by colons; the first is used and split at white space
  // without shell quoting. "firefox --new-tab %s:lynx" gives the arguments firefox, --new-tab and
  // %s.
  std::vector<std::string> command = fields(split(browser, ":").front());
  if (command.empty()) return {};
  return [command](const std::string& url) {
    // Only an http(s) URL is handed over: whatever the server named, the browser gets no option.
    auto parsed = parseUrl(url);
    if (!parsed.ok() || (parsed->scheme != "https" && parsed->scheme != "http")) return;
    process::Options opts;
    bool placed = false;
    for (const auto& arg : command) {
      // Stays true once an argument held %s. If none did, the URL is appended as the last
      // argument: "firefox" runs as "firefox <url>".
      placed = placed || contains(arg, "%s");
      opts.argv.push_back(replaceAll(arg, "%s", url));
    }
    if (!placed) opts.argv.push_back(url);
    (void)process::startDetached(opts);
  };
}

http::TransportPtr baseTransport(GlobalConfig& gc) {
  return std::make_shared<InvocationTransport>(gc);
}

bool oauthOn(const GlobalConfig& gc) {
  // Both tests are needed: requireOAuth can build a Manager while the mode is off, and calls must
  // still go out without tokens then.
  return gc.oauth && gc.oauthMode != kModeOff;
}

Error initOAuth(GlobalConfig& gc, const Deps& d) {
  if (gc.oauthMode != kModeOff && gc.oauthMode != kModeAuto && gc.oauthMode != kModeCached) {
    return clierr::usage(fmt::format("invalid --oauth {} (want auto, cached or off)", quote(gc.oauthMode)));
  }
  if (!gc.oauthStore.empty() && gc.oauthStore != "file" && gc.oauthStore != "keychain") {
    return clierr::usage(fmt::format("invalid --oauth-store {} (want file or keychain)", quote(gc.oauthStore)));
  }
  // Holds references to gc and d, so the Deps passed here must live as long as buildOAuth may be
  // called. It is set before the mode check because commands that need OAuth regardless of --oauth
  // go through requireOAuth.
  gc.buildOAuth = [&gc, &d] { return buildManager(gc, d); };
  if (gc.oauthMode == kModeOff) return {};
  return gc.buildOAuth();
}

Error requireOAuth(GlobalConfig& gc) {
  if (gc.oauth) return {};
  if (!gc.buildOAuth) return Error::msg("OAuth is not set up");
  return gc.buildOAuth();
}

// ---- classification and hints -------------------------------------------------------------------------

std::string loginRef(const GlobalConfig& gc, std::string_view fallback) {
  // The result is pasted into `kivo auth login` hints. A card reference wins over --endpoint; an
  // endpoint with one transport gives "-e <url> --transport GRPC".
  if (gc.agentCard.isSet()) return gc.agentCard.raw;
  if (!gc.url.empty()) {
    std::string out = "-e " + gc.url;
    for (const auto& t : gc.transports) out += " --transport " + t;
    return out;
  }
  return std::string(fallback);
}

Error oauthError(const GlobalConfig& gc, const Error& err) {
  if (!err) return {};
  if (const auto* none = as<oauth::NoClientError>(err)) {
    // With a single issuer, the card may declare the token endpoint inline. The message then names
    // that endpoint and shows the entry to add; otherwise the store's general message is used, or
    // the error's own text if it has none.
    if (none->issuers.size() == 1) {
      const std::string token = inlineTokenUrl(gc, none->issuers.front());
      if (!token.empty()) {
        return usageWithCause(
            fmt::format("no client in oauth-clients matches the authorization server whose token endpoint is {}, "
                        "which the agent card declares; add {{\"authority\":\"<the issuer of that server>\","
                        "\"client_id\":\"<client id or CIMD URL>\"}} to oauth-clients",
                        token),
            err);
      }
    }
    return usageWithCause(oauthstore::noClientMessage(err).value_or(none->message()), err);
  }
  if (const auto* several = as<oauth::AmbiguousClientError>(err)) {
    return usageWithCause(fmt::format("oauth-clients has several entries for the authorization server {} (client "
                                      "IDs {}); keep one",
                                      several->issuer, joinStrings(several->clientIds, ", ")),
                          err);
  }
  // These messages can carry URLs or server text, so the redacted form is shown while the original
  // error stays attached as the cause.
  if (as<oauth::SignInRequiredError>(err) || as<oauth::FailureError>(err) || as<oauth::ResponseError>(err)) {
    return authFailed(clierr::redactedMessage(err), err);
  }
  return err;
}

Error oauthOffHint(const GlobalConfig& gc, const Error& err) {
  // The flag describes the most recent HTTP response, so an error is left alone if the last answer
  // was not a Bearer challenge.
  if (!err || !gc.bearerChallenged.load()) return err;
  if (const auto* status = as<protocol::cardfetch::StatusNotOkError>(err)) {
    if (status->statusCode != 401) return err;
  }
  auto classified = clierr::classify(err);
  if (!classified) return err;
  // A hint that is already there is kept, except on an invalid card, where the pending Bearer
  // challenge makes the login hint replace it.
  if (!classified->hint.empty() && classified->code != clierr::kCardInvalid) return err;
  classified->hint = fmt::format(
      "the agent asks for an OAuth token: run `kivo auth login {}`, then retry with --oauth auto (or set oauth: auto "
      "in ~/.config/kivo-cli/config.yaml)",
      loginRef(gc, "<agent>"));
  return classified->toError();
}

// ---- the sign-in policy ------------------------------------------------------------------------------

Result<std::optional<oauth::SignInRequiredError>> signInRequired(const Context& ctx, GlobalConfig& gc,
                                                                 const Error& err) {
  using Found = std::optional<oauth::SignInRequiredError>;
  // A requirement found by the engine is used as it is, without network traffic.
  if (const auto* required = as<oauth::SignInRequiredError>(err)) return Found(*required);
  const auto* status = as<protocol::cardfetch::StatusNotOkError>(err);
  // Otherwise only a 401 on the card fetch can lead to a sign-in, and not when the user's own
  // Authorization was the one refused. The code below needs a Manager and an http(s) card URL to
  // look up.
  if (!status || status->statusCode != 401 || gc.cardAuthorized || !gc.oauth) return Found();
  if (!startsWith(gc.cardUrl, "http://") && !startsWith(gc.cardUrl, "https://")) return Found();
  // May make requests, so the caller passes a context with a deadline. Finding no requirement is
  // not an error: the result is empty and the caller reports the original failure.
  auto found = gc.oauth->discover(ctx, gc.cardUrl, nullptr);
  if (!found.ok()) return found.error();
  if (!*found) return Found();
  return Found(oauth::SignInRequiredError(**found, "", err));
}

// Needs gc.oauth to be set. The grant is returned after the user has been told it was saved.
Result<oauth::Grant> signIn(const Context& ctx, GlobalConfig& gc, const Deps& d, const oauth::Requirement& requirement,
                            bool device, const std::vector<std::string>& scopes) {
  // Not cut short by the command's deadline: only by Ctrl-C and the sign-in time limit.
  const Context detached = log::withLogger(Context::background(), log::from(ctx));
  auto [interruptible, stopWatching] = notifyInterrupt(detached);
  // Zero or a negative limit falls back to 300 seconds rather than expiring at once.
  const Duration limit = d.signInTimeout.count() > 0 ? d.signInTimeout : std::chrono::seconds(300);
  auto [limited, cancel] = withTimeout(interruptible, limit);
  oauth::SignInOptions options;
  options.scopes = scopes;
  options.redirectPath = std::string(kRedirectPath);
  options.showCode = [&gc, &d](const oauth::DeviceCode& code) { showDeviceCode(gc, d, code); };
  // Without showUrl the options offer just the device code, which is how `device` takes effect.
  if (!device) options.showUrl = [&gc, &d](const std::string& url) { showAuthorizationUrl(gc, d, url); };
  auto grant = gc.oauth->signIn(limited, requirement, options);
  // Both states must be read before cancel() and stopWatching(), which cancel these contexts
  // themselves and would make every sign-in look interrupted. An interrupt also cancels the
  // limited context, so it is tested first and excluded from the timeout.
  const bool interrupted = static_cast<bool>(interruptible.err());
  const bool timedOut = !interrupted && static_cast<bool>(limited.err());
  cancel();
  stopWatching();
  if (!grant.ok()) {
    if (interrupted) return authFailed(fmt::format("authorization of {} was interrupted", requirement.resource), grant.error());
    if (timedOut) {
      return authFailed(fmt::format("authorization of {} timed out after {}", requirement.resource, formatDuration(limit)),
                        grant.error());
    }
    return oauthError(gc, errorfWith(grant.error(), "authorizing {} at {}: {}", requirement.resource,
                                     requirement.endpoints.issuer, grant.error()));
  }
  gc.errStream() << "Authorized. Grant saved for " << grant->resource << ".\n";
  gc.errStream().flush();
  return grant;
}

Error withSignIn(const Context& ctx, GlobalConfig& gc, const Deps& d, const std::function<Error()>& run) {
  // With OAuth off the command runs once, and a failure gains at most a hint.
  if (!oauthOn(gc)) return oauthOffHint(gc, run());
  // Compared after the run to tell whether this run already printed events; the counter is not
  // reset in between.
  const int printedBefore = gc.printedEvents.load();
  Error err = run();
  if (!err) return {};
  // Looking for a requirement may probe the card's URL: within --timeout.
  auto [lookupCtx, lookupDone] = withTimeout(ctx, gc.timeout);
  auto required = signInRequired(lookupCtx, gc, err);
  lookupDone();
  if (!required.ok()) return oauthError(gc, required.error());
  if (!*required || !(*required)->requirement) return oauthError(gc, err);
  const oauth::SignInRequiredError& needed = **required;
  const std::string& resource = needed.requirement->resource;
  // Once events are out, repeating the command would send the request again and mix a second
  // output with the first, so the user is directed to resume the task instead.
  if (gc.printedEvents.load() != printedBefore) {
    return credentialsMissing(
        fmt::format("authorization for {} ended during the stream", resource),
        fmt::format("run `kivo auth login {}`, then follow the task with `kivo task subscribe <task-id>`",
                    loginRef(gc, resource)),
        err);
  }
  const bool cached = gc.oauthMode == kModeCached;
  if (cached || !signInInteractive(gc, d)) {
    return credentialsMissing(
        fmt::format("{}, and {}", needed.message(),
                    cached ? "no usable stored grant was found (--oauth cached)" : "signing in needs a terminal"),
        fmt::format("run `kivo auth login {}` (add --device on a machine without a browser)", loginRef(gc, resource)),
        err);
  }
  // The sign-in gets ctx, not the lookup context, whose --timeout is far too short for a person;
  // signIn applies its own limit.
  auto grant = signIn(ctx, gc, d, *needed.requirement, false, {});
  if (!grant.ok()) return grant.error();
  // The second and last run. If it still needs authorization the user gets an error, not another
  // prompt, so a server that keeps refusing cannot cause a loop. If the lookup itself fails, the
  // error of the run is reported, not that of the lookup.
  Error again = run();
  if (!again) return {};
  auto [againCtx, againDone] = withTimeout(ctx, gc.timeout);
  auto still = signInRequired(againCtx, gc, again);
  againDone();
  if (still.ok() && *still) {
    return authFailed(fmt::format("still not authorized after signing in: {}", clierr::redactedMessage(again)), again);
  }
  return oauthError(gc, again);
}

void wrapSignIn(Command& root, GlobalConfig& gc, std::shared_ptr<const Deps> d) {
  root.walk([&gc, d](Command& c) {
    auto mark = c.annotations.find(kAgentCallAnnotation);
    // Commands without the annotation keep their run function. Call this once, after the tree is
    // complete: commands added later are not wrapped, and a second pass would wrap the marked ones
    // twice.
    if (mark == c.annotations.end() || mark->second != "true" || !c.run) return;
    RunFunc inner = std::move(c.run);
    // Owns a share of the Deps, which signIn reads when the command runs, and refers to gc, which
    // must outlive the tree.
    c.run = [&gc, d, inner](Command& cmd, const Args& args) -> Error {
      return withSignIn(cmd.context(), gc, *d, [&] { return inner(cmd, args); });
    };
  });
}

// ---- the pieces of every call ------------------------------------------------------------------------

std::optional<std::string> cardToken(const Context& ctx, GlobalConfig& gc, const std::string& url) {
  if (!oauthOn(gc) || gc.cardAuthorized) return std::nullopt;
  auto token = gc.oauth->token(ctx, url);
  if (token.ok()) return token.take();
  // Having no grant is the ordinary case and is not logged. Other token failures appear in the
  // verbose log alone, and the card is then requested without a token.
  if (!is(token.error(), oauth::errGrantNotFound())) {
    gc.logf("not using a stored OAuth grant for {}: {}", clierr::redactUrl(url), token.error());
  }
  return std::nullopt;
}

client::PluginPtr oauthPlugin(GlobalConfig& gc) {
  return std::make_shared<CliOAuthPlugin>(gc);
}

client::CallInterceptorPtr insecureTokenWarning(GlobalConfig& gc) {
  return std::make_shared<InsecureTokenWarning>(gc);
}

bool hasBearerChallenge(const std::vector<std::string>& values) {
  // Each value may hold several challenges, so it is cut at the commas outside quoted strings.
  // `Basic realm="a, Bearer b", Bearer realm="x"` gives two pieces; the second starts with Bearer,
  // so the result is true. The quoted "Bearer b" alone would not match.
  for (const auto& value : values) {
    std::vector<std::string> pieces;
    std::string piece;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      // Inside quotes a backslash takes the next character with it, so an escaped quote does not
      // end the string and expose a comma that belongs to it.
      if (quoted && c == '\\' && i + 1 < value.size()) {
        piece += c;
        piece += value[++i];
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) {
        pieces.push_back(std::move(piece));
        piece.clear();
        continue;
      }
      piece += c;
    }
    pieces.push_back(std::move(piece));
    for (const auto& p : pieces) {
      const std::string_view trimmed = trim(p);
      // Compares the first word, ignoring case. A bare "Bearer" has no space, so the whole piece
      // is compared; a parameter piece such as `scope="x"` does not match.
      if (equalFold(trimmed.substr(0, trimmed.find(' ')), "bearer")) return true;
    }
  }
  return false;
}

http::TransportPtr challengeRecorder(GlobalConfig& gc, http::TransportPtr inner) {
  return http::decorate(std::move(inner), [&gc](const Context& ctx, const http::Request& req, http::Transport& next) {
    Result<http::Response> resp = next.roundTrip(ctx, req);
    const bool challenged = resp.ok() && resp->statusCode == 401 && !req.headers.has("Authorization") &&
                            hasBearerChallenge(resp->headers.values("WWW-Authenticate"));
    // Written after each round trip, so a later success, a transport failure or a 401 to a request
    // that carried Authorization clears an earlier challenge. oauthOffHint reads it once the
    // command has failed.
    gc.bearerChallenged.store(challenged);
    return resp;
  });
}

}  // namespace kivo::cli
