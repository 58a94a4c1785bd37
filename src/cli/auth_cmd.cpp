// `kivo auth`: the credentials kivo sends to agents: stored OAuth grants (list, get, login, logout) and
// the headers of credential helpers (get). Every subcommand works whatever --oauth says.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "cli/agent_client.hpp"
#include "cli/agents.hpp"
#include "cli/commands.hpp"
#include "cli/oauth_calls.hpp"
#include "clierr/clierr.hpp"
#include "protocol/oauth/grant.hpp"
#include "protocol/oauth/token.hpp"

namespace kivo::cli {

namespace {

namespace client = protocol::client;
namespace model = protocol::model;
namespace oauth = protocol::oauth;
using nlohmann::ordered_json;

constexpr const char* kAuthLong =
    "Manage the credentials kivo sends to agents: OAuth grants stored by kivo auth login (or by a sign-in\n"
    "when an agent requires one), and the headers of credential helpers. These commands work whatever\n"
    "--oauth is set to.";

constexpr const char* kAuthListLong = "List the stored OAuth grants. No requests are made.";

// The last paragraph restates the selection rules of grantsForAgent, and kAuthLogoutLong leans on
// it, so a change to those rules has to be carried into both texts.
constexpr const char* kAuthGetLong =
    "Print the credentials kivo would send to the agent at <agent-url>: the headers of its credential\n"
    "helper and its stored OAuth grants. Header values and access tokens are redacted unless --reveal is\n"
    "given.\n\n"
    "A credential helper follows the Bazel credential helper protocol. --credential-helper takes\n"
    "[scope=]path, where scope is a host, or \"*.\" and a domain for the domain and its subdomains;\n"
    "configuration files list {scope, command} entries under credential-helper. The most specific helper\n"
    "for the agent's host runs.\n\n"
    "OAuth grants come from kivo auth login, or from a sign-in when an agent requires one. The agent's\n"
    "grants are the one for exactly the URL given, those for the interface URLs in its card and, when the\n"
    "URL has a path, those below it; when the card can't be read, only the one for exactly the URL. Other\n"
    "grants that may apply, such as one for the whole host that other agents may share, are listed apart.";
constexpr const char* kAuthGetExamples =
    "  kivo auth get https://agent.example.com\n"
    "  kivo auth get https://agent.example.com --reveal";

constexpr const char* kAuthLoginLong =
    "Sign in to an agent and store the OAuth grant, without sending a message.\n\n"
    "kivo finds where to sign in from the agent's card (an oauth2 or openIdConnect security scheme) or\n"
    "from a 401 answer with a Bearer challenge and the agent's protected resource metadata. It prints a URL\n"
    "to open and waits for the browser to be redirected to 127.0.0.1 (the program named by $BROWSER, when\n"
    "set, is started with the URL); with --device it prints a URL and a code to enter on any device. The\n"
    "grant is stored in ~/.config/kivo-cli/oauth/grants.json (or, with --oauth-store keychain, its tokens\n"
    "in the OS keychain) and refreshed when it expires.\n\n"
    "Agent calls use stored grants by --oauth mode: off (the default) sends none; auto sends them and\n"
    "signs in when an agent requires it and standard error is a terminal; cached sends them and never\n"
    "signs in. Put \"oauth: auto\" in ~/.config/kivo-cli/config.yaml to make it the default. No OAuth runs\n"
    "when --auth, --svc-param or a credential helper supplies the Authorization header; other credentials\n"
    "are sent first, so that OAuth signs in only when the agent answers 401.\n\n"
    "OAuth clients are configured with --oauth-clients, on the command line or in KIVOCLI_OAUTH_CLIENTS as\n"
    "a JSON object with \"authority\", \"client_id\" and \"scopes\", or in configuration files as a list of\n"
    "such objects; \"omit_resource\": true leaves out the RFC 8707 resource parameter for servers that\n"
    "reject it. When no entry matches a server that supports Client ID Metadata Documents, the default\n"
    "client ID (--oauth-default-client-id) is used.";
constexpr const char* kAuthLoginExamples =
    "  kivo auth login https://agent.example.com\n"
    "  kivo auth login https://agent.example.com --device\n"
    "  kivo auth login https://agent.example.com --scope tasks.read --scope tasks.write\n"
    "  kivo auth login -e https://agent.example.com/a2a --transport jsonrpc";

constexpr const char* kAuthLogoutLong =
    "Revoke and delete the stored OAuth grants of an agent, or all of them with --all.\n\n"
    "The agent's grants are chosen as kivo auth get chooses them; when its card can't be read, only the\n"
    "grant for exactly the URL is removed. Other grants that may apply to it, such as one for the whole\n"
    "host, are kept, with a note naming each and the command that removes it. A grant is deleted locally\n"
    "even when its server can't revoke it.";
constexpr const char* kAuthLogoutExamples =
    "  kivo auth logout https://agent.example.com\n"
    "  kivo auth logout --all";

// The id the login probe asks for. The task need not exist: probeAgent wants the agent's reaction
// to an authenticated kind of call, and an ordinary error is as useful as an answer.
constexpr const char* kLoginProbeTaskId = "kivo-auth-login";

// Each constructor that takes flags makes its own instance and binds only the fields of its
// command, so the others keep the defaults given here.
struct AuthFlags {
  bool reveal = false;                // get
  bool device = false;                // login
  std::vector<std::string> scopes;    // login
  bool all = false;                   // logout
};

// ---- views -------------------------------------------------------------------------------------------

std::string expiryText(const oauth::Grant& g) {
  // The cast drops fractions of a second, so an expiry at 12:00:05.9 prints as 12:00:05. A grant
  // without an expiry gives an empty text, which callers replace or leave out.
  return g.expiresAt ? formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(*g.expiresAt)) : "";
}

// Optional keys are left out rather than written empty, and the access token appears only on
// request. The refresh token is never written; only the fact that the grant can be refreshed is.
ordered_json grantView(const oauth::Grant& g, bool withToken) {
  ordered_json j;
  j["resource"] = g.resource;
  j["issuer"] = g.issuer;
  j["clientId"] = g.clientId;
  if (!g.clientSource.empty()) j["clientSource"] = g.clientSource;
  if (!g.scopes.empty()) j["scopes"] = g.scopes;
  if (g.expiresAt) j["expiresAt"] = expiryText(g);
  // Either sign is enough, because a grant listed from the index may come without its tokens and
  // then has only the flag to show for it.
  j["refreshable"] = g.refreshable || !g.refreshToken.empty();
  if (withToken) j["accessToken"] = g.accessToken;
  return j;
}

// Starting from an explicit array makes an empty list print as [] and not as null.
ordered_json grantViews(const std::vector<oauth::Grant>& grants, bool withToken) {
  ordered_json list = ordered_json::array();
  for (const auto& g : grants) list.push_back(grantView(g, withToken));
  return list;
}

// Resource, issuer, client and scopes are escaped because they hold text from outside kivo, and
// control characters in them could disturb the terminal. The expiry is formatted here and needs no
// escaping.
Error printGrantTable(GlobalConfig& gc, const std::vector<oauth::Grant>& grants) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& g : grants) {
    // A missing expiry still fills its column, so a refreshable grant without one reads "unknown
    // (refreshable)".
    std::string expires = g.expiresAt ? expiryText(g) : "unknown";
    if (g.refreshable || !g.refreshToken.empty()) expires += " (refreshable)";
    rows.push_back({escapeControls(g.resource), escapeControls(g.issuer), escapeControls(g.clientId),
                    g.scopes.empty() ? "-" : escapeControls(joinStrings(g.scopes, " ")), expires});
  }
  return gc.printer.printTable({"RESOURCE", "ISSUER", "CLIENT", "SCOPES", "EXPIRES"}, rows);
}

