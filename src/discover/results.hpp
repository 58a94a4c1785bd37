// What discovery keeps in the card cache and for how long: per reference (an origin for its Agent Card,
// the origin's AI Catalog URL for its agents) the last result, found or negative. The hook only reads;
// the prober writes. The cache never decides freshness; these windows do.
#pragma once

#include <chrono>
#include <string_view>

namespace kivo::discover {

// A found result is looked at again after a day, a negative one after six hours.
inline constexpr auto kFoundWindow = std::chrono::hours(24);
inline constexpr auto kNegativeWindow = std::chrono::hours(6);
// Where an origin's AI Catalog is looked for; the origin itself stands for its Agent Card.
inline constexpr std::string_view kCatalogPath = "/.well-known/ai-catalog.json";

}  // namespace kivo::discover
