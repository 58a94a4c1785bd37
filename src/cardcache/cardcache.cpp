/*
 * Keeps the outcome of each card lookup as a small JSON file and reads it back. A reference passes
 * through key(), which folds equivalent spellings together, then through fileName(), which hashes
 * the result, so put and get reach the same file without an index. The encoder and decoder below
 * must agree on member names, since put writes what get later decodes. The Cache object holds just
 * its directory path, so the files are the only state calls share.
 */
#include "cardcache/cardcache.hpp"

#include "atomicfile/atomicfile.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "protocol/model/codec.hpp"

namespace kivo::cardcache {

namespace model = protocol::model;

namespace {

constexpr mode_t kEntryPerm = 0600;
constexpr std::string_view kWellKnownCardPath = "/.well-known/agent-card.json";
constexpr size_t kNameDigestBytes = 16;

// Stops at the first bad element with earlier agents already in `out`; decodeEntry then fails as a
// whole, so a partial list never reaches a caller.
Error decodeAgents(const model::Json& j, std::vector<ListedAgent>& out) {
  if (!j.is_array()) return model::detail::typeError(j, {"cache entry", "agents"}, "list");
  for (const model::Json& item : j) {
    ListedAgent agent;
    model::detail::Reader r(item, "listed agent");
    r.field("identifier", agent.identifier).field("displayName", agent.displayName).field("description", agent.description);
    if (Error e = r.error()) return e;
    out.push_back(std::move(agent));
  }
  return {};
}

Result<CacheEntry> decodeEntry(const model::Json& j) {
  if (!j.is_object()) return Error::msg("not a JSON object");
  CacheEntry entry;
  std::string fetchedAt;
  model::detail::Reader r(j, "cache entry");
  r.field("ref", entry.ref)
      .field("fetchedAt", fetchedAt)
      .field("error", entry.error)
      .custom("card",
              [&entry](const model::Json& card) -> Error {
                auto decoded = model::fromJson<model::AgentCard>(card);
                if (!decoded.ok()) return decoded.error();
                entry.card = decoded.take();
                return {};
              })
      .custom("agents", [&entry](const model::Json& agents) { return decodeAgents(agents, entry.agents); });
  if (Error e = r.error()) return e;
  auto at = parseRFC3339(fetchedAt);
  if (!at.ok()) return at.error();
  entry.fetchedAt = *at;
  return entry;
}

// Members without content are left out: a negative result with no card or agents is written as
// just ref, fetchedAt and error.
model::OrderedJson encodeEntry(std::string_view ref, Timestamp fetchedAt,
                               const std::optional<model::AgentCard>& card, const std::vector<ListedAgent>& agents,
                               std::string_view error) {
  model::OrderedJson j;
  j["ref"] = std::string(ref);
  j["fetchedAt"] = formatRFC3339Nano(fetchedAt);
  if (card) j["card"] = model::toJson(*card);
  if (!agents.empty()) {
    model::OrderedJson list = model::OrderedJson::array();
    for (const ListedAgent& a : agents) {
      model::OrderedJson item;
      item["identifier"] = a.identifier;
      if (!a.displayName.empty()) item["displayName"] = a.displayName;
      if (!a.description.empty()) item["description"] = a.description;
      list.push_back(std::move(item));
    }
    j["agents"] = std::move(list);
  }
  if (!error.empty()) j["error"] = std::string(error);
  return j;
}

}  // namespace

bool CacheEntry::found() const {
  return card.has_value() || !agents.empty();
}

// The comparison is strict, so an entry exactly `window` old is already stale.
bool CacheEntry::fresh(Timestamp now, Duration window) const {
  return now - fetchedAt < window;
}

Result<std::string> defaultRoot() {
  auto dir = userCacheDir();
  if (!dir.ok()) return wrap(dir.error(), "resolving cache directory");
  return *dir + "/kivo-cli";
}

std::string key(std::string_view ref) {
  auto u = parseUrl(ref);
  // Text that does not parse or has no host is keyed verbatim, so there even a change of letter
  // case gives another file.
  if (!u.ok() || u->host.empty()) return std::string(ref);
  u->scheme = toLower(u->scheme);
  u->host = toLower(u->host);
  if (u->path.empty() || u->path == "/") {
    u->path = std::string(kWellKnownCardPath);
    // rawPath is the encoding of the path just replaced, so it must go with it.
    u->rawPath.clear();
  }
  u->fragment.clear();
  u->rawFragment.clear();
  return u->toString();
}

std::string fileName(std::string_view ref) {
  // 16 digest bytes give 32 hex digits, 37 characters with the suffix. Changing this or key()
  // orphans the files already written.
  return hexEncode(sha256(key(ref)).substr(0, kNameDigestBytes)) + ".json";
}

// An empty root must leave dir_ empty, as absent() tests that; appending regardless would give
// "/cards".
Cache::Cache(const std::string& root) : dir_(root.empty() ? std::string() : root + "/cards") {}

std::string Cache::pathOf(std::string_view ref) const {
  if (absent()) return "";
  return dir_ + "/" + fileName(ref);
}

std::optional<CacheEntry> Cache::get(std::string_view ref) const {
  if (absent()) return std::nullopt;
  auto bytes = readFileWithin(pathOf(ref), kMaxEntryBytes);
  if (!bytes.ok()) return std::nullopt;
  auto json = parseJsonDocument(*bytes);
  if (!json.ok()) return std::nullopt;
  auto entry = decodeEntry(*json);
  if (!entry.ok()) return std::nullopt;
  // The entry's ref may be a different spelling from the one asked for, because it is returned as
  // the last writer gave it.
  return entry.take();
}

Error Cache::put(std::string_view ref, Timestamp fetchedAt, const std::optional<model::AgentCard>& card,
                 const std::vector<ListedAgent>& agents, std::string_view error) const {
  // This check comes first, so an absent cache reports success even for an empty ref.
  if (absent()) return {};
  if (ref.empty()) return Error::msg("cache entry without a ref");
  std::string text = model::dumpJson(encodeEntry(ref, fetchedAt, card, agents, error));
  if (Error e = atomicfile::write(dir_ + "/" + fileName(ref), text, kEntryPerm)) {
    return errorfWith(e, "writing card cache entry: {}", e);
  }
  return {};
}

}  // namespace kivo::cardcache