// The grants with their tokens read again from the store (a keychain keeps them apart from the index).
Result<std::vector<oauth::Grant>> withTokens(const Context& ctx, GlobalConfig& gc, const std::vector<oauth::Grant>& grants) {
  std::vector<oauth::Grant> out;
  for (const auto& g : grants) {
    auto full = gc.oauth->store->get(ctx, g.id());
    // The first grant that can't be read fails the whole call, so a caller never gets a list with
    // some tokens filled in and others missing.
    if (!full.ok()) return errorfWith(full.error(), "reading the grant for {}: {}", g.resource, full.error());
    out.push_back(full.take());
  }
  return out;
}

// ---- the agent's grants ------------------------------------------------------------------------------

struct AgentGrants {
  // The grants that count as the agent's own: get shows them first and logout removes them.
  // grantsForAgent puts a grant in at most one of the two lists.
  std::vector<oauth::Grant> selected;
  // Grants that could be used for this agent but may belong to others too. They are shown or named
  // in notes, and a logout by URL never removes them.
  std::vector<oauth::Grant> alsoApply;
  // Also false when the store was empty, since the card is then not fetched. printKeptNotes copes
  // with this by returning early when nothing was kept.
  bool cardRead = false;
};

// A text without a scheme completed as an agent reference: loopback hosts over http, others https.
std::string completeAgentUrl(const std::string& text) {
  // A text that already has a scheme is left as it is, whatever the scheme; agentUrlArgument
  // rejects those that are not http or https.
  if (contains(text, "://")) return text;
  std::string_view host = text;
  host = host.substr(0, host.find('/'));
  if (startsWith(host, "[")) {
    // An IPv6 host is taken from between its brackets, since its own colons would mislead the port
    // cut below. In "[::1]:8080" the closing bracket is at index 4, so three characters from index
    // 1 give "::1". Without a closing bracket the rest of the text is used.
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() : host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return (oauth::isLoopback(host) ? "http://" : "https://") + text;
}

// Returns the completed URL, not a normalized one, so users of the result normalize it before
// comparing. The error quotes the text as typed, without the scheme added here.
Result<std::string> agentUrlArgument(const std::string& text, std::string_view command) {
  const std::string url = completeAgentUrl(text);
  auto parsed = parseUrl(url);
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->hostname().empty()) {
    return clierr::usage(fmt::format("{} needs an http(s) agent URL, got {}", command, quote(text)));
  }
  return url;
}

