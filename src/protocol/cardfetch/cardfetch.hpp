// Fetching an Agent Card: from an agent's origin (at the well-known card path), from a card URL, or
// from a file URL; and parsing it, in either card generation (1.0 or 0.3), into the 1.0 AgentCard.
//
//   cardfetch::Resolver resolver{.client = http::Client(transport),
//                                .cardParser = cardfetch::anyGenerationParser()};
//   auto card = resolver.resolve(ctx, "https://agent.example",
//                                {cardfetch::withRequestHeader("Authorization", token)});
//
// Signatures are carried into the card as received; nothing here verifies them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "protocol/http/http.hpp"
#include "protocol/model/card.hpp"

namespace kivo::protocol::cardfetch {

// The path of the card under an agent's origin.
inline constexpr std::string_view kWellKnownCardPath = "/.well-known/agent-card.json";

// Turns the bytes of a card document into a card.
using Parser = std::function<Result<model::AgentCard>(std::string_view document)>;

// The strict parser: the document must be a card in the 1.0 JSON form.
Parser strictParser();
// The two-generation parser: reads 1.0 and 0.3 card documents into the 1.0 model.
Parser anyGenerationParser();

// The per-call request of resolve: header name to one value.
struct ResolveRequest {
  std::map<std::string, std::string> headers;
};
using ResolveOption = std::function<void(ResolveRequest&)>;

// Sets one request header; a later option for the same name replaces the earlier value.
ResolveOption withRequestHeader(std::string name, std::string value);

// A card request answered with a status other than 200: "card request failed, status: 404 Not Found".
class StatusNotOkError final : public ErrorNode {
 public:
  StatusNotOkError(int statusCode, std::string status) : statusCode(statusCode), status(std::move(status)) {}
  std::string message() const override { return "card request failed, status: " + status; }

  int statusCode;
  std::string status;  // the status line text, e.g. "404 Not Found"
};

// The URL a card is asked for: the target itself, or, when its path is empty or "/", the target joined
// with the well-known card path (scheme, host and query kept).
Result<std::string> cardUrl(std::string_view target);

struct Resolver {
  // Sends the card requests; an empty client uses the default transport.
  http::Client client;
  // Parses the document; empty means the strict parser.
  Parser cardParser;

  // Fetches and parses the card of `target`: an origin URL (empty path or "/"), a card URL, or a file URL.
  // Holds no per-call state, so one Resolver may serve concurrent calls.
  Result<model::AgentCard> resolve(const Context& ctx, std::string_view target,
                                   const std::vector<ResolveOption>& options = {}) const;
};

}  // namespace kivo::protocol::cardfetch
