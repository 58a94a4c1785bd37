// AI Catalogs: reading catalog documents (http, https and file URLs, 10 MiB each), following nested
// catalogs within fixed limits, and finding the A2A agents they list. The registry of catalogs the user
// registered, kept in the store shared with other AI Catalog tools, is in registry.hpp.
//
//   aicatalog::Fetcher fetcher{http::Client(transport)};
//   auto source = aicatalog::normalizeSource("example.com");   // https://example.com/.well-known/ai-catalog.json
//   auto bytes = fetcher.fetch(ctx, *source);
//   auto found = aicatalog::load(ctx, fetcher, *source, *bytes); // nested catalogs followed
//   auto agent = aicatalog::findAgent(found->entries, "urn:example:agent", *source);
//   auto cardUrl = aicatalog::entryUrl(*agent);     // where its card is
//
// Every byte read is treated as hostile: documents are size- and depth-limited, a walk opens at most
// kMaxNestedCatalogs catalogs and kMaxWalkMiB of them, nests at most kMaxNestingDepth levels, and an
// https catalog can never lead to a plain http or a local file URL (neither by reference nor by redirect).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "protocol/catalogdoc/catalogdoc.hpp"
#include "protocol/http/http.hpp"

namespace kivo::aicatalog {

namespace http = protocol::http;
namespace model = protocol::model;

inline constexpr size_t kMaxDocumentMiB = 10;                         // one catalog document
inline constexpr size_t kMaxDocumentBytes = kMaxDocumentMiB << 20;
inline constexpr int kMaxNestingDepth = 4;                            // the top document is level 0
inline constexpr size_t kMaxNestedCatalogs = 100;                     // distinct URLs per walk
inline constexpr size_t kMaxWalkMiB = 32;                             // nested documents read per walk
inline constexpr std::string_view kAcceptHeader = "application/ai-catalog+json, application/json";
inline constexpr std::string_view kWellKnownPath = "/.well-known/ai-catalog.json";

// An entry of a catalog together with where it was found.
struct Entry : protocol::catalogdoc::CatalogEntry {
  // The catalog the entry was found through: the registered name, or the source URL of a catalog read
  // for one call. Entries of nested catalogs carry the name of the top-level one.
  std::string catalog;
  std::string base;  // URL of the document holding the entry; its "url" resolves against this
  std::string raw;   // the entry's JSON text
};

// Entries gathered from one or more catalogs, with the warnings about what was skipped.
struct EntryList {
  std::vector<Entry> entries;
  std::vector<std::string> warnings;
};

// ---- errors ----------------------------------------------------------------------------------------

// "no registered catalog matches %q"
class UnknownCatalogError final : public ErrorNode {
 public:
  explicit UnknownCatalogError(std::string name) : name(std::move(name)) {}
  std::string message() const override;
  std::string name;
};

// "%q in %s is a %s entry, not an A2A agent" (when `type` is set), else "no A2A agent %q in %s".
class NotFoundError final : public ErrorNode {
 public:
  NotFoundError(std::string identifier, std::string scope, std::string type, std::vector<Entry> agents)
      : identifier(std::move(identifier)), scope(std::move(scope)), type(std::move(type)), agents(std::move(agents)) {}
  std::string message() const override;
  std::string identifier;
  std::string scope;
  std::string type;
  std::vector<Entry> agents;  // every A2A agent in scope, without repeats
};

// "A2A agent %q is listed by more than one catalog: %s"
class AmbiguousError final : public ErrorNode {
 public:
  AmbiguousError(std::string identifier, std::vector<std::string> catalogs)
      : identifier(std::move(identifier)), catalogs(std::move(catalogs)) {}
  std::string message() const override;
  std::string identifier;
  std::vector<std::string> catalogs;
};

// "%s is an AI Catalog with %d A2A agents; pick one with --catalog %s -a <identifier>", or
// "%s is an AI Catalog with no A2A agents".
class NoSingleAgentError final : public ErrorNode {
 public:
  NoSingleAgentError(std::string source, std::vector<Entry> agents)
      : source(std::move(source)), agents(std::move(agents)) {}
  std::string message() const override;
  std::string source;
  std::vector<Entry> agents;
};

// "fetching %s: %s": a catalog request answered with a status other than 200.
class StatusError final : public ErrorNode {
 public:
  StatusError(std::string url, int statusCode, std::string status)
      : url(std::move(url)), statusCode(statusCode), status(std::move(status)) {}
  std::string message() const override;
  std::string url;
  int statusCode;
  std::string status;
};

// ---- reading documents -----------------------------------------------------------------------------

// Reads catalog documents. Requests carry only the Accept header; redirects are followed up to ten times,
// never from https to http.
struct Fetcher {
  http::Client client;  // an empty transport uses the default one

  // The document at an http, https or file URL (file: empty host or "localhost"), at most
  // kMaxDocumentBytes ("%s is larger than 10 MiB").
  Result<std::string> fetch(const Context& ctx, std::string_view url) const;
};

// The source URL of a catalog as the user gives it: a URL, a local path (a "file" URL of its absolute
// path) or a bare host ("https://" prefixed); an http(s) URL without a path gets kWellKnownPath.
Result<std::string> normalizeSource(std::string_view text);

// Resolves an entry's reference against the URL of its document. https results are allowed from any
// base, http only from http and file bases, file only from file bases: "%s may not be loaded from %s".
Result<std::string> resolveReference(std::string_view base, std::string_view reference);

// The absolute URL of an entry's artefact ("url" against `base`, same rules as resolveReference).
Result<std::string> entryUrl(const Entry& entry);

// The entries of a document and of the catalogs nested in it (fetched with `fetcher`); the nested-catalog
// entries themselves are included. `source` names the catalog and is the base of its references.
// Failures of nested catalogs are warnings; a document that is no catalog or a cancelled context fails.
Result<EntryList> load(const Context& ctx, const Fetcher& fetcher, const std::string& source,
                       std::string_view document);

// The entries of this document only.
Result<std::vector<Entry>> parse(const std::string& source, std::string_view document);

// True for a JSON object with non-null "specVersion" and "entries".
bool isCatalogDocument(std::string_view document);

// True for a text longer than four characters that begins with "urn:" (any case) and names no
// existing file or directory.
bool isIdentifier(std::string_view text);

// A text read from a catalog made safe to show on a terminal: control characters (C0, DEL and C1)
// become blanks and bytes that are not UTF-8 become U+FFFD, so no escape sequence reaches the terminal.
std::string displayText(std::string_view text);

// ---- finding agents --------------------------------------------------------------------------------

// The A2A agents of the list, each (catalog, identifier, version) once, first occurrence kept.
std::vector<Entry> agentsOf(const std::vector<Entry>& entries);

// The A2A agent with exactly this identifier: its latest version; several catalogs listing it is an
// AmbiguousError, none a NotFoundError naming `scope` ("contacts", "catalog \"corp\""...).
Result<Entry> findAgent(const std::vector<Entry>& entries, std::string_view identifier, std::string_view scope);

// The only A2A agent of a catalog read from `source`; otherwise a NoSingleAgentError.
Result<Entry> singleAgent(const std::vector<Entry>& entries, std::string_view source);

// The A2A agents whose identifier, display name, description or a tag contains the query, ignoring
// case; an empty query keeps all.
std::vector<Entry> search(const std::vector<Entry>& entries, std::string_view query);

}  // namespace kivo::aicatalog