bool hasPath(std::string_view normalUrl) {
  auto u = parseUrl(normalUrl);
  return u.ok() && !u->path.empty() && u->path != "/";
}

// The normal forms of the card's interface URLs that `base` covers, and those on its origin that it
// does not; nothing when the card can't be read.
struct CardInterfaces {
  bool read = false;
  // Being a set, it holds one entry for interfaces that differ in the card but have the same
  // normal form.
  std::set<std::string> covered;
  std::set<std::string> listed;
};

// Never fails: an unreadable card is logged and returned with read false and both sets empty, and
// the caller then falls back to comparing URLs.
CardInterfaces interfaceUrls(const Context& ctx, GlobalConfig& gc, const std::string& url) {
  CardInterfaces out;
  // The time limit covers the card request only; the caller's context goes on without it.
  auto [timed, done] = withTimeout(ctx, gc.timeout);
  CancelOnExit deadline{done};
  auto doc = fetchCardDocument(timed, gc, url, false);
  if (!doc.ok() || !doc->card) {
    gc.logf("selecting grants by URL: reading the agent card of {} failed: {}", url,
            doc.ok() ? Error::msg("no card") : doc.error());
    return out;
  }
  out.read = true;
  std::string base = oauth::normalizeResource(url);
  base = std::string(trimSuffix(base, "/.well-known/agent-card.json"));
  for (const auto& iface : doc->card->supportedInterfaces) {
    const std::string normal = oauth::normalizeResource(iface.url);
    if (oauth::resourceCovers(base, normal)) {
      out.covered.insert(normal);
    } else if (oauth::urlOrigin(normal) == oauth::urlOrigin(base)) {
      gc.logf("selecting grants by URL: the interface {} is not at or below {}, so its grant is only listed", normal, base);
      out.listed.insert(normal);
    } else {
      gc.logf("selecting grants by URL: ignoring the interface {}, which is not on the origin of {}", normal, base);
    }
  }
  return out;
}

// Sorts the stored grants into the agent's own, those that may also apply, and the rest, which are
// left out. Both sides are normalized before comparing, while the grants returned are as stored.
Result<AgentGrants> grantsForAgent(const Context& ctx, GlobalConfig& gc, const std::string& url) {
  AgentGrants out;
  auto stored = gc.oauth->store->list(ctx);
  if (!stored.ok()) return stored.error();
  // With nothing stored there is nothing to choose from, so the card request is saved.
  if (stored->empty()) return out;
  const CardInterfaces card = interfaceUrls(ctx, gc, url);
  out.cardRead = card.read;
  const std::string u = oauth::normalizeResource(url);
  for (const auto& g : *stored) {
    const std::string r = oauth::normalizeResource(g.resource);
    const bool selected =
        r == u || card.covered.count(r) != 0 || (card.read && hasPath(u) && oauth::resourceCovers(u, r));
    if (selected) {
      out.selected.push_back(g);
      continue;
    }
    bool also = card.listed.count(r) != 0 || oauth::resourceCovers(r, u) || (!card.read && oauth::resourceCovers(u, r));
    for (const auto& c : card.covered) also = also || oauth::resourceCovers(r, c);
    if (also) out.alsoApply.push_back(g);
  }
  return out;
}

