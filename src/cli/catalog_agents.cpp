// Agents found through AI Catalogs: the registered catalogs of the shared store, a catalog named with
// --catalog, or a catalog document met in place of an Agent Card.
#include <sys/stat.h>

#include <algorithm>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "cli/agents.hpp"
#include "clierr/card_resolution.hpp"
#include "clierr/clierr.hpp"
#include "protocol/cardfetch/cardfetch.hpp"

namespace kivo::cli {

namespace {

// Turns a catalog and an agent identifier, or a catalog document already in hand, into a resolved
// agent card. catalogEntries gathers the entries together with a label for messages and, for a
// catalog fetched just for this call, its location. One entry is then selected and agentFromEntry
// reads its card, using that location to decide whether request headers may go along. Failures
// from the catalog library pass through catalogError, which adds a hint. The label
// kRegisteredScope does double duty: catalogError compares against it to choose that hint, so both
// places must use the same constant.
constexpr const char* kRegisteredScope = "the registered catalogs";
constexpr size_t kListedAgents = 10;

constexpr const char* kUnknownCatalogHint =
    "run `kivo catalog list` to see registered catalogs, or pass a catalog URL";
constexpr const char* kSearchHint = "run `kivo catalog search` to find an agent's identifier";
constexpr const char* kRegisterHint =
    "register a catalog with `kivo catalog add <name> <url>`, or pass one with --catalog";
constexpr const char* kAmbiguousHint = "pick a catalog with --catalog <name>";

void logWarnings(const GlobalConfig& gc, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) gc.logf("warning: {}", w);
}

// The origin ("scheme://host") of a URL, "" when it has none.
std::string originOf(std::string_view url) {
  auto u = parseUrl(url);
  if (!u.ok() || u->host.empty()) return "";
  return u->scheme + "://" + toLower(u->host);
}

// A catalog given by location: fetched and read for this call only, never registered.
Result<CatalogScope> adHocCatalog(const Context& ctx, GlobalConfig& gc, const std::string& location) {
  auto source = aicatalog::normalizeSource(location);
  if (!source.ok()) return clierr::usage(fmt::format("invalid --catalog: {}", source.error()));
  // Comes before catalogFetcher, which builds its client from gc.httpTransport; runAdd and
  // runUpdate keep the same order.
  if (Error e = initTLS(gc)) return e;
  gc.logf("fetching catalog {}", clierr::redactUrl(*source));
  aicatalog::Fetcher fetcher = catalogFetcher(gc);
  auto bytes = fetcher.fetch(ctx, *source);
  if (!bytes.ok()) return catalogError(bytes.error());
  auto loaded = aicatalog::load(ctx, fetcher, *source, *bytes);
  if (!loaded.ok()) return catalogError(loaded.error());
  logWarnings(gc, loaded->warnings);
  // The location fills two roles: the label shown in messages, and fetchedFrom, from which
  // agentFromCatalog derives the credential origin.
  return CatalogScope{std::move(loaded->entries), *source, *source};
}

// The entries without those of the registered contact book (registered under its file URL).
Result<std::vector<aicatalog::Entry>> withoutContacts(const GlobalConfig& gc, const aicatalog::Registry& registry,
                                                      std::vector<aicatalog::Entry> entries) {
  // The book is looked up by its file URL, but entries carry the name of their catalog, so the
  // match below is on the name it was registered under. When the book is not registered, the
  // entries come back unchanged.
  auto path = contactsPath(gc);
  if (!path.ok()) return path.error();
  const aicatalog::Catalog* book = registry.find(contacts::fileUrl(*path));
  if (book == nullptr) return entries;
  std::erase_if(entries, [book](const aicatalog::Entry& e) { return e.catalog == book->name; });
  return entries;
}

}  // namespace

aicatalog::Fetcher catalogFetcher(const GlobalConfig& gc) {
  aicatalog::Fetcher fetcher;
  fetcher.client = protocol::http::Client(gc.httpTransport);
  return fetcher;
}

