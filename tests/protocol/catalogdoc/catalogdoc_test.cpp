// Catalog documents: member types checked on decoding, the depth limit, display names and the choice
// of an entry's latest version.
#include <gtest/gtest.h>

#include "protocol/catalogdoc/catalogdoc.hpp"

namespace {

using namespace kivo::protocol;
using catalogdoc::CatalogEntry;
using model::Json;

TEST(CatalogDoc, DecodesEveryMemberAndKeepsTheManifestText) {
  // The entry carries a member the model does not know, and decoding must still succeed.
  auto doc = model::fromJson<catalogdoc::AICatalog>(Json::parse(R"({
    "specVersion": "1.0", "host": {"displayName": "Corp", "logoUrl": "https://corp/logo.png"},
    "entries": [{
      "identifier": "urn:corp:agent:fin", "displayName": "Finance", "type": "application/a2a-agent-card+json",
      "url": "cards/fin.json", "version": "2.0.0", "tags": ["money", "tax"], "updatedAt": "2025-01-02T03:04:05Z",
      "publisher": {"identifier": "corp", "displayName": "Corp Inc"},
      "trustManifest": {"identity": "did:web:corp", "attestations": [{"type": "x", "size": 12}],
                        "trustSchema": {"identifier": "s", "verificationMethods": ["a", "b"]}},
      "unknownMember": {"kept": "elsewhere"}
    }],
    "extensions": {"org.example": 1}})"));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->host->logoUrl, "https://corp/logo.png");
  ASSERT_EQ(doc->entries.size(), 1u);
  const CatalogEntry& e = doc->entries[0];
  // Follows from the entry's type, application/a2a-agent-card+json.
  EXPECT_TRUE(e.isAgent());
  EXPECT_EQ(e.tags, (std::vector<std::string>{"money", "tax"}));
  EXPECT_EQ(e.publisher->displayName, "Corp Inc");
  ASSERT_TRUE(e.trustManifest.has_value());
  EXPECT_EQ(e.trustManifest->attestations.at(0).size, 12u);
  EXPECT_EQ(e.trustManifest->trustSchema->verificationMethods.size(), 2u);
  // raw holds the manifest as JSON text. It is parsed again here so that the check does not depend
  // on spacing or member order.
  EXPECT_EQ(Json::parse(e.trustManifest->raw)["identity"], "did:web:corp");
}

TEST(CatalogDoc, RefusesMembersOfTheWrongType) {
  // Each text has a single wrong member, so a refusal can be put down to that member. The sizes -1
  // and 1.5 are JSON numbers but not unsigned integers, and must be refused rather than wrapped or
  // rounded.
  const char* bad[] = {
      R"({"identifier": 5})",
      R"({"tags": "one"})",
      R"({"tags": [1]})",
      R"({"publisher": "corp"})",
      R"({"trustManifest": {"attestations": [{"size": -1}]}})",
      R"({"trustManifest": {"attestations": [{"size": 1.5}]}})",
      R"({"extensions": []})",
      R"({"updatedAt": 20250101})",
  };
  // Json::parse accepts all of these texts; the failure has to come from the type checks in
  // fromJson.
  for (const char* text : bad) {
    EXPECT_FALSE(model::fromJson<CatalogEntry>(Json::parse(text)).ok()) << text;
  }
  EXPECT_FALSE(model::fromJson<catalogdoc::AICatalog>(Json::parse(R"({"entries": {}})")).ok());
}

TEST(CatalogDoc, ParseRefusesDocumentsNestedTooDeeply) {
  // nested(3) gives "[[[]]]", so the argument is the exact nesting depth.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: a document at exactly kMaxJsonDepth still parses.
  EXPECT_TRUE(catalogdoc::parseJsonLimited(nested(catalogdoc::kMaxJsonDepth)).ok());
  auto deep = catalogdoc::parseJsonLimited(nested(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "invalid JSON: nested deeper than 64 levels");
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(catalogdoc::parseJsonLimited("[\"" + nested(1000) + "\"]").ok());
  // Cut off after the colon, this is a syntax error at a small depth. It shares the "invalid JSON:
  // " prefix with the depth error, and rfind from position 0 checks that the message starts with
  // it.
  auto broken = catalogdoc::parseJsonLimited("{\"a\":");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("invalid JSON: ", 0), 0u) << broken.error().message();
}

TEST(CatalogDoc, DisplayNameFallsBackToTheIdentifiersLastPart) {
  struct Case {
    const char* displayName;
    const char* identifier;
    const char* want;
  };
  const Case cases[] = {
      {"Finance", "urn:corp:fin", "Finance"},
      {"", "urn:corp:fin", "fin"},
      {"", "https://corp/agents/fin", "fin"},
      {"", "plain", "plain"},
      {"", "urn:corp:", "urn:corp:"},
  };
  for (const auto& c : cases) {
    CatalogEntry e;
    e.displayName = c.displayName;
    e.identifier = c.identifier;
    EXPECT_EQ(e.name(), c.want) << c.identifier;
  }
}

TEST(CatalogDoc, GetLatestPicksByVersionThenUpdatedAt) {
  struct Version {
    const char* version;
    const char* updatedAt;
  };
  struct Case {
    const char* name;
    std::vector<Version> entries;
    // Index in entries of the version that should be picked.
    size_t want;
  };
  // Version parts compare as numbers: 1.10.0 beats 1.9.0 because 10 > 9, although it sorts lower
  // as text. Missing parts are zeros, so "1.0" equals "v1.0.0" and updatedAt decides between them.
  // On a full tie the earlier entry stays.
  const Case cases[] = {
      {"1.10.0 with a leading v beats 1.9.0", {{"v1.10.0", ""}, {"1.9.0", ""}}, 0},
      {"1.9.0 first, 1.10.0 later", {{"1.9.0", ""}, {"1.10.0", ""}}, 1},
      {"a semantic version beats one that is not", {{"1.0.0", ""}, {"latest", "2030-01-01T00:00:00Z"}}, 0},
      {"no versions: the later updatedAt", {{"", "2024-01-01T00:00:00Z"}, {"", "2025-01-01T00:00:00Z"}}, 1},
      {"no versions and equal times: the first", {{"", "2025-01-01T00:00:00Z"}, {"", "2025-01-01T00:00:00Z"}}, 0},
      {"equal versions: strictly later updatedAt", {{"1.0", "2024-01-01T00:00:00Z"}, {"v1.0.0", "2025-01-01T00:00:00Z"}}, 1},
      {"unreadable time is the earliest", {{"", "yesterday"}, {"", "2000-01-01T00:00:00Z"}}, 1},
      {"short forms count as zeros", {{"2", ""}, {"1.99.99", ""}}, 0},
      {"pre-release sorts before its release", {{"2.0.0", ""}, {"VV2.0.0-rc.1", ""}}, 0},
  };
  for (const auto& c : cases) {
    std::vector<CatalogEntry> entries;
    for (const auto& v : c.entries) {
      CatalogEntry e;
      e.identifier = "urn:x:y";
      e.version = v.version;
      e.updatedAt = v.updatedAt;
      entries.push_back(e);
    }
    // A decoy with a higher version under another identifier: picking it would mean that the
    // identifier was ignored. It goes last so the wanted indexes still hold.
    CatalogEntry other;
    other.identifier = "urn:x:other";
    other.version = "99.0.0";
    entries.push_back(other);
    const CatalogEntry* latest = catalogdoc::getLatest(entries, "urn:x:y");
    ASSERT_NE(latest, nullptr) << c.name;
    // getLatest returns a pointer into the caller's vector, so subtracting data() gives the index.
    // The pointer is valid only while entries is unchanged.
    EXPECT_EQ(latest - entries.data(), static_cast<ptrdiff_t>(c.want)) << c.name;
  }
  EXPECT_EQ(catalogdoc::getLatest(std::vector<CatalogEntry>{}, "urn:x:y"), nullptr);
}

}  // namespace
