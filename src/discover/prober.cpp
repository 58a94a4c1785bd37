/*
 * Probes origins in parallel for an agent card and an AI Catalog and stores the outcomes in the
 * card cache. Prober::probe builds one client for all origins; probeOrigin skips what is still
 * fresh, takes the origin's lock and runs probeCard and probeCatalog under one deadline. Found
 * results and lasting failures become cache entries, while transient failures are only logged, so
 * a later probe tries again. The client's hooks add the guard's address checks, a request count
 * per redirect chain and a body size limit.
 */
#include "discover/prober.hpp"

#include <algorithm>
#include <future>
#include <set>

#include "aicatalog/aicatalog.hpp"
#include "base/format.hpp"
#include "base/url.hpp"
#include "discover/locks.hpp"
#include "protocol/cardfetch/cardfetch.hpp"

namespace kivo::discover {

namespace http = protocol::http;
namespace cardfetch = protocol::cardfetch;

namespace {

// A response body longer than the probe limit: a lasting property of the document, so it is cached.
class DocumentTooLargeError final : public ErrorNode {
 public:
  std::string message() const override { return fmt::format("document is larger than {} bytes", kMaxProbeBodyBytes); }
};

// A failure while reading a body: the connection's fault, so the result is not cached.
class BodyReadError final : public ErrorNode {
 public:
  explicit BodyReadError(Error cause) : cause_(std::move(cause)) {}
  std::string message() const override { return cause_.message(); }
  // Keeps the cause reachable for checks that walk the error chain.
  std::vector<Error> unwrap() const override { return {cause_}; }

 private:
  Error cause_;
};

// More hops than kMaxProbeRedirects allows; an HTTP client failure like a connection error.
class TooManyRedirectsError final : public ErrorNode {
 public:
  std::string message() const override { return "too many redirects"; }
};

// Passes a body through until more than kMaxProbeBodyBytes bytes have been read; a body of exactly
// that size still succeeds. Its two error types let worthCaching tell an oversized document from a
// broken connection.
class LimitedBody final : public http::Body {
 public:
  explicit LimitedBody(std::unique_ptr<http::Body> inner) : inner_(std::move(inner)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // Keeps the error in place for further reads. Without it, a read at one byte past the limit
    // would ask for 0 bytes, which could pass for the end of the body.
    if (total_ > kMaxProbeBodyBytes) return makeError<DocumentTooLargeError>();
    // One byte past the limit is enough to know the document is too large.
    n = std::min(n, kMaxProbeBodyBytes + 1 - total_);
    auto got = inner_->read(buf, n);
    if (!got.ok()) return makeError<BodyReadError>(got.error());
    total_ += *got;
    if (total_ > kMaxProbeBodyBytes) return makeError<DocumentTooLargeError>();
    return got;
  }
  Error close() override { return inner_->close(); }

