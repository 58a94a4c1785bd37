// The prober: for each origin, the Agent Card at /.well-known/agent-card.json and the A2A agents of the
// AI Catalog at /.well-known/ai-catalog.json, written to the card cache as found or negative results.
// It runs in the detached `kivo hook probe` process, and every connection it makes passes its Guard.
//
//   discover::Prober prober{.cards = cardcache::Cache(root), .lockDir = root + "/probes", .guard = {.allowHosts = hosts}};
//   prober.probe(ctx, {"https://agent.example", "http://127.0.0.1:8080"});
//
// Per origin: nothing happens while both results are fresh (found: 24 hours, negative: 6 hours); the
// origin's lock file keeps two processes from probing it at once (the second logs "skipping %s: already
// being probed"); the card and the catalog are fetched concurrently within `timeout`. What fails for a
// reason that may pass (connection, TLS, time limit, redirect limit, proxy, a broken body, status 429 or
// 5xx) and what the guard refused is forgotten, so a later event probes again; anything else (404, a
// document that is no card or catalog, too large, without agents) is cached as a negative result.
//
// Requests: no keep-alive (every request and redirect hop dials anew through the guard), `timeout` for
// the TLS handshake and the response headers, at most 64 KiB of headers, 512 KiB of body, two
// redirects. A request through a proxy has its target host checked with Guard::checkProxied first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/time.hpp"
#include "cardcache/cardcache.hpp"
#include "discover/guard.hpp"
#include "discover/results.hpp"
#include "protocol/http/http.hpp"

namespace kivo::discover {

inline constexpr size_t kMaxProbeBodyBytes = 512 * 1024;
inline constexpr size_t kMaxProbeHeaderBytes = 64 * 1024;
inline constexpr int kMaxProbeRedirects = 2;
inline constexpr auto kDefaultProbeTimeout = std::chrono::seconds(5);

// The proxy for a request: a proxy URL, or "" for a direct connection.
using ProxyFunc = std::function<Result<std::string>(const Context& ctx, const protocol::http::Request& req)>;

struct Prober {
  cardcache::Cache cards;
  std::string lockDir;  // the per-origin probe lock files
  Guard guard;
  std::string rootCAs;  // PEM roots replacing the system's; empty keeps them
  Duration timeout{};   // per origin; zero or negative: kDefaultProbeTimeout
  ProxyFunc proxy;      // empty: HTTP_PROXY, HTTPS_PROXY and NO_PROXY
  std::function<Timestamp()> now;                  // empty: the system clock
  std::function<void(const std::string&)> logf;    // may be empty

  // Probes every origin concurrently and returns when all are done; results go to `cards`.
  void probe(const Context& ctx, const std::vector<std::string>& origins) const;
};

// The A2A agents of a catalog document: identifiers of at most 200 bytes made of URL-safe characters,
// each once. Errors: "not an AI Catalog", the parser's, "AI Catalog lists no A2A agents".
Result<std::vector<cardcache::ListedAgent>> catalogAgents(const std::string& catalogUrl, std::string_view document);

// The HTTP client a prober sends through, with the limits and the guard above.
protocol::http::Client newProbeClient(const Prober& prober);

}  // namespace kivo::discover
