// AI Catalog documents: the records of a catalog ("specVersion", "host", "entries"...) and of its
// entries, read from JSON with every member's type checked, and the choice of an entry's latest version.
//
//   auto doc = catalogdoc::parseJsonLimited(bytes);          // depth-limited, never throws
//   auto catalog = model::fromJson<catalogdoc::AICatalog>(*doc);
//   const catalogdoc::CatalogEntry* latest = catalogdoc::getLatest(catalog->entries, "urn:x:y");
//
// Members a record does not know are ignored by decoding; callers that must keep them hold the raw JSON.
// Nothing here fetches or verifies signatures.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/boxed.hpp"
#include "base/errors.hpp"
#include "protocol/model/json.hpp"

namespace kivo::protocol::catalogdoc {

using model::Json;

// Entry types: an A2A agent, and a nested AI Catalog.
inline constexpr std::string_view kAgentCardType = "application/a2a-agent-card+json";
inline constexpr std::string_view kCatalogType = "application/ai-catalog+json";

// Nesting allowed in a catalog document (objects and lists); deeper documents are refused when read.
inline constexpr int kMaxJsonDepth = 64;

struct HostInfo {
  std::string displayName;
  std::string identifier;        // opt
  std::string documentationUrl;  // opt
  std::string logoUrl;           // opt
};

struct Publisher {
  std::string identifier;
  std::string displayName;
  std::string identityType;  // opt
};

struct TrustSchema {
  std::string identifier;
  std::string version;
  std::string governanceUri;
  std::vector<std::string> verificationMethods;
};

struct Attestation {
  std::string type;
  std::string uri;
  std::string digest;
  uint64_t size = 0;
  std::string description;
};

struct Provenance {
  std::string relation;
  std::string sourceId;
  std::string sourceDigest;
  std::string registryUri;
  std::string statementUri;
  std::string signatureRef;
};

struct TrustSubject {
  std::string identifier;
  std::string version;
  std::string type;
  std::string digest;
  std::string url;
};

struct TrustManifest {
  std::string identity;
  std::string identityType;
  std::optional<TrustSchema> trustSchema;
  std::vector<Attestation> attestations;
  std::vector<Provenance> provenance;
  std::string privacyPolicyUrl;
  std::string termsOfServiceUrl;
  std::optional<TrustSubject> subject;
  std::string issuedAt;
  std::string expiresAt;
  std::string signature;
  model::Metadata extensions;
  // The manifest's JSON text as read (compact), so that it is written back unchanged.
  std::string raw;
};

struct CatalogEntry {
  std::string identifier;
  std::string displayName;  // opt
  std::string type;         // a media type
  std::string url;          // opt; may be relative to the document holding the entry
  Json data;                // opt (null when absent): the embedded artefact
  std::string version;      // opt
  std::string description;  // opt
  std::vector<std::string> tags;
  std::string updatedAt;  // opt; RFC 3339 text as written
  // Rarely present and large (a trust manifest is half the record otherwise): boxed, one pointer when
  // absent.
  Boxed<Publisher> publisher;
  Boxed<TrustManifest> trustManifest;
  model::Metadata extensions;

  bool isNestedCatalog() const { return type == kCatalogType; }
  bool isAgent() const { return type == kAgentCardType; }
  bool hasData() const { return !data.is_null(); }
  // "displayName", else the identifier's part after its last ":" or "/", else the whole identifier.
  std::string name() const;
};

struct AICatalog {
  std::string specVersion;
  std::optional<HostInfo> host;
  std::vector<CatalogEntry> entries;
  std::string signature;
  model::Metadata extensions;
};

// Parses JSON text, refusing documents nested deeper than kMaxJsonDepth
// ("invalid JSON: nested deeper than 64 levels"). Other failures read as model::parseJson's.
Result<Json> parseJsonLimited(std::string_view text);

// The entry among `entries` with this identifier that is its latest version, or nullptr when none has
// the identifier. Versions compare by semantic-version precedence after any leading "v"/"V" is
// replaced by one "v" (one or two numbers count as if the rest were 0); entries with such a version
// beat entries without; ties go to the strictly later "updatedAt" (unreadable or missing: earliest);
// with no version anywhere the strictly latest "updatedAt" wins, else the first entry.
// Works on any list of records derived from CatalogEntry.
template <class EntryList>
auto getLatest(const EntryList& entries, std::string_view identifier) -> decltype(&*std::begin(entries));

namespace detail {
// True when `candidate` replaces `current` as the latest (both have the same identifier).
bool isLater(const CatalogEntry& candidate, const CatalogEntry& current);
}  // namespace detail

template <class EntryList>
auto getLatest(const EntryList& entries, std::string_view identifier) -> decltype(&*std::begin(entries)) {
  decltype(&*std::begin(entries)) best = nullptr;
  for (const auto& e : entries) {
    if (e.identifier != identifier) continue;
    if (best == nullptr || detail::isLater(e, *best)) best = &e;
  }
  return best;
}

}  // namespace kivo::protocol::catalogdoc

namespace kivo::protocol::model {
template <>
Result<catalogdoc::HostInfo> fromJson<catalogdoc::HostInfo>(const Json& j);
template <>
Result<catalogdoc::Publisher> fromJson<catalogdoc::Publisher>(const Json& j);
template <>
Result<catalogdoc::TrustSchema> fromJson<catalogdoc::TrustSchema>(const Json& j);
template <>
Result<catalogdoc::Attestation> fromJson<catalogdoc::Attestation>(const Json& j);
template <>
Result<catalogdoc::Provenance> fromJson<catalogdoc::Provenance>(const Json& j);
template <>
Result<catalogdoc::TrustSubject> fromJson<catalogdoc::TrustSubject>(const Json& j);
template <>
Result<catalogdoc::TrustManifest> fromJson<catalogdoc::TrustManifest>(const Json& j);
template <>
Result<catalogdoc::CatalogEntry> fromJson<catalogdoc::CatalogEntry>(const Json& j);
template <>
Result<catalogdoc::AICatalog> fromJson<catalogdoc::AICatalog>(const Json& j);
}  // namespace kivo::protocol::model