Result<aicatalog::Registry> openCatalogs(GlobalConfig& gc) {
  // An explicit gc.catalogDir wins; the default directory is worked out, and can fail, only when
  // none is set.
  std::string dir = gc.catalogDir;
  if (dir.empty()) {
    auto found = aicatalog::defaultDir();
    if (!found.ok()) return found.error();
    dir = *found;
  }
  auto registry = aicatalog::Registry::open(dir);
  if (!registry.ok()) return registry.error();
  // A registry with a problem is still returned, so callers can go on reading from it. The flush
  // before the stream check brings out a failed write here, and that failure ends the call.
  if (registry->problem()) {
    std::ostream& e = gc.errStream();
    e << "warning: " << registry->problem().message() << "; kivo will read it but not modify it\n";
    e.flush();
    if (!e) return Error::msg("writing a warning to standard error failed");
  }
  return registry;
}

Result<CatalogScope> catalogEntries(const Context& ctx, GlobalConfig& gc, const std::string& catalog,
                                    bool leaveOutContacts) {
  auto registry = openCatalogs(gc);
  if (!registry.ok()) return registry.error();
  // leaveOutContacts matters only in this branch. Naming the contact book as the catalog still
  // yields its entries.
  if (catalog.empty()) {
    auto all = registry->entries(ctx, "");
    if (!all.ok()) return all.error();
    logWarnings(gc, all->warnings);
    if (!leaveOutContacts) return CatalogScope{std::move(all->entries), kRegisteredScope, ""};
    auto left = withoutContacts(gc, *registry, std::move(all->entries));
    if (!left.ok()) return left.error();
    return CatalogScope{left.take(), kRegisteredScope, ""};
  }
  // Registered catalogs are tried before locations, so a registered name wins over a file of the
  // same name in the working directory.
  if (const aicatalog::Catalog* found = registry->find(catalog)) {
    auto one = registry->entries(ctx, found->name);
    if (!one.ok()) return one.error();
    logWarnings(gc, one->warnings);
    return CatalogScope{std::move(one->entries), "catalog " + quote(found->name), ""};
  }
  if (isCatalogLocation(catalog)) return adHocCatalog(ctx, gc, catalog);
  return catalogError(makeError<aicatalog::UnknownCatalogError>(catalog));
}

Result<ResolvedAgent> agentFromCatalog(const Context& ctx, GlobalConfig& gc, const std::string& catalog,
                                       const std::string& identifier) {
  // Contacts are left out here, so an identifier listed only in the contact book is not found
  // unless that book is named as the catalog.
  auto scope = catalogEntries(ctx, gc, catalog, true);
  if (!scope.ok()) return scope.error();
  auto entry = aicatalog::findAgent(scope->entries, identifier, scope->scope);
  if (!entry.ok()) return catalogError(entry.error());
  gc.logf("found {} in {}", identifier, entry->catalog);
  // fetchedFrom is empty for registered catalogs, which leaves agentFromEntry without an origin to
  // compare with.
  return agentFromEntry(ctx, gc, *entry, scope->fetchedFrom.empty() ? "" : originOf(scope->fetchedFrom));
}

Result<ResolvedAgent> agentFromCatalogDocument(const Context& ctx, GlobalConfig& gc, const std::string& source,
                                               std::string_view document) {
  gc.logf("{} is an AI Catalog, looking for its A2A agent", clierr::redactUrl(source));
  auto loaded = aicatalog::load(ctx, catalogFetcher(gc), source, document);
  if (!loaded.ok()) return catalogError(loaded.error());
  logWarnings(gc, loaded->warnings);
  // No identifier is available here to choose by, so selection is left to singleAgent;
  // gc.agentCard.raw is the reference the user gave.
  auto entry = aicatalog::singleAgent(loaded->entries, gc.agentCard.raw);
  if (!entry.ok()) return catalogError(entry.error());
  return agentFromEntry(ctx, gc, *entry, originOf(source));
}

