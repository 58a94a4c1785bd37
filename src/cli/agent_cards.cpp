// Card documents, TLS roots and agent reference resolution for the commands that need an Agent Card.
#include "base/strings.hpp"
#include "base/url.hpp"
#include "cacert/cacert.hpp"
#include "cli/agents.hpp"
#include "cli/oauth_calls.hpp"
#include "clierr/card_resolution.hpp"
#include "clierr/clierr.hpp"
#include "protocol/cardfetch/cardfetch.hpp"
#include "protocol/http/http.hpp"

namespace kivo::cli {

namespace cardfetch = protocol::cardfetch;
namespace http = protocol::http;
namespace model = protocol::model;

const Error& errCatalogDocument() {
  static const Error e = sentinel("the document is an AI Catalog, not an Agent Card");
  return e;
}

namespace {

// The values of one header in a single field, as a card request sends them.
std::string joinValues(const std::vector<std::string>& values) {
  return joinStrings(values, ", ");
}

// Helper headers go only to agents reached over HTTP(S) by a host name or address.
bool isHttpUrlWithHost(std::string_view target) {
  auto u = parseUrl(target);
  return u.ok() && (u->scheme == "http" || u->scheme == "https") && !u->hostname().empty();
}

}  // namespace

Error initTLS(GlobalConfig& gc) {
  if (gc.caCert.empty() || gc.rootCAs) return {};
  auto pool = cacert::load(gc.caCert);
  if (!pool.ok())
    return clierr::usage("reading --ca-cert " + quote(gc.caCert) + ": " + pool.error().message());
  http::TransportOptions opts;
  if (auto* curl = dynamic_cast<http::CurlTransport*>(gc.httpTransport.get())) opts = curl->options();
  opts.caBundlePem = pool->pem;
  gc.httpTransport = http::newTransport(std::move(opts));
  gc.rootCAs = pool.take();
  return {};
}

Result<CardDocument> fetchCardDocument(const Context& ctx, GlobalConfig& gc, const std::string& target,
                                       bool allowCatalog, bool sendHeaders) {
  if (Error e = initTLS(gc)) return e;

  // Headers: each service parameter with its values joined (unless `sendHeaders` is off: they were
  // given for another origin), then the credential helper's headers for names the service parameters
  // do not give. A helper is asked for this very URL, so its answer is meant for it and always goes.
  std::vector<cardfetch::ResolveOption> options;
  auto params = sendHeaders ? gc.svcParams.params() : std::nullopt;
  gc.cardAuthorized = params && params->has("authorization");
  if (params) {
    for (const auto& [name, values] : *params) {
      options.push_back(cardfetch::withRequestHeader(name, joinValues(values)));
    }
  }
  if (gc.credentials && isHttpUrlWithHost(target)) {
    auto found = gc.credentials->headers(ctx, target);
    if (!found) return found.error();
    if (*found) {
      for (const auto& [name, values] : (*found)->response.headers) {
        if (values.empty() || (params && params->has(name))) continue;
        if (equalFold(name, "authorization")) gc.cardAuthorized = true;
        options.push_back(cardfetch::withRequestHeader(name, joinValues(values)));
      }
    }
  }
  // A stored OAuth token, when OAuth is on and the user gave no authorization of their own.
  if (isHttpUrlWithHost(target)) {
    auto asked = cardfetch::cardUrl(target);
    if (auto token = cardToken(ctx, gc, asked.ok() ? *asked : target)) {
      options.push_back(cardfetch::withRequestHeader("Authorization", "Bearer " + *token));
    }
  }

  auto asked = cardfetch::cardUrl(target);
  gc.cardUrl = asked.ok() ? *asked : target;

  // The parser keeps the raw document, so that an AI Catalog found in place of a card can be read.
  auto raw = std::make_shared<std::string>();
  cardfetch::Parser cardParser = cardfetch::anyGenerationParser();
  cardfetch::Resolver resolver;
  http::TransportPtr base = gc.httpTransport ? gc.httpTransport : http::defaultTransport();
  resolver.client = http::Client(oauthOn(gc) ? base : challengeRecorder(gc, base));
  resolver.cardParser = [raw, cardParser](std::string_view document) -> Result<model::AgentCard> {
    *raw = std::string(document);
    if (aicatalog::isCatalogDocument(document)) return errCatalogDocument();
    return cardParser(document);
  };

  gc.logf("resolving agent card from {}", clierr::redactUrl(target));
  auto card = resolver.resolve(ctx, target, options);
  if (!card.ok()) {
    if (allowCatalog && is(card.error(), errCatalogDocument())) return CardDocument{std::nullopt, *raw};
    return clierr::cardResolution(card.error());
  }
  return CardDocument{card.take(), *raw};
}

std::string cardRequestUrl(std::string_view text) {
  auto u = parseUrl(text);
  if (!u.ok() || !(u->path.empty() || u->path == "/")) return std::string(text);
  Url joined = *u;
  joined.path = std::string(cardfetch::kWellKnownCardPath);
  joined.rawPath.clear();
  return joined.toString();
}

Result<ResolvedAgent> resolveAgent(const Context& ctx, GlobalConfig& gc) {
  const std::string& reference = gc.agentCard.raw;
  if (!gc.catalog.empty()) return agentFromCatalog(ctx, gc, gc.catalog, reference);
  const bool identifier = aicatalog::isIdentifier(reference);
  if (identifier || contacts::isName(reference)) {
    if (auto contact = findContact(gc, reference)) {
      auto agent = agentFromEntry(ctx, gc, *contact);
      if (agent.ok()) cacheCard(gc, agent->cardUrl, agent->card, wholeSecondNow());
      return agent;
    }
    if (identifier) return agentFromCatalog(ctx, gc, "", reference);
  }

  if (Error e = gc.agentCard.validate()) return clierr::usage(e.message());
  std::string url = gc.agentCard.url();
  auto doc = fetchCardDocument(ctx, gc, url, true);
  if (!doc.ok()) return doc.error();
  if (doc->card) return ResolvedAgent{doc->card.value(), std::nullopt, cardRequestUrl(url)};
  return agentFromCatalogDocument(ctx, gc, cardRequestUrl(url), doc->raw);
}

Result<model::AgentCard> getPublicAgentCard(const Context& ctx, GlobalConfig& gc) {
  if (!gc.agentCard.isSet())
    return clierr::usage("specify the agent card URL as an argument or with --agent-card");
  auto agent = resolveAgent(ctx, gc);
  if (!agent.ok()) return agent.error();
  return std::move(agent->card);
}

// getExtendedAgentCard builds a protocol client: it lives with client construction (agent_client.cpp).

}  // namespace kivo::cli