// ---- list --------------------------------------------------------------------------------------------

Error runAuthList(Command& cmd, GlobalConfig& gc) {
  if (Error err = requireOAuth(gc)) return err;
  auto grants = gc.oauth->store->list(cmd.context());
  if (!grants.ok()) return grants.error();
  // JSON comes before the empty check, so that scripts get [] from an empty store and not a
  // sentence.
  if (gc.printer.isJson()) return gc.printer.printJson(grantViews(*grants, false));
  if (grants->empty()) return gc.printer.write("No stored OAuth grants.\n");
  return printGrantTable(gc, *grants);
}

// ---- get ---------------------------------------------------------------------------------------------

struct HelperAnswer {
  credhelper::Helper helper;
  credhelper::Response response;
};

// An empty optional means that no helper is configured or none matches the URL; an error means
// that one was asked and failed. Callers have to test both layers.
Result<std::optional<HelperAnswer>> askHelper(const Context& ctx, GlobalConfig& gc, const std::string& url) {
  if (gc.credentialHelpers.helpers().empty()) return std::optional<HelperAnswer>();
  auto helper = credhelper::select(gc.credentialHelpers.helpers(), url);
  if (!helper) return std::optional<HelperAnswer>();
  auto [timed, done] = withTimeout(ctx, gc.timeout);
  CancelOnExit deadline{done};
  auto answer = helper->get(timed, url);
  if (!answer.ok()) return answer.error();
  return std::optional<HelperAnswer>(HelperAnswer{*helper, answer.take()});
}

Error printHelperText(GlobalConfig& gc, const HelperAnswer& h, bool reveal) {
  std::string text = "helper: " + h.helper.spec + "\n";
  if (!h.response.expires.empty()) text += "expires: " + h.response.expires + "\n";
  if (Error e = gc.printer.write(text)) return e;
  if (h.response.headers.empty()) return gc.printer.write("no headers\n");
  std::vector<std::vector<std::string>> rows;
  for (const auto& [name, values] : h.response.headers) {
    // Header names are shown in either case; only the values are hidden without reveal.
    rows.push_back({escapeControls(name), reveal ? escapeControls(joinStrings(values, ", ")) : "<redacted>"});
  }
  // Sorting by name keeps the output the same whatever order the headers are held in.
  std::sort(rows.begin(), rows.end());
  return gc.printer.printTable({"HEADER", "VALUE"}, rows);
}

// The JSON form always has the same keys, with "", {} or [] where there is nothing, while the text
// form leaves out empty sections. With reveal, the grants must already have been through
// withTokens.
Error printAgentCredentials(GlobalConfig& gc, const std::string& url, const std::optional<HelperAnswer>& helper,
                            const AgentGrants& grants, bool reveal) {
  if (gc.printer.isJson()) {
    ordered_json headers = ordered_json::object();
    if (helper) {
      for (const auto& [name, values] : helper->response.headers) {
        headers[name] = reveal ? joinStrings(values, ", ") : "<redacted>";
      }
    }
    ordered_json j;
    j["url"] = url;
    j["helper"] = helper ? helper->helper.spec : "";
    j["headers"] = headers;
    j["expires"] = helper ? helper->response.expires : "";
    // Hidden tokens differ from hidden headers: without reveal the accessToken key is absent,
    // where a header keeps its name with "<redacted>" as the value.
    j["oauth"] = grantViews(grants.selected, reveal);
    j["alsoApplies"] = grantViews(grants.alsoApply, reveal);
    return gc.printer.printJson(j);
  }
  if (helper) {
    if (Error e = printHelperText(gc, *helper, reveal)) return e;
  }
  if (!grants.selected.empty()) {
    if (Error e = gc.printer.write("oauth grants:\n")) return e;
    if (Error e = printGrantTable(gc, grants.selected)) return e;
  }
  if (!grants.alsoApply.empty()) {
    if (Error e = gc.printer.write("oauth grants that may also apply (other agents may share them):\n")) return e;
    if (Error e = printGrantTable(gc, grants.alsoApply)) return e;
  }
  if (!reveal) return {};
  // The grant table has no token column, so the tokens follow on lines of their own, each naming
  // its resource.
  for (const auto* list : {&grants.selected, &grants.alsoApply}) {
    for (const auto& g : *list) {
      if (Error e = gc.printer.write(fmt::format("access token for {}: {}\n", g.resource, g.accessToken))) return e;
    }
  }
  return {};
}