 private:
  std::unique_ptr<http::Body> inner_;
  size_t total_ = 0;
};

// A zero or negative timeout selects the default.
Duration timeoutOf(const Prober& p) {
  return p.timeout > Duration::zero() ? p.timeout : Duration(kDefaultProbeTimeout);
}

void logLine(const Prober& p, const std::string& line) {
  if (p.logf) p.logf(line);
}

// Whether a failed probe is remembered as a negative result; logs why when it is not.
bool worthCaching(const Prober& p, const Context& ctx, const std::string& origin, const Error& err) {
  // After a cancellation the error says nothing about the origin. A passed deadline goes on to the
  // tests below, because the error may still be a real answer, such as a 404 that arrived in time.
  if (ctx.err() && !is(ctx.err(), errDeadlineExceeded())) return false;
  if (const auto* b = as<BlockedError>(err)) {
    logLine(p, fmt::format("not probing {}: {}", origin, b->message()));
    return false;
  }
  // Decided before the transient test, so the result stays cacheable whatever else the error chain
  // holds.
  if (as<DocumentTooLargeError>(err)) return true;
  int status = 0;
  if (const auto* s = as<cardfetch::StatusNotOkError>(err)) status = s->statusCode;
  if (const auto* s = as<aicatalog::StatusError>(err)) status = s->statusCode;
  // A status of 0 means the error carried none. So 404 is remembered, 429 and 503 are not, and a
  // document that arrived but could not be used is remembered.
  bool transient = status == 429 || status >= 500 || as<http::UrlError>(err) || as<http::NetError>(err) ||
                   as<BodyReadError>(err) || as<TooManyRedirectsError>(err) || is(err, errDeadlineExceeded()) ||
                   is(err, errCanceled());
  if (transient) {
    logLine(p, fmt::format("probing {} failed: {}", origin, err.message()));
    return false;
  }
  return true;
}

// An empty interface list fails too, since any_of over nothing is false.
bool isCardUsable(const protocol::model::AgentCard& card) {
  if (card.name.empty()) return false;
  return std::any_of(card.supportedInterfaces.begin(), card.supportedInterfaces.end(),
                     [](const auto& i) { return !i.url.empty(); });
}

// Accepts 1 to 200 characters, the first a letter or digit: "urn:a/b" passes, ".a" and "a b" do
// not. Quotes, line breaks and non-ASCII bytes are refused as well.
bool isCatalogIdentifier(std::string_view id) {
  auto ok = [](char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return !first && std::string_view("._~:/@+%=-").find(c) != std::string_view::npos;
  };
  if (id.empty() || id.size() > 200) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (!ok(id[i], i == 0)) return false;
  }
  return true;
}

// True when the cache holds nothing usable for the reference: no entry, an old found result or an old
// negative one.
bool isStale(const cardcache::Cache& cards, const std::string& ref, Timestamp now) {
  auto entry = cards.get(ref);
  if (!entry) return true;
  return !entry->fresh(now, entry->found() ? Duration(kFoundWindow) : Duration(kNegativeWindow));
}

// A found entry carries a card or agents and an empty error; a negative one carries only the error
// text.
cardcache::CacheEntry resultOf(std::string ref, Timestamp fetchedAt, std::optional<protocol::model::AgentCard> card,
                               std::vector<cardcache::ListedAgent> agents, std::string error) {
  cardcache::CacheEntry e;
  e.ref = std::move(ref);
  e.fetchedAt = fetchedAt;
  e.card = std::move(card);
  e.agents = std::move(agents);
  e.error = std::move(error);
  return e;
}

struct ProbeTools {
  http::Client client{};
  cardfetch::Resolver resolver{};
  aicatalog::Fetcher fetcher{};
};

// Returns the entry to store under the origin, or nothing when the failure should not be
// remembered.
std::optional<cardcache::CacheEntry> probeCard(const Prober& p, const ProbeTools& tools, const Context& ctx,
                                      const std::string& origin, Timestamp now) {
  // A chain of its own, so the card and catalog probes do not use up each other's redirects.
  Context rctx = withRedirectChain(ctx, std::make_shared<RedirectChain>());
  auto card = tools.resolver.resolve(rctx, origin);
  Error err = card.ok() ? Error() : card.error();
  // A card that parsed but is unusable becomes a plain error without a status, which worthCaching
  // treats as lasting.
  if (card.ok() && !isCardUsable(*card)) err = Error::msg("not an agent card: no name or interfaces");
  if (!err) {
    logLine(p, fmt::format("discovered agent {} at {}", quote(card->name), origin));
    return resultOf(origin, now, card.take(), {}, "");
  }
  if (!worthCaching(p, ctx, origin, err)) return std::nullopt;
  logLine(p, fmt::format("no agent card at {}: {}", origin, err.message()));
  return resultOf(origin, now, std::nullopt, {}, err.message());
}

// Works like probeCard, but the entry is stored under the catalog URL, so an origin's two results
// age and are refreshed separately. The origin serves only for the log lines.
std::optional<cardcache::CacheEntry> probeCatalog(const Prober& p, const ProbeTools& tools, const Context& ctx,
                                         const std::string& origin, const std::string& url, Timestamp now) {
  Context rctx = withRedirectChain(ctx, std::make_shared<RedirectChain>());
  auto bytes = tools.fetcher.fetch(rctx, url);
  // Fetch and parse failures end in the same Result and share the path below; a document without
  // usable agents is therefore a negative result.
  Result<std::vector<cardcache::ListedAgent>> agents = bytes.ok() ? catalogAgents(url, *bytes) : bytes.error();
  if (agents.ok()) {
    logLine(p, fmt::format("discovered {} AI Catalog agents at {}", agents->size(), origin));
    return resultOf(url, now, std::nullopt, agents.take(), "");
  }
  if (!worthCaching(p, ctx, origin, agents.error())) return std::nullopt;
  logLine(p, fmt::format("no AI Catalog agents at {}: {}", origin, agents.error().message()));
  return resultOf(url, now, std::nullopt, {}, agents.error().message());
}

void probeOrigin(const Prober& p, const ProbeTools& tools, const Context& parent, const std::string& origin) {
  // One time serves both staleness checks and both entries, so fetchedAt is when the probe began,
  // not when the answer came.
  Timestamp now = p.now ? p.now() : std::chrono::system_clock::now();
  std::string catalogUrl = origin + std::string(kCatalogPath);
  bool cardStale = isStale(p.cards, origin, now);
  bool catalogStale = isStale(p.cards, catalogUrl, now);
  // Tested before locking, so an origin with two fresh results creates no lock file.
  if (!cardStale && !catalogStale) return;

  std::string lock = p.lockDir + "/" + hashName(origin) + ".lock";
  // The stale age is twice the probe's deadline, so a lock is normally released long before it can
  // be taken over: with a timeout of 5 seconds it counts as stale after 10.
  if (!tryLock(lock, 2 * timeoutOf(p))) {
    logLine(p, fmt::format("skipping {}: already being probed", origin));
    return;
  }
  // A pair rather than a structured binding: the probes capture the context, and clang 14 (which builds
  // the fuzz targets) refuses lambdas that capture a binding.
  std::pair<Context, CancelFunc> timed = withTimeout(parent, timeoutOf(p));
  const Context& ctx = timed.first;
  std::future<std::optional<cardcache::CacheEntry>> card, catalog;
  // The tasks hold references to this function's locals, so both futures must be finished before
  // it returns; the loop below waits for them.
  if (cardStale) card = std::async(std::launch::async, [&] { return probeCard(p, tools, ctx, origin, now); });
  if (catalogStale) {
    catalog = std::async(std::launch::async, [&] { return probeCatalog(p, tools, ctx, origin, catalogUrl, now); });
  }
  // Both results are put before the lock is released. An invalid future belongs to a probe that
  // was not needed, and an empty result leaves the cache as it was.
  for (auto* f : {&card, &catalog}) {
    if (!f->valid()) continue;
    auto result = f->get();
    if (!result) continue;
    const auto& r = *result;
    if (Error e = p.cards.put(r.ref, r.fetchedAt, r.card, r.agents, r.error)) logLine(p, fmt::format("caching probe result for {}: {}", result->ref, e.message()));
  }
  // Cancels the context only now that both probes are done; any earlier would abort them.
  timed.second();
  if (Error e = unlock(lock)) logLine(p, fmt::format("releasing probe lock for {}: {}", origin, e.message()));
}

// The proxy step: the chosen proxy, after the target host was checked (the proxy, not the guard,
// connects to it).
Result<std::string> chooseProbeProxy(const Prober& p, const Context& ctx, const http::Request& req) {
  auto proxy = p.proxy ? p.proxy(ctx, req) : Result<std::string>(http::proxyFromEnvironment(req.url));
  // An empty proxy means a direct connection, whose target is checked by the resolve and dial
  // hooks instead.
  if (!proxy.ok() || proxy->empty()) return proxy;
  auto target = parseUrl(req.url);
  if (!target.ok()) return target.error();
  if (Error e = p.guard.checkProxied(ctx, target->hostname())) return e;
  return proxy;
}

}  // namespace

