// What discovery reads and writes in the card cache: per reference (an origin for its Agent Card, an
// AI Catalog URL for its agents) the last result, found or negative, with the time it was obtained.
// The hook only reads; the prober writes. Freshness is the caller's decision (kFoundWindow,
// kNegativeWindow).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/time.hpp"
#include "protocol/model/card.hpp"

namespace kivo::discover {

// A found result is looked at again after a day, a negative one after six hours.
inline constexpr auto kFoundWindow = std::chrono::hours(24);
inline constexpr auto kNegativeWindow = std::chrono::hours(6);
// Where an origin's AI Catalog is looked for; the origin itself stands for its Agent Card.
inline constexpr std::string_view kCatalogPath = "/.well-known/ai-catalog.json";

// An A2A agent an AI Catalog lists.
struct CatalogAgent {
  std::string identifier{};
  std::string displayName{};
  std::string description{};
};

struct CachedResult {
  std::string ref{};
  Timestamp fetchedAt{};
  std::optional<protocol::model::AgentCard> card{};
  std::vector<CatalogAgent> agents{};
  std::string error{};  // why nothing was found

  bool found() const { return card.has_value() || !agents.empty(); }
  // Younger than `window` at `now`.
  bool fresh(Timestamp now, Duration window) const { return now - fetchedAt < window; }
};

// The card cache as discovery sees it. Several processes share it; writes replace an entry whole.
class ResultCache {
 public:
  virtual ~ResultCache() = default;
  // The entry of a reference; nothing when there is none or it cannot be read.
  virtual std::optional<CachedResult> get(const std::string& ref) const = 0;
  virtual Error put(const CachedResult& entry) = 0;
};

}  // namespace kivo::discover

namespace kivo::discover {

// The card cache in its directory ("cards" under the cache root): one file per reference, named after
// the reference's canonical form (cacheKey), holding {"ref", "fetchedAt", "card", "agents", "error"}.
// Unreadable or undecodable files read as no entry.
class CardCacheDir final : public ResultCache {
 public:
  explicit CardCacheDir(std::string dir) : dir_(std::move(dir)) {}
  std::optional<CachedResult> get(const std::string& ref) const override;
  Error put(const CachedResult& entry) override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The canonical form of a reference: scheme and host lower-cased, an empty or "/" path replaced by the
// card path, the fragment dropped; a reference that is no URL with a host is kept as it is.
std::string cacheKey(std::string_view ref);

}  // namespace kivo::discover