Error runAuthGet(Command& cmd, GlobalConfig& gc, const AuthFlags& f, const std::string& argument) {
  auto url = agentUrlArgument(argument, "auth get");
  if (!url.ok()) return url.error();
  const Context ctx = withServiceParamOptions(cmd.context(), gc);
  // The helper is asked before any grant is read, and its failure ends the command even when
  // stored grants exist.
  auto helper = askHelper(ctx, gc, *url);
  if (!helper.ok()) return helper.error();
  AgentGrants grants;
  // An OAuth failure is held back and not returned at once, because whether it matters depends on
  // the mode and on the helper.
  Error failed = requireOAuth(gc);
  if (!failed) {
    auto found = grantsForAgent(ctx, gc, *url);
    if (found.ok()) {
      grants = found.take();
    } else {
      failed = found.error();
    }
  }
  if (failed) {
    // The failure is only logged when OAuth is off and a helper answered, as there is still
    // something true to print. In the other modes, or without a helper, it is the result of the
    // command.
    if (gc.oauthMode != "off" || !*helper) return failed;
    gc.logf("not listing OAuth grants: {}", failed);
  }
  // Tokens are fetched from the store only when they will be shown, so a plain get doesn't ask the
  // keychain for each grant.
  if (f.reveal) {
    for (auto* list : {&grants.selected, &grants.alsoApply}) {
      auto full = withTokens(ctx, gc, *list);
      if (!full.ok()) return full.error();
      *list = full.take();
    }
  }
  // A grant that only may apply is enough to avoid this error; it is then printed in its own
  // section.
  if (!*helper && grants.selected.empty() && grants.alsoApply.empty()) {
    return clierr::make(std::string(clierr::kCredentialsMissing),
                        fmt::format("no credential helper or OAuth grant for {}", *url),
                        fmt::format("sign in with `kivo auth login {}`, or configure --credential-helper", *url),
                        clierr::kExitAuth);
  }
  return printAgentCredentials(gc, *url, *helper, grants, f.reveal);
}

// ---- login -------------------------------------------------------------------------------------------

// Records the last call request that reached the interceptors: where the probe went, with which card.
class LastRequest final : public client::PassthroughInterceptor {
 public:
  // Only notes the request and hands the context on unchanged. Each call overwrites the last, so
  // after the probe the fields describe its final request.
  client::BeforeOutcome before(const Context& ctx, client::Request& req) override {
    baseUrl = req.baseUrl;
    card = req.card;
    seen = true;
    return {ctx, std::nullopt, {}};
  }

  // Tells "no request was made" apart from a request whose other fields happen to be empty.
  bool seen = false;
  std::string baseUrl;
  // Shared ownership keeps the card alive for the discovery that follows the call.
  std::shared_ptr<const model::AgentCard> card;
};

// Puts the real Manager back when the probe ends.
struct ManagerSwap {
  GlobalConfig& gc;
  std::shared_ptr<oauth::Manager> real;
  // Being a destructor, this runs on every way out of loginRequirement, errors included.
  ~ManagerSwap() { gc.oauth = real; }
};

// A Manager like the real one whose grants live in memory only, so the probe neither uses nor changes
// a stored grant.
std::shared_ptr<oauth::Manager> probeManager(const oauth::Manager& real) {
  // The settings that decide which OAuth client is used are copied, so the probe reaches the same
  // verdict as the real manager would. One memory object serves as both store and locker.
  auto probe = std::make_shared<oauth::Manager>();
  auto memory = std::make_shared<oauth::MemoryStore>();
  probe->clients = real.clients;
  probe->defaultClientId = real.defaultClientId;
  probe->httpClient = real.httpClient;
  probe->store = memory;
  probe->locker = memory;
  return probe;
}