// Entries with an unacceptable or repeated identifier are dropped one by one without failing the
// document: "a", "a", ".b" yields one agent, the first "a". If none remain, the result is an
// error.
Result<std::vector<cardcache::ListedAgent>> catalogAgents(const std::string& catalogUrl, std::string_view document) {
  if (!aicatalog::isCatalogDocument(document)) return Error::msg("not an AI Catalog");
  auto entries = aicatalog::parse(catalogUrl, document);
  if (!entries.ok()) return entries.error();
  std::vector<cardcache::ListedAgent> out;
  std::set<std::string> seen;
  for (const auto& e : aicatalog::agentsOf(*entries)) {
    if (!isCatalogIdentifier(e.identifier) || !seen.insert(e.identifier).second) continue;
    out.push_back({e.identifier, e.displayName, e.description});
  }
  if (out.empty()) return Error::msg("AI Catalog lists no A2A agents");
  return out;
}

// The hooks capture the prober and its guard by reference, so the prober must outlive the returned
// client.
http::Client newProbeClient(const Prober& p) {
  http::TransportOptions o;
  o.caBundlePem = p.rootCAs;
  o.proxyFunc = [&p](const Context& ctx, const http::Request& req) { return chooseProbeProxy(p, ctx, req); };
  const Guard& guard = p.guard;
  o.resolve = [&guard](const Context& ctx, const std::string& host) { return guard.approvedAddresses(ctx, host); };
  o.dial = [&guard](const Context& ctx, const http::DialTarget& t) -> Result<FileHandle> {
    // A proxy chosen by the proxy step is dialled as it is; every other address was approved by
    // `resolve` for this host, and the transport connects to no other.
    std::string address = t.address.find(':') != std::string::npos ? "[" + t.address + "]:" + t.port
                                                                   : t.address + ":" + t.port;
    // Classifies the very address about to be dialled; hosts the guard allows by name skip this.
    if (!t.viaProxy && !guard.isAllowedHost(t.host)) {
      AddressClass c = classifyAddress(t.address);
      if (c.kind == AddressKind::Blocked) return makeError<BlockedError>(t.host, t.address, c.reason);
    }
    return guard.dial ? guard.dial(ctx, "tcp", address) : plainDial(ctx, "tcp", address);
  };
  o.maxResponseHeaderBytes = kMaxProbeHeaderBytes;
  // Each request opens a new connection and so passes through the dial hook.
  o.disableKeepAlive = true;
  // Connecting and waiting for headers may each take the full timeout; the deadline set in
  // probeOrigin still bounds their sum.
  o.connectTimeout = timeoutOf(p);
  o.responseHeaderTimeout = timeoutOf(p);
  auto limited = http::decorate(http::newTransport(std::move(o)),
                                [](const Context& ctx, const http::Request& req, http::Transport& next)
                                    -> Result<http::Response> {
                                  if (auto chain = redirectChainOf(ctx)) {
                                    std::lock_guard lk(chain->mu);
                                    // The first request is no redirect, hence the extra one: with
                                    // a limit of 3, requests 1 to 4 pass and the fifth fails. The
                                    // mutex is released before the round trip, and a context
                                    // without a chain is not counted.
                                    if (++chain->requests > kMaxProbeRedirects + 1) {
                                      return makeError<TooManyRedirectsError>();
                                    }
                                  }
                                  auto resp = next.roundTrip(ctx, req);
                                  if (resp.ok()) resp->body = std::make_unique<LimitedBody>(std::move(resp->body));
                                  return resp;
                                });
  return http::Client(limited);
}

// Blocks until every origin is done. An origin listed twice is harmless to the cache: the second
// task finds either the lock taken or whatever the first one stored.
void Prober::probe(const Context& ctx, const std::vector<std::string>& origins) const {
  ProbeTools tools{.client = newProbeClient(*this)};
  tools.resolver = cardfetch::Resolver{.client = tools.client, .cardParser = cardfetch::anyGenerationParser()};
  tools.fetcher = aicatalog::Fetcher{tools.client};
  std::vector<std::future<void>> running;
  for (const auto& origin : origins) {
    // The origin is copied because the loop variable ends with its iteration; the other captures
    // live until the futures are collected below.
    running.push_back(std::async(std::launch::async, [&, origin] { probeOrigin(*this, tools, ctx, origin); }));
  }
  for (auto& f : running) f.get();
}

}  // namespace kivo::discover
