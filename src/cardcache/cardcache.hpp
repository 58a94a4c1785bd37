// The card cache: per agent reference, the last result of looking at it — an Agent Card, the A2A
// agents an AI Catalog lists there, or the fact that nothing was found (a negative result). It spares
// network requests; the cache never decides freshness itself, each caller compares an entry's age with
// its own window.
//
//   cardcache::Cache cache(*cardcache::defaultRoot());         // entries in <root>/cards
//   cache.put("https://Agent.example.com", now, card, {}, "");
//   auto hit = cache.get("https://agent.example.com/.well-known/agent-card.json");   // the same entry
//   if (hit && hit->found() && hit->fresh(now, std::chrono::hours(24))) ...
//
// One file per reference, named after the SHA-256 digest of the reference's canonical form (key()), so
// spellings of one origin share a file and no reference can choose a path. Files are replaced whole by
// atomic writes (0600): a reader sees the old or the new entry, never a mix, and the last writer wins.
// There is no lock. Reading never fails: a missing, unreadable, oversized or undecodable file is no
// entry. A Cache built without a root is absent: it reads as empty and ignores writes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/time.hpp"
#include "protocol/model/card.hpp"

namespace kivo::cardcache {

// The largest entry file read: a card of the largest size kivo accepts from an agent (32 MiB), and room
// for the entry's own members.
inline constexpr size_t kMaxEntryBytes = size_t{34} << 20;

// An A2A agent listed by an AI Catalog found at a reference.
struct ListedAgent {
  std::string identifier;
  std::string displayName;  // may be empty
  std::string description;  // may be empty
};

// The result recorded for one reference.
struct CacheEntry {
  std::string ref;  // the reference as the writer gave it
  Timestamp fetchedAt;
  std::optional<protocol::model::AgentCard> card;
  std::vector<ListedAgent> agents;
  std::string error;  // why nothing was found; empty for a result

  // True when the entry holds a card or at least one agent; false for a negative result.
  bool found() const;
  // True when less than `window` has passed between fetchedAt and now.
  bool fresh(Timestamp now, Duration window) const;
};

// The default cache root: the per-user cache directory followed by "kivo-cli"
// ("resolving cache directory: %w").
Result<std::string> defaultRoot();

// The canonical form of a reference: for a URL with a host, scheme and host lower-cased, an empty path
// or "/" replaced by "/.well-known/agent-card.json", the fragment dropped and the query kept; any
// other text unchanged.
std::string key(std::string_view ref);

// The file name of a reference: the first 16 bytes of the SHA-256 digest of key(ref) in lower-case
// hexadecimal, followed by ".json".
std::string fileName(std::string_view ref);

class Cache {
 public:
  Cache() = default;  // absent
  // The cache in the directory "cards" under `root`.
  explicit Cache(const std::string& root);

  bool absent() const { return dir_.empty(); }
  const std::string& dir() const { return dir_; }

  // The file that holds the reference's entry, present or not; "" for an absent cache.
  std::string pathOf(std::string_view ref) const;
  // The entry of the reference, or nothing.
  std::optional<CacheEntry> get(std::string_view ref) const;
  // Records a result, replacing the reference's entry. An empty reference is refused ("cache entry
  // without a ref"); a failed write is "writing card cache entry: %w".
  Error put(std::string_view ref, Timestamp fetchedAt, const std::optional<protocol::model::AgentCard>& card,
            const std::vector<ListedAgent>& agents, std::string_view error) const;

 private:
  std::string dir_;
};

}  // namespace kivo::cardcache
