/*
 * Decodes catalog documents into their records, and holds the rules for naming an entry and for
 * telling which of two entries is later. Parsing text and decoding are separate steps:
 * parseJsonLimited turns text into JSON under a depth limit, and the fromJson specializations turn
 * JSON into records. Those sit in the model namespace because they specialize its template. They
 * share one pattern: a Reader fills the fields of a fresh value, and its error is checked once at
 * the end, before the value is returned.
 */
#include "protocol/catalogdoc/catalogdoc.hpp"

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/semver.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "protocol/model/codec.hpp"

namespace kivo::protocol::catalogdoc {

namespace {

using model::detail::Reader;

// The version as a semantic version, when it reads as one once its leading "v"s are replaced by one.
std::optional<SemVer> versionKey(const std::string& version) {
  if (version.empty()) return std::nullopt;
  // "1.2.0", "v1.2.0" and "V1.2.0" all become "v1.2.0" here and so compare as equal.
  auto v = parseSemVer("v" + std::string(trimLeft(version, "vV")));
  if (!v.ok()) return std::nullopt;
  return *v;
}

// The entry's "updatedAt" as a time; unreadable or missing is the earliest time.
Timestamp updatedTime(const CatalogEntry& e) {
  if (e.updatedAt.empty()) return Timestamp::min();
  auto t = parseRFC3339(e.updatedAt);
  return t.ok() ? *t : Timestamp::min();
}

}  // namespace

std::string CatalogEntry::name() const {
  if (!displayName.empty()) return displayName;
  size_t cutAt = identifier.find_last_of(":/");
  // The part after the last ":" or "/" serves as the name, so "urn:agents:weather" gives
  // "weather". If nothing follows the separator, as in "agents/", the whole identifier is used
  // rather than an empty name.
  if (cutAt != std::string::npos && cutAt + 1 < identifier.size()) return identifier.substr(cutAt + 1);
  return identifier;
}

Result<Json> parseJsonLimited(std::string_view text) {
  // The nesting limit keeps a deeply nested document from being parsed to its end.
  Result<Json> j = parseJsonDocument(text, kMaxJsonDepth);
  if (!j) return wrap(j.error(), "invalid JSON");  // as model::parseJson words it
  return j;
}

namespace detail {

// Compares by version first and by update time second. The answer is true just for a strictly
// later candidate, so on a full tie the current entry stays.
bool isLater(const CatalogEntry& candidate, const CatalogEntry& current) {
  auto a = versionKey(candidate.version);
  auto b = versionKey(current.version);
  if (a && b) {
    int order = compareSemVer(*a, *b);
    // Versions compare by number, not as text: 1.10.0 is later than 1.9.0 even if its entry has
    // the older date.
    if (order != 0) return order > 0;
  } else if (a || b) {
    // An entry with a readable version beats one without, whatever their dates say.
    return a.has_value();
  }
  // Reached when the versions are equal or neither is readable. A missing or unreadable date
  // counts as the earliest time, so it loses to a real one, and two such dates are a tie.
  return updatedTime(candidate) > updatedTime(current);
}

}  // namespace detail

}  // namespace kivo::protocol::catalogdoc

namespace kivo::protocol::model {

using catalogdoc::Attestation;
using catalogdoc::CatalogEntry;
using catalogdoc::HostInfo;
using catalogdoc::Provenance;
using catalogdoc::Publisher;
using catalogdoc::TrustManifest;
using catalogdoc::TrustSchema;
using catalogdoc::TrustSubject;
using detail::Reader;

namespace {

// Decodes through the model's own List and then copies into the plain vector the record uses. On
// an error out is left untouched; record and key tell the decoder which member it is working on.
Error decodeTexts(const Json& j, std::vector<std::string>& out, std::string_view record, std::string_view key) {
  List<std::string> list;
  if (Error e = detail::decode(j, list, detail::Where{record, key})) return e;
  out.assign(list.begin(), list.end());
  return {};
}

// The counterpart of decodeTexts for lists of records. Decoding into a local list first means that
// a failure leaves no partly filled vector behind.
template <class T>
Error decodeRecords(const Json& j, std::vector<T>& out, std::string_view record, std::string_view key) {
  List<T> list;
  if (Error e = detail::decode(j, list, detail::Where{record, key})) return e;
  out.assign(list.begin(), list.end());
  return {};
}

Error decodeSize(const Json& j, uint64_t& out) {
  // Null reads like an absent size and leaves the value as it was.
  if (j.is_null()) return {};
  // The unsigned check comes first, so a value above the int64_t range is accepted without being
  // read as int64_t. A signed value passes if it is not negative: 0 and 512 are taken, while -1,
  // 1.5 and "512" give a type error.
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) {
    return detail::typeError(j, {"Attestation", "size"}, "uint64");
  }
  out = j.get<uint64_t>();
  return {};
}

}  // namespace