Result<ResolvedAgent> agentFromEntry(const Context& ctx, GlobalConfig& gc, const aicatalog::Entry& entry,
                                     const std::string& credentialOrigin) {
  // A card embedded in the entry takes precedence over a URL: it is serialized back to text for
  // the card parser and nothing is fetched. The empty last field of the result records that there
  // was no URL.
  if (entry.hasData()) {
    auto card = protocol::cardfetch::anyGenerationParser()(entry.data.dump());
    if (!card.ok()) return clierr::cardResolution(wrap(card.error(), "card parsing failed"));
    return ResolvedAgent{card.take(), entry, ""};
  }
  auto url = aicatalog::entryUrl(entry);
  if (!url.ok()) return clierr::cardResolution(url.error());
  // A catalog read from one origin may list a card on another: the headers the user gave for the
  // catalog's origin do not follow it there.
  bool sendHeaders = credentialOrigin.empty() || originOf(*url) == credentialOrigin;
  if (!sendHeaders) gc.logf("not sending request headers to {}: not on the catalog's origin", clierr::redactUrl(*url));
  auto doc = fetchCardDocument(ctx, gc, *url, false, sendHeaders);
  if (!doc.ok()) return doc.error();
  return ResolvedAgent{doc->card.value(), entry, *url};
}

Error catalogError(const Error& err) {
  // An unknown catalog name is a mistake in the command line, so it returns as a usage error
  // before the card resolution classification below.
  if (as<aicatalog::UnknownCatalogError>(err) != nullptr) return clierr::usageWithHint(err.message(), kUnknownCatalogHint);
  clierr::ClassifiedError c = clierr::cardResolutionError(err);
  // The hint depends on what the search had to work with: agents to list if there were some,
  // advice to register a catalog if the registered ones offered none, otherwise advice to search.
  // Errors that match no branch keep the hint set by cardResolutionError.
  if (const auto* notFound = as<aicatalog::NotFoundError>(err)) {
    if (!notFound->agents.empty()) {
      c.hint = "A2A agents in " + notFound->scope + ": " + listAgents(notFound->agents);
    } else if (notFound->scope == kRegisteredScope) {
      c.hint = kRegisterHint;
    } else {
      c.hint = kSearchHint;
    }
  } else if (as<aicatalog::AmbiguousError>(err) != nullptr) {
    c.hint = kAmbiguousHint;
  } else if (const auto* noSingle = as<aicatalog::NoSingleAgentError>(err)) {
    if (!noSingle->agents.empty()) c.hint = "A2A agents in the catalog: " + listAgents(noSingle->agents);
  }
  return c.toError();
}

std::string listAgents(const std::vector<aicatalog::Entry>& entries) {
  // Duplicates are dropped by display text, keeping the order of first appearance, so an agent
  // listed in two catalogs shows once. With 12 distinct identifiers the result is the first 10
  // followed by "and 2 more".
  std::vector<std::string> identifiers;
  for (const aicatalog::Entry& e : entries) {
    std::string id = aicatalog::displayText(e.identifier);
    if (std::find(identifiers.begin(), identifiers.end(), id) == identifiers.end()) identifiers.push_back(id);
  }
  if (identifiers.size() <= kListedAgents) return joinStrings(identifiers, ", ");
  std::vector<std::string> shown(identifiers.begin(), identifiers.begin() + kListedAgents);
  return fmt::format("{} and {} more", joinStrings(shown, ", "), identifiers.size() - kListedAgents);
}

bool isCatalogLocation(std::string_view text) {
  // Text with a scheme counts as a location without being checked further. Anything else must
  // exist on disk, and a directory passes this test too.
  if (contains(text, "://")) return true;
  struct stat st {};
  return ::stat(std::string(text).c_str(), &st) == 0;
}

}  // namespace kivo::cli
