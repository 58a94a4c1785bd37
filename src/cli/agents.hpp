// Agent Cards in the command line: TLS roots from --ca-cert, fetching card documents with the
// invocation's headers and transport, and turning the --agent-card reference into a card.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "cli/global_config.hpp"
#include "protocol/model/card.hpp"

namespace kivo::cli {

// Reported by the card parser of fetchCardDocument when the document is an AI Catalog rather than a
// card: "the document is an AI Catalog, not an Agent Card".
const Error& errCatalogDocument();

// True when a document decodes as a JSON object with non-null "specVersion" and "entries".
bool isCatalogDocument(std::string_view document);

// Loads --ca-cert once: the HTTP transport then trusts exactly its certificates, and gc.rootCAs keeps
// them for gRPC. A missing file or one without certificates is a usage error.
Error initTLS(GlobalConfig& gc);

// A fetched card document: the parsed card (absent when the document is an AI Catalog and the caller
// accepts one) and the raw bytes.
struct CardDocument {
  std::optional<protocol::model::AgentCard> card;
  std::string raw;
};

// Fetches and parses the card at `target` (an origin, a card URL or a file URL) with the headers of
// --svc-param and --auth, over the invocation's transport; records the URL asked for in gc.cardUrl.
// Failures are classified card-resolution errors, except that an AI Catalog document is returned as
// raw bytes without a card when `allowCatalog` is set.
Result<CardDocument> fetchCardDocument(const Context& ctx, GlobalConfig& gc, const std::string& target,
                                       bool allowCatalog);

// The URL a card reference is read from: the well-known card path under an origin (empty path or "/"),
// else the text unchanged (also when it does not parse).
std::string cardRequestUrl(std::string_view text);

// The outcome of resolving an agent reference.
struct ResolvedAgent {
  protocol::model::AgentCard card;
  std::string cardUrl;  // where the card was fetched from
};

// Resolves --agent-card to a card: validates and normalises the reference (usage errors before any
// network access) and fetches the card document.
Result<ResolvedAgent> resolveAgent(const Context& ctx, GlobalConfig& gc);

// The card that `card get` prints: the public card of --agent-card, or the extended card.
Result<protocol::model::AgentCard> getPublicAgentCard(const Context& ctx, GlobalConfig& gc);
Result<protocol::model::AgentCard> getExtendedAgentCard(const Context& ctx, GlobalConfig& gc);

}  // namespace kivo::cli
