// Agent Cards in the command line: TLS roots from --ca-cert, fetching card documents with the
// invocation's headers and transport, and turning the --agent-card reference into a card.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aicatalog/aicatalog.hpp"
#include "aicatalog/registry.hpp"
#include "base/context.hpp"
#include "base/errors.hpp"
#include "cli/global_config.hpp"
#include "protocol/model/card.hpp"

namespace kivo::cli {

// Reported by the card parser of fetchCardDocument when the document is an AI Catalog rather than a
// card: "the document is an AI Catalog, not an Agent Card".
const Error& errCatalogDocument();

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
// --svc-param and --auth (unless `sendHeaders` is off) and of the credential helpers, over the
// invocation's transport; records the URL asked for in gc.cardUrl. Failures are classified
// card-resolution errors, except that an AI Catalog document is returned as raw bytes without a card
// when `allowCatalog` is set.
Result<CardDocument> fetchCardDocument(const Context& ctx, GlobalConfig& gc, const std::string& target,
                                       bool allowCatalog, bool sendHeaders = true);

// The URL a card reference is read from: the well-known card path under an origin (empty path or "/"),
// else the text unchanged (also when it does not parse).
std::string cardRequestUrl(std::string_view text);

// The outcome of resolving an agent reference.
struct ResolvedAgent {
  protocol::model::AgentCard card;
  std::optional<aicatalog::Entry> entry;  // the catalog entry the agent was found through, if any
  std::string cardUrl;                    // where the card was fetched from; empty for an embedded card
};

// Resolves --agent-card to a card, in this order: with --catalog, an identifier in that catalog; an
// AI Catalog identifier, in the registered catalogs; else a direct reference (validated and normalised
// before any network access), whose document may turn out to be an AI Catalog with one A2A agent.
Result<ResolvedAgent> resolveAgent(const Context& ctx, GlobalConfig& gc);

// ---- agents from AI Catalogs (catalog_agents.cpp) -------------------------------------------------

// A Fetcher for catalog documents over the invocation's HTTP transport.
aicatalog::Fetcher catalogFetcher(const GlobalConfig& gc);

// The registry of the AI Catalog store (gc.catalogDir, else the default directory). A store kivo
// cannot interpret is reported as "warning: %v; kivo will read it but not modify it".
Result<aicatalog::Registry> openCatalogs(GlobalConfig& gc);

// Entries gathered for a lookup, and the text naming where they came from ("catalog \"corp\"", a
// catalog URL, or "the registered catalogs").
struct CatalogScope {
  std::vector<aicatalog::Entry> entries;
  std::string scope;
  std::string fetchedFrom;  // the source of a catalog read for this call only; empty otherwise
};

// The entries of `catalog` (a registered name or source, or a catalog URL or path read for this call),
// or of every registered catalog when it is empty. Contacts are not part of the registered catalogs.
Result<CatalogScope> catalogEntries(const Context& ctx, GlobalConfig& gc, const std::string& catalog);

// The agent `identifier` in `catalog` (or in the registered catalogs), with its card.
Result<ResolvedAgent> agentFromCatalog(const Context& ctx, GlobalConfig& gc, const std::string& catalog,
                                       const std::string& identifier);

// The card of a catalog entry: its embedded data, else the document at its URL. The invocation's
// headers go with the request only when `credentialOrigin` is empty or the card URL is on that origin.
Result<ResolvedAgent> agentFromEntry(const Context& ctx, GlobalConfig& gc, const aicatalog::Entry& entry,
                                     const std::string& credentialOrigin = "");

// The only A2A agent of an AI Catalog document that was read at `source` in place of a card; nested
// catalogs are followed. Used when --agent-card names a catalog.
Result<ResolvedAgent> agentFromCatalogDocument(const Context& ctx, GlobalConfig& gc, const std::string& source,
                                               std::string_view document);

// A catalog or lookup failure classified for the user, with the hint that says what to do next.
Error catalogError(const Error& err);

// The identifiers of the entries, each once: the first ten joined with ", ", then " and %d more".
std::string listAgents(const std::vector<aicatalog::Entry>& entries);

// True for a text holding "://" or naming an existing file or directory.
bool isCatalogLocation(std::string_view text);

// The card that `card get` prints: the public card of --agent-card, or the extended card.
Result<protocol::model::AgentCard> getPublicAgentCard(const Context& ctx, GlobalConfig& gc);
Result<protocol::model::AgentCard> getExtendedAgentCard(const Context& ctx, GlobalConfig& gc);

}  // namespace kivo::cli
