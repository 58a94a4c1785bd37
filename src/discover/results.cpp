/*
 * Keeps one JSON file per reference in a directory and reads it back. Reading and writing both
 * name the file by hashing cacheKey, which folds several spellings of a reference into one, so a
 * result stored under one spelling is found under another. A reader gets a complete entry or
 * nothing, and the entry carries its fetch time so that the caller can judge its age.
 */
#include "discover/results.hpp"

#include "atomicfile/atomicfile.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "discover/locks.hpp"
#include "protocol/model/json.hpp"

namespace kivo::discover {

namespace {

protocol::model::OrderedJson agentToJson(const CatalogAgent& a) {
  protocol::model::OrderedJson j = {{"identifier", a.identifier}};
  if (!a.displayName.empty()) j["displayName"] = a.displayName;
  if (!a.description.empty()) j["description"] = a.description;
  return j;
}

std::string textOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string cacheKey(std::string_view ref) {
  auto u = parseUrl(ref);
  if (!u.ok() || u->host.empty()) return std::string(ref);
  Url k = *u;
  k.scheme = toLower(k.scheme);
  k.host = toLower(k.host);
  if (k.path.empty() || k.path == "/") {
    k.path = "/.well-known/agent-card.json";
    k.rawPath.clear();
  }
  k.fragment.clear();
  k.rawFragment.clear();
  return k.toString();
}

std::optional<CachedResult> CardCacheDir::get(const std::string& ref) const {
  auto text = readFile(dir_ + "/" + hashName(cacheKey(ref)) + ".json");
  if (!text.ok()) return std::nullopt;
  auto doc = parseJsonDocument(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  CachedResult out;
  out.ref = textOf(*doc, "ref");
  auto at = parseRFC3339(textOf(*doc, "fetchedAt"));
  // A missing time reads as "", which does not parse, so an entry without a usable time counts as
  // a miss.
  if (!at.ok()) return std::nullopt;
  out.fetchedAt = *at;
  if (auto it = doc->find("card"); it != doc->end() && !it->is_null()) {
    auto card = protocol::model::fromJson<protocol::model::AgentCard>(*it);
    if (!card.ok()) return std::nullopt;
    out.card = card.take();
  }
  if (auto it = doc->find("agents"); it != doc->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object()) return std::nullopt;
      out.agents.push_back({textOf(a, "identifier"), textOf(a, "displayName"), textOf(a, "description")});
    }
  }
  out.error = textOf(*doc, "error");
  return out;
}

Error CardCacheDir::put(const CachedResult& entry) {
  if (entry.ref.empty()) return Error::msg("cache entry without a ref");
  protocol::model::OrderedJson j;
  j["ref"] = entry.ref;
  j["fetchedAt"] = formatRFC3339Nano(entry.fetchedAt);
  if (entry.card) j["card"] = protocol::model::toJson(*entry.card);
  if (!entry.agents.empty()) {
    j["agents"] = protocol::model::OrderedJson::array();
    for (const auto& a : entry.agents) j["agents"].push_back(agentToJson(a));
  }
  if (!entry.error.empty()) j["error"] = entry.error;
  // The name comes from the key while the stored ref keeps the caller's spelling; a put under
  // another spelling of the same key replaces this file.
  std::string path = dir_ + "/" + hashName(cacheKey(entry.ref)) + ".json";
  if (Error e = atomicfile::write(path, protocol::model::dumpJson(j), 0600)) return wrap(e, "writing card cache entry");
  return {};
}

}  // namespace kivo::discover