// Finds what sign-in the agent needs, from the most direct evidence to the least: a failure to
// create the client, the answer to a harmless call, the card, and last the interface URL alone.
// Expects gc.oauth to be the probe manager already.
Result<std::optional<oauth::Requirement>> probeAgent(const Context& ctx, GlobalConfig& gc) {
  auto recorder = std::make_shared<LastRequest>();
  auto made = newAgentClient(ctx, gc, {client::withCallInterceptors({recorder})});
  if (!made.ok()) {
    // Creating the client can itself run into a demand for sign-in, in which case the failure
    // holds the requirement being looked for.
    auto required = signInRequired(ctx, gc, made.error());
    if (required.ok() && *required && (*required)->requirement) return (*required)->requirement;
    return wrap(made.error(), "failed to create a client");
  }
  ClientGuard probeClient(gc, made.take());
  auto answer = probeClient->getTask(ctx, {.tenant = gc.tenant, .id = kLoginProbeTaskId, .historyLength = std::nullopt});
  if (!answer.ok()) {
    const Error& e = answer.error();
    // The expected outcome for an agent that needs OAuth: with no grant in the memory store, the
    // call ends in this error and brings the requirement along.
    if (const auto* needsSignIn = as<oauth::SignInRequiredError>(e); needsSignIn && needsSignIn->requirement) {
      return needsSignIn->requirement;
    }
    // These errors come from OAuth itself and are passed on unchanged for the caller to explain.
    // Others, such as an unknown task, say nothing about sign-in and lead on to discovery.
    if (as<oauth::NoClientError>(e) || as<oauth::AmbiguousClientError>(e) || as<oauth::FailureError>(e)) return e;
  }
  // Without a recorded request there is no interface URL to start discovery from.
  if (!recorder->seen) return wrap(answer.ok() ? Error::msg("no request was sent") : answer.error(), "probing the agent");
  if (!answer.ok()) gc.logf("the login probe got {}; looking for OAuth in the card and the interface", answer.error());
  if (recorder->card) {
    auto found = gc.oauth->discover(ctx, recorder->baseUrl, recorder->card.get());
    // Returns on an error or on a requirement; only a clean "nothing found" goes on to the attempt
    // without the card.
    if (!found.ok() || *found) return found;
  }
  std::string base = recorder->baseUrl;
  if (!contains(base, "://")) base = "https://" + base;
  if (auto parsed = parseUrl(base); !parsed.ok()) {
    return errorfWith(parsed.error(), "invalid interface URL {}: {}", quote(base), parsed.error());
  }
  auto found = gc.oauth->discover(ctx, base, nullptr);
  if (!found.ok() || *found) return found;
  return clierr::usage(fmt::format(
      "{} does not advertise OAuth: its card declares no oauth2 or openIdConnect scheme and it does not answer 401 "
      "with a Bearer challenge and protected resource metadata",
      recorder->baseUrl));
}

Result<oauth::Requirement> loginRequirement(Command& cmd, GlobalConfig& gc) {
  // The time limit holds for the probe alone. runAuthLogin gives signIn the command's own context,
  // so the time a user spends in the browser isn't counted against it.
  auto [timed, done] = withTimeout(cmd.context(), gc.timeout);
  CancelOnExit deadline{done};
  const Context ctx = withServiceParamOptions(timed, gc);
  // The swap has to take its copy of the real manager before the next line replaces it; that copy
  // also keeps the real one alive meanwhile.
  ManagerSwap swap{gc, gc.oauth};
  gc.oauth = probeManager(*swap.real);
  auto found = probeAgent(ctx, gc);
  if (!found.ok()) return found.error();
  if (!*found) return Error::msg("no OAuth requirement was found");
  return **found;
}

Error runAuthLogin(Command& cmd, GlobalConfig& gc, const Deps& d, const AuthFlags& f, const Args& args) {
  if (Error err = requireOAuth(gc)) return err;
  // An explicit login overrides the default mode, since with off the probe would run without
  // OAuth. The modes auto and cached are left as they are.
  if (gc.oauthMode == "off") gc.oauthMode = "auto";
  if (!args.empty()) {
    if (!gc.url.empty()) return clierr::usage("pass the agent either as an argument or with --endpoint, not both");
    // The argument goes in as an agent card reference, the setting from which the probe's client
    // is then created.
    gc.agentCard.raw = args[0];
  }
  auto requirement = loginRequirement(cmd, gc);
  if (!requirement.ok()) return oauthError(gc, requirement.error());
  // By now loginRequirement has put the real manager back, so the grant goes to the real store and
  // not to the probe's memory.
  auto grant = signIn(cmd.context(), gc, d, *requirement, f.device, f.scopes);
  if (!grant.ok()) return grant.error();
  if (gc.printer.isJson()) return gc.printer.printJson(grantView(*grant, false));
  return {};
}

