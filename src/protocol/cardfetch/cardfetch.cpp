/*
 * Turns a target into an agent card in three steps: work out the card's URL, load the document
 * from a file or over HTTP, and parse it. A failure in any step ends the call, and most errors are
 * wrapped with the step they came from. The parsers are plain function objects, so the resolver
 * does not need to know which card generation it reads.
 */
#include "protocol/cardfetch/cardfetch.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "protocol/cardfetch/cardconv.hpp"
#include "protocol/model/json.hpp"

namespace kivo::protocol::cardfetch {

namespace {

Result<std::string> readFileUrl(const Url& u, const std::string& cardLocation) {
  if (!u.host.empty() && u.host != "localhost") {
    return Error::msg("unsupported file URL host " + quote(u.host) +
                      ", only an empty host or localhost is allowed");
  }
  std::string path = u.path.empty() ? u.opaque : u.path;
  if (path.empty()) return Error::msg("file URL " + quote(cardLocation) + " has no path");
  auto data = readFile(path);
  if (!data.ok()) return wrap(data.error(), "failed to read card file");
  return data;
}

Result<std::string> fetch(const Context& ctx, const http::Client& client, const std::string& cardLocation,
                          const ResolveRequest& request) {
  http::Request req;
  req.method = "GET";
  req.url = cardLocation;
  // Each map entry is added on its own, so two names differing only in case both reach the wire.
  for (const auto& [name, value] : request.headers) req.headers.add(name, value);

  auto resp = client.send(ctx, std::move(req));
  if (!resp.ok()) return wrap(resp.error(), "card request failed");

  // Closing can fail after the body has been read in full, so such a failure is logged and does
  // not change the result.
  auto closeBody = [&]() {
    if (Error e = resp->body->close()) {
      log::from(ctx).error("failed to close response body", {{"from", cardLocation}, {"error", e.message()}});
    }
  };
  if (resp->statusCode != 200) {
    closeBody();
    return makeError<StatusNotOkError>(resp->statusCode, resp->status);
  }
  auto body = http::readAll(*resp->body);
  // This comes before the check of body, so that the response is closed whether or not reading
  // succeeded.
  closeBody();
  if (!body.ok()) return wrap(body.error(), "failed to read card response");
  return body;
}

}  // namespace

Parser strictParser() {
  return [](std::string_view document) -> Result<model::AgentCard> {
    return model::fromJsonText<model::AgentCard>(document);
  };
}

Parser anyGenerationParser() {
  return [](std::string_view document) -> Result<model::AgentCard> {
    auto doc = model::parseJson(document);
    if (!doc.ok()) return doc.error();
    auto v1 = detail::toV1Card(*doc);
    if (!v1.ok()) return v1.error();
    return model::fromJson<model::AgentCard>(*v1);
  };
}

ResolveOption withRequestHeader(std::string name, std::string value) {
  return
      [name = std::move(name), value = std::move(value)](ResolveRequest& req) { req.headers[name] = value; };
}

Result<std::string> cardUrl(std::string_view target) {
  auto u = parseUrl(target);
  if (!u.ok()) return wrap(u.error(), "url construction failed");
  if (u->path.empty() || u->path == "/") {
    Url joined = *u;
    joined.path = std::string(kWellKnownCardPath);
    // The copied rawPath belongs to the old path and must not linger beside the new one.
    joined.rawPath.clear();
    return joined.toString();
  }
  return std::string(target);
}

Result<model::AgentCard> Resolver::resolve(const Context& ctx, std::string_view target,
                                           const std::vector<ResolveOption>& options) const {
  ResolveRequest request;
  for (const auto& opt : options) opt(request);

  auto cardLocation = cardUrl(target);
  if (!cardLocation.ok()) return cardLocation.error();
  // cardUrl returns text, so the location is parsed again here to learn its scheme.
  auto u = parseUrl(*cardLocation);
  if (!u.ok()) return wrap(u.error(), "url parsing failed");

  // The headers set by the options matter for HTTP alone; a file is read without them.
  auto document = u->scheme == "file" ? readFileUrl(*u, *cardLocation) : fetch(ctx, client, *cardLocation, request);
  if (!document.ok()) return document.error();

  // Both branches end as a temporary, cardParser being copied, and the const reference keeps that
  // temporary alive until the function returns.
  const Parser& parse = cardParser ? cardParser : strictParser();
  auto card = parse(*document);
  if (!card.ok()) return wrap(card.error(), "card parsing failed");
  return card;
}

}  // namespace kivo::protocol::cardfetch
