// The registry of AI Catalogs the user registered, kept in the AI Catalog store: a directory shared
// with other AI Catalog tools, read and written in their layout.
//
//   <dir>/catalog.json              the registry: an AI Catalog whose entries are the registered catalogs
//   <dir>/refs.json                 fetched catalog URL -> content hash of its stored copy
//   <dir>/objects/<sha256>.json     stored copies of fetched documents, byte for byte, written once
//
//   auto registry = aicatalog::Registry::open(*aicatalog::defaultDir());
//   auto added = registry->add(ctx, fetcher, "corp", "catalog.example.com");
//   auto found = registry->entries(ctx, "corp");   // offline: read from the stored copies only
//
// Members kivo does not know (in the document, in entries, in their extensions) are kept and written
// back. A store whose files cannot be interpreted is still read, but `problem()` is set and every
// change is refused, so kivo never rewrites what another tool wrote in a form it does not understand.
// Files are replaced whole by atomic writes; there is no locking (last writer wins).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "aicatalog/aicatalog.hpp"

namespace kivo::aicatalog {

// The member of an entry's "extensions" that holds the store's bookkeeping of a registered catalog.
inline constexpr std::string_view kBookkeepingKey = "org.ai-catalog.ai-catalog-cli";
inline constexpr std::string_view kLocalIdentifierPrefix = "urn:ai-catalog:local:";

// "unrecognized AI Catalog store format in %s: %v": store files kivo cannot interpret.
class UnsupportedFormatError final : public ErrorNode {
 public:
  UnsupportedFormatError(std::string dir, Error err) : dir(std::move(dir)), err(std::move(err)) {}
  std::string message() const override;
  std::vector<Error> unwrap() const override { return {err}; }
  std::string dir;
  Error err;
};

// $AI_CATALOG_CACHE_DIR when set, else ~/.ai-catalog.
Result<std::string> defaultDir();

// The registry identifier kivo gives a catalog name: kLocalIdentifierPrefix and the first 8 hexadecimal
// digits of the SHA-256 digest of the lower-cased name.
std::string localIdentifier(std::string_view name);

// One registered catalog.
struct Catalog {
  std::string name;
  std::string source;  // normalised source URL
  std::string contentHash;
  int64_t entryCount = 0;  // entries that are not nested catalogs, nested levels included
  std::string lastUpdated;
  std::string sourceType;  // "oci" for catalogs imported from an OCI image layout by another tool
};

// The outcome of add and update.
struct Outcome {
  Catalog catalog;
  bool changed = false;  // catalog.json was rewritten
  std::vector<std::string> warnings;
};

class Registry {
 public:
  // Reads the store in `dir` (a missing directory is an empty registry). Only a file that exists but
  // cannot be read fails; files that cannot be interpreted set problem().
  static Result<Registry> open(std::string dir);

  const std::string& dir() const { return dir_; }
  // An UnsupportedFormatError naming every file and entry kivo could not interpret, or empty.
  const Error& problem() const { return problem_; }

  // The valid registered catalogs in file order.
  std::vector<Catalog> catalogs() const;
  // The valid catalog whose name or source equals the text, ignoring letter case; nullptr when none.
  const Catalog* find(std::string_view nameOrSource) const;

  // The entries of one registered catalog (or of all when `name` is empty), nested catalogs followed
  // offline through the stored copies. Never touches the network.
  Result<EntryList> entries(const Context& ctx, std::string_view name) const;

  // Fetches a catalog (and its nested catalogs), stores it and registers it under `name`.
  Result<Outcome> add(const Context& ctx, const Fetcher& fetcher, std::string_view name, std::string_view source);
  // Fetches a registered catalog again; unchanged content leaves catalog.json as it was.
  Result<Outcome> update(const Context& ctx, const Fetcher& fetcher, std::string_view nameOrSource);
  // Unregisters a catalog; its stored copy is deleted when no other catalog still reaches it.
  Result<Catalog> remove(const Context& ctx, std::string_view nameOrSource);

  // One entry of catalog.json: the catalog it describes (when valid) and its JSON members.
  struct Record {
    Catalog catalog;
    model::Json members;      // the entry object, bookkeeping included
    Error invalid;            // why the entry is ignored; empty for a valid one
  };

 private:
  struct Fetched {
    Catalog catalog;
    std::vector<std::string> warnings;
  };

  Error refuseWhenProblem() const;
  Record* findRecord(std::string_view nameOrSource);
  Result<Fetched> fetchSource(const Context& ctx, const Fetcher& fetcher, const std::string& source);
  Error writeRegistry() const;
  Error writeRefs() const;
  Result<bool> isReachable(const Context& ctx, const std::string& hash) const;

  std::string dir_;
  model::Json document_;  // the top-level members except "entries"
  std::vector<Record> records_;
  std::map<std::string, std::string> refs_;
  Error problem_;
};

}  // namespace kivo::aicatalog
