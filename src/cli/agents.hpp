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
#include "base/time.hpp"
#include "cardcache/cardcache.hpp"
#include "cli/global_config.hpp"
#include "contacts/contacts.hpp"
#include "protocol/model/card.hpp"

namespace kivo::cli {

// Reported by the card parser of fetchCardDocument when the document is an AI Catalog rather than a
// card: "the document is an AI Catalog, not an Agent Card".
const Error& errCatalogDocument();

// Prints "warning: <text>" and a line break on standard error; fails only when that write fails.
Error writeWarning(const GlobalConfig& gc, std::string_view text);

// The current time in UTC, truncated to whole seconds: the times kivo stores.
Timestamp wholeSecondNow();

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

// Resolves --agent-card to a card, in this order: with --catalog, an identifier in that catalog; a
// contact name or an AI Catalog identifier, in the contact book (the contact's card is then cached);
// an AI Catalog identifier, in the registered catalogs; else a direct reference (validated and
// normalised before any network access), whose document may turn out to be an AI Catalog with one A2A
// agent. A contact name no contact holds is a direct reference, so a bare host name still resolves.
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
// or of every registered catalog when it is empty. With `leaveOutContacts`, the registered contact
// book is left out of "every registered catalog": resolution finds contacts through findContact only.
Result<CatalogScope> catalogEntries(const Context& ctx, GlobalConfig& gc, const std::string& catalog,
                                    bool leaveOutContacts);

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

// ---- contacts and the card cache (contact_agents.cpp) ---------------------------------------------

// The name the contact book is registered under in the AI Catalog store.
inline constexpr std::string_view kContactsCatalogName = "kivo-contacts";

// The path of the contact book: gc.contactsFile, else the default path.
Result<std::string> contactsPath(const GlobalConfig& gc);
// The contact book at contactsPath.
Result<contacts::Book> loadContacts(const GlobalConfig& gc);
// The contact of that name, or the classified "no contact named %q in %s".
Result<contacts::Contact> lookupContact(const contacts::Book& book, std::string_view name);
// A missing or existing contact as a usage error with the hint that says what to do; other errors
// unchanged.
Error contactError(const Error& err);
// Saves the book, then registers it in the AI Catalog store; a failed registration is only a warning.
Error saveContacts(const Context& ctx, GlobalConfig& gc, const contacts::Book& book);
// Registers the book in the AI Catalog store as kContactsCatalogName, or refreshes its registration.
// A store kivo cannot interpret is left alone.
Error registerContacts(const Context& ctx, GlobalConfig& gc, const contacts::Book& book);
// The catalog entry of the contact a reference names: the contact of exactly that name, else the
// contact whose identifier the reference is. Never fails: a book that cannot be read is reported as
// "warning: ignoring contacts: %v" and counts as empty.
std::optional<aicatalog::Entry> findContact(GlobalConfig& gc, const std::string& reference);

// The card cache root: gc.cacheDir, else the default.
Result<std::string> cacheRoot(const GlobalConfig& gc);
// The card cache of the invocation; absent (and logged as "card cache disabled: %v") when there is no
// cache root.
cardcache::Cache cardCache(const GlobalConfig& gc);
// Records a card fetched from `cardUrl`; nothing for an empty URL. A failure is only logged.
void cacheCard(const GlobalConfig& gc, const std::string& cardUrl, const protocol::model::AgentCard& card,
               Timestamp fetchedAt);

// How long a contact's cached card is used without fetching it again.
inline constexpr auto kContactCardWindow = std::chrono::hours(24);
// A contact's card known without a request, and when it was fetched (none for an embedded card).
struct CardOnHand {
  protocol::model::AgentCard card;
  std::optional<Timestamp> fetchedAt;
};
// The contact's embedded card, else its card from the cache when fetched less than 24 hours ago.
std::optional<CardOnHand> cachedContactCard(const GlobalConfig& gc, const cardcache::Cache& cache,
                                            const contacts::Contact& contact);

}  // namespace kivo::cli