// ---- logout ------------------------------------------------------------------------------------------

struct Removal {
  oauth::Grant grant;
  bool revoked = false;
  std::string revokeError;
};

Result<std::vector<Removal>> revokeAll(const Context& ctx, GlobalConfig& gc, const std::vector<oauth::Grant>& grants) {
  // One time limit is shared by all the revocations and does not start anew for each grant.
  auto [timed, done] = withTimeout(ctx, gc.timeout);
  CancelOnExit deadline{done};
  std::vector<Removal> out;
  for (const auto& g : grants) {
    Removal r{.grant = g, .revoked = false, .revokeError = {}};
    Error err = gc.oauth->revoke(timed, g);
    // Tested before the general case because it ends the run, and the removals gathered so far are
    // then not returned. Any other error is recorded with its grant and the loop goes on.
    if (as<oauth::FailureError>(err)) return err;
    if (err) {
      r.revokeError = err.message();
      // A server without a revocation endpoint is an ordinary case, so it is recorded for the
      // output but not logged as a failure.
      if (!is(err, oauth::errNoRevocationEndpoint())) gc.logf("revoking the grant for {} failed: {}", g.resource, err);
    } else {
      r.revoked = true;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The notes go to the error stream, apart from the result, so JSON output stays parseable.
void printKeptNotes(GlobalConfig& gc, const std::string& argument, const AgentGrants& grants) {
  if (grants.alsoApply.empty()) return;
  std::ostream& e = gc.errStream();
  if (!grants.cardRead) {
    e << "note: the agent card of " << argument << " could not be read, so only a grant for exactly that URL was removed\n";
  }
  for (const auto& g : grants.alsoApply) {
    e << "note: kept the grant for " << g.resource << ", which may also apply to this agent and to others; remove it with "
      << "`kivo auth logout " << g.resource << "`\n";
  }
  e << "note: `kivo auth logout --all` removes every grant\n";
  e.flush();
}

// The kept grants appear only in the JSON form; in text form printKeptNotes has already named
// them. "removed" is present even when empty, "kept" only when it has entries.
Error printRemovals(GlobalConfig& gc, const std::vector<Removal>& removed, const std::vector<oauth::Grant>& kept) {
  if (gc.printer.isJson()) {
    ordered_json list = ordered_json::array();
    for (const auto& r : removed) {
      ordered_json j;
      j["resource"] = r.grant.resource;
      j["issuer"] = r.grant.issuer;
      j["revoked"] = r.revoked;
      if (!r.revokeError.empty()) j["revokeError"] = r.revokeError;
      list.push_back(j);
    }
    ordered_json out;
    out["removed"] = list;
    if (!kept.empty()) out["kept"] = grantViews(kept, false);
    return gc.printer.printJson(out);
  }
  if (removed.empty()) return gc.printer.write("No stored OAuth grants to remove.\n");
  std::string text;
  for (const auto& r : removed) {
    text += fmt::format("Logged out of {} ({})\n", r.grant.resource,
                        r.revoked ? std::string("revoked") : "deleted locally; not revoked: " + r.revokeError);
  }
  return gc.printer.write(text);
}

Error runAuthLogout(Command& cmd, GlobalConfig& gc, const AuthFlags& f, const Args& args) {
  // True when both or neither are given. With no argument and no --all it compares true with true,
  // with both it compares false with false; exactly one of them gives unequal sides and passes.
  if (args.empty() == !f.all) return clierr::usage("pass either an agent URL or --all");
  if (Error err = requireOAuth(gc)) return err;
  const Context ctx = withServiceParamOptions(cmd.context(), gc);
  AgentGrants grants;
  if (f.all) {
    auto stored = gc.oauth->store->list(ctx);
    if (!stored.ok()) return stored.error();
    grants.selected = stored.take();
    // No card is involved with --all, so it must not count as one that failed to be read.
    grants.cardRead = true;
  } else {
    auto url = agentUrlArgument(args[0], "auth logout");
    if (!url.ok()) return url.error();
    auto found = grantsForAgent(ctx, gc, *url);
    if (!found.ok()) return found.error();
    grants = found.take();
  }
  // TLS settings are needed only for the revocation requests, so with nothing to revoke a problem
  // with them can't fail the command.
  if (!grants.selected.empty()) {
    if (Error err = initTLS(gc)) return err;
  }
  auto removed = revokeAll(ctx, gc, grants.selected);
  if (!removed.ok()) return removed.error();
  // Without --all the check at the top guarantees an argument, so args[0] exists. The note repeats
  // it as the user typed it.
  if (!f.all) printKeptNotes(gc, args[0], grants);
  return printRemovals(gc, *removed, grants.alsoApply);
}

// ---- the commands ------------------------------------------------------------------------------------

std::unique_ptr<Command> newAuthListCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "list";
  cmd->shortHelp = "List stored OAuth grants";
  cmd->longHelp = kAuthListLong;
  cmd->example = "  kivo auth list\n  kivo auth list -o json";
  cmd->args = noArgs();
  // The lambda holds gc by reference, so gc must outlive the command; this goes for the other
  // constructors too.
  cmd->run = [&gc](Command& c, const Args&) { return runAuthList(c, gc); };
  return cmd;
}

std::unique_ptr<Command> newAuthGetCmd(GlobalConfig& gc) {
  // Shared because the option writes into it while parsing and the run lambda reads it later; the
  // lambda's copy keeps it alive after this function returns.
  auto f = std::make_shared<AuthFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "get <agent-url>";
  cmd->shortHelp = "Print the credentials sent to an agent: credential helper headers and stored OAuth grants";
  cmd->longHelp = kAuthGetLong;
  cmd->example = kAuthGetExamples;
  // Having exactly one argument is what lets the run lambda use args[0] without a check.
  cmd->args = exactArgs(1);
  cmd->options().boolVar(f->reveal, "reveal", "", false,
                         "Print header values and access tokens instead of redacting them");
  cmd->run = [&gc, f](Command& c, const Args& args) { return runAuthGet(c, gc, *f, args[0]); };
  return cmd;
}

std::unique_ptr<Command> newAuthLoginCmd(GlobalConfig& gc, const Deps& d) {
  auto f = std::make_shared<AuthFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "login [agent-ref]";
  cmd->shortHelp = "Sign in to an agent and store the OAuth grant, without sending a message";
  cmd->longHelp = kAuthLoginLong;
  cmd->example = kAuthLoginExamples;
  cmd->args = maximumNArgs(1);
  OptionSet& o = cmd->options();
  o.boolVar(f->device, "device", "", false,
            "Use the device authorization flow: print a URL and a code to enter on any device");
  o.stringArrayVar(f->scopes, "scope", "", {}, "Scope to request instead of the ones the agent names (repeatable)");
  // Both gc and d are held by reference and must live until the command has run; the flags are
  // held by shared pointer.
  cmd->run = [&gc, &d, f](Command& c, const Args& args) { return runAuthLogin(c, gc, d, *f, args); };
  return cmd;
}

std::unique_ptr<Command> newAuthLogoutCmd(GlobalConfig& gc) {
  auto f = std::make_shared<AuthFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "logout [agent-url]";
  cmd->shortHelp = "Revoke and delete stored OAuth grants for an agent, or all of them";
  cmd->longHelp = kAuthLogoutLong;
  cmd->example = kAuthLogoutExamples;
  // Zero arguments must be accepted here for --all; runAuthLogout then checks that exactly one of
  // the two was given.
  cmd->args = maximumNArgs(1);
  cmd->options().boolVar(f->all, "all", "", false, "Remove every stored grant");
  cmd->run = [&gc, f](Command& c, const Args& args) { return runAuthLogout(c, gc, *f, args); };
  return cmd;
}

}  // namespace

// Builds the parent command, which has no run function of its own and only groups the four
// subcommands. gc and d are passed down by reference and must outlive the returned command.
std::unique_ptr<Command> newAuthCmd(GlobalConfig& gc, const Deps& d) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "auth";
  cmd->shortHelp = "Manage the credentials sent to agents";
  cmd->longHelp = kAuthLong;
  cmd->addCommand(newAuthListCmd(gc));
  cmd->addCommand(newAuthGetCmd(gc));
  cmd->addCommand(newAuthLoginCmd(gc, d));
  cmd->addCommand(newAuthLogoutCmd(gc));
  return cmd;
}

}  // namespace kivo::cli