template <>
Result<HostInfo> fromJson<HostInfo>(const Json& j) {
  // The value is declared before the reader that fills it, so it also outlives the reader. The
  // other decoders below keep this order, and it matters where their lambdas refer to v.
  HostInfo v;
  Reader r(j, "HostInfo");
  r.field("displayName", v.displayName)
      .field("identifier", v.identifier)
      .field("documentationUrl", v.documentationUrl)
      .field("logoUrl", v.logoUrl);
  if (r.error()) return r.error();
  return v;
}

template <>
Result<Publisher> fromJson<Publisher>(const Json& j) {
  Publisher v;
  Reader r(j, "Publisher");
  r.field("identifier", v.identifier).field("displayName", v.displayName).field("identityType", v.identityType);
  if (r.error()) return r.error();
  return v;
}

template <>
Result<TrustSchema> fromJson<TrustSchema>(const Json& j) {
  TrustSchema v;
  Reader r(j, "TrustSchema");
  r.field("identifier", v.identifier)
      .field("version", v.version)
      .field("governanceUri", v.governanceUri)
      .custom("verificationMethods",
              [&v](const Json& x) { return decodeTexts(x, v.verificationMethods, "TrustSchema", "verificationMethods"); });
  if (r.error()) return r.error();
  return v;
}

template <>
Result<Attestation> fromJson<Attestation>(const Json& j) {
  Attestation v;
  Reader r(j, "Attestation");
  r.field("type", v.type)
      .field("uri", v.uri)
      .field("digest", v.digest)
      .custom("size", [&v](const Json& x) { return decodeSize(x, v.size); })
      .field("description", v.description);
  if (r.error()) return r.error();
  return v;
}

template <>
Result<Provenance> fromJson<Provenance>(const Json& j) {
  Provenance v;
  Reader r(j, "Provenance");
  r.field("relation", v.relation)
      .field("sourceId", v.sourceId)
      .field("sourceDigest", v.sourceDigest)
      .field("registryUri", v.registryUri)
      .field("statementUri", v.statementUri)
      .field("signatureRef", v.signatureRef);
  if (r.error()) return r.error();
  return v;
}

template <>
Result<TrustSubject> fromJson<TrustSubject>(const Json& j) {
  TrustSubject v;
  Reader r(j, "TrustSubject");
  r.field("identifier", v.identifier)
      .field("version", v.version)
      .field("type", v.type)
      .field("digest", v.digest)
      .field("url", v.url);
  if (r.error()) return r.error();
  return v;
}

template <>
Result<TrustManifest> fromJson<TrustManifest>(const Json& j) {
  TrustManifest v;
  Reader r(j, "TrustManifest");
  r.field("identity", v.identity)
      .field("identityType", v.identityType)
      .field("trustSchema", v.trustSchema)
      .custom("attestations",
              [&v](const Json& x) { return decodeRecords(x, v.attestations, "TrustManifest", "attestations"); })
      .custom("provenance",
              [&v](const Json& x) { return decodeRecords(x, v.provenance, "TrustManifest", "provenance"); })
      .field("privacyPolicyUrl", v.privacyPolicyUrl)
      .field("termsOfServiceUrl", v.termsOfServiceUrl)
      .field("subject", v.subject)
      .field("issuedAt", v.issuedAt)
      .field("expiresAt", v.expiresAt)
      .field("signature", v.signature)
      .field("extensions", v.extensions);
  if (r.error()) return r.error();
  // raw keeps the whole manifest, with members that have no field above. It is written out again
  // from the parsed value, so it need not match the received bytes. Null and an empty object leave
  // it unset, as there is nothing to keep.
  if (!j.is_null() && !j.empty()) v.raw = dumpJson(j);
  return v;
}

template <>
Result<CatalogEntry> fromJson<CatalogEntry>(const Json& j) {
  CatalogEntry v;
  Reader r(j, "CatalogEntry");
  r.field("identifier", v.identifier)
      .field("displayName", v.displayName)
      .field("type", v.type)
      .field("url", v.url)
      .field("data", v.data)
      .field("version", v.version)
      .field("description", v.description)
      .custom("tags", [&v](const Json& x) { return decodeTexts(x, v.tags, "CatalogEntry", "tags"); })
      .field("updatedAt", v.updatedAt)
      .field("publisher", v.publisher)
      .field("trustManifest", v.trustManifest)
      .field("extensions", v.extensions);
  if (r.error()) return r.error();
  return v;
}

template <>
Result<catalogdoc::AICatalog> fromJson<catalogdoc::AICatalog>(const Json& j) {
  catalogdoc::AICatalog v;
  Reader r(j, "AICatalog");
  r.field("specVersion", v.specVersion)
      .field("host", v.host)
      .custom("entries", [&v](const Json& x) { return decodeRecords(x, v.entries, "AICatalog", "entries"); })
      .field("signature", v.signature)
      .field("extensions", v.extensions);
  if (r.error()) return r.error();
  return v;
}

}  // namespace kivo::protocol::model
