// Finding A2A agents among catalog entries.
#include <algorithm>
#include <set>
#include <tuple>

#include "aicatalog/aicatalog.hpp"
#include "base/strings.hpp"

namespace kivo::aicatalog {

// Walks the text once, copying printable runs whole and judging the rest one sequence at a time.
// An escape byte followed by "[0m" comes out as " [0m": the control byte is blanked and the
// printable remainder stays.
std::string displayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A run of printable ASCII (nearly all text) is copied as it is.
    size_t plain = printableAsciiEnd(text, i);
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    auto byte = static_cast<unsigned char>(text[i]);
    // The length of a well-formed UTF-8 sequence starting here, 0 when there is none.
    size_t len = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    // The bounds test must come before the loop below, which reads up to `len - 1` bytes past `i`.
    // Lead bytes 0xC0 and 0xC1 are refused because they could only encode ASCII in an overlong
    // form.
    if (len == 0 || i + len > text.size() || (len == 2 && byte < 0xC2)) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    bool wellFormed = true;
    for (size_t k = 1; k < len; ++k) wellFormed = wellFormed && (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    // Only the lead byte is replaced and skipped, so the bytes after it are judged afresh: E2 41
    // becomes U+FFFD followed by "A".
    if (!wellFormed) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    bool c0 = byte < 0x20 || byte == 0x7F;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 9B becomes a single blank while C2 A0
    // is kept.
    bool c1 = len == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (c0 || c1) {
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace {

// The A2A agents among the entries, each (catalog, identifier, version) once: the first entry with it.
// Pointers into `entries`, so a search copies only what it returns.
std::vector<const Entry*> distinctAgents(const std::vector<Entry>& entries) {
  // The keys are views into the entries' own strings, so `entries` must stay unchanged while this
  // runs.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  std::vector<const Entry*> agents;
  for (const Entry& e : entries) {
    if (!e.isAgent()) continue;
    if (seen.emplace(e.catalog, e.identifier, e.version).second) agents.push_back(&e);
  }
  return agents;
}

// Whether `text` contains `lowered` (already in lower case), ignoring ASCII case, without a copy.
bool containsLowered(std::string_view text, std::string_view lowered) {
  // Without this, an empty text would not match an empty query, because std::search would return
  // its end.
  if (lowered.empty()) return true;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Only the text side is folded, so a capital letter in `lowered` would never match.
  auto it = std::search(text.begin(), text.end(), lowered.begin(), lowered.end(),
                        [&](char a, char b) { return lower(a) == b; });
  return it != text.end();
}

}  // namespace

std::vector<Entry> agentsOf(const std::vector<Entry>& entries) {
  std::vector<Entry> agents;
  for (const Entry* e : distinctAgents(entries)) agents.push_back(*e);
  return agents;
}

Result<Entry> findAgent(const std::vector<Entry>& entries, std::string_view identifier, std::string_view scope) {
  std::vector<Entry> matches;
  std::string otherType;
  std::vector<std::string> catalogs;
  for (const Entry& e : entries) {
    if (e.identifier != identifier) continue;
    // The type is kept only for the error, which uses it when no agent has this identifier; with
    // several such entries the last one's type wins.
    if (!e.isAgent()) {
      otherType = e.type;
      continue;
    }
    matches.push_back(e);
    // Each catalog is noted once, so versions 1.0 and 1.1 in one catalog are not ambiguous, while
    // the same identifier in two catalogs is.
    if (std::find(catalogs.begin(), catalogs.end(), e.catalog) == catalogs.end()) catalogs.push_back(e.catalog);
  }
  if (matches.empty()) {
    return makeError<NotFoundError>(std::string(identifier), std::string(scope), otherType, agentsOf(entries));
  }
  if (catalogs.size() > 1) return makeError<AmbiguousError>(std::string(identifier), catalogs);
  const Entry* latest = protocol::catalogdoc::getLatest(matches, identifier);
  return latest != nullptr ? *latest : matches.front();
}

Result<Entry> singleAgent(const std::vector<Entry>& entries, std::string_view source) {
  // Repeats are dropped before counting, but two versions of one agent count as two and give the
  // error.
  std::vector<Entry> agents = agentsOf(entries);
  if (agents.size() == 1) return agents.front();
  return makeError<NoSingleAgentError>(std::string(source), std::move(agents));
}

std::vector<Entry> search(const std::vector<Entry>& entries, std::string_view query) {
  // Lowered once here, as `containsLowered` expects, rather than for every field compared.
  std::string wanted = toLower(query);
  auto matches = [&](const Entry& e) {
    if (containsLowered(e.identifier, wanted) || containsLowered(e.name(), wanted) ||
        containsLowered(e.description, wanted)) {
      return true;
    }
    return std::any_of(e.tags.begin(), e.tags.end(), [&](const std::string& t) { return containsLowered(t, wanted); });
  };
  std::vector<Entry> found;
  for (const Entry* e : distinctAgents(entries)) {
    if (wanted.empty() || matches(*e)) found.push_back(*e);
  }
  return found;
}

}  // namespace kivo::aicatalog
