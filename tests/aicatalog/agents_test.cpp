// Finding A2A agents among catalog entries: exact identifiers, other entry types, several catalogs,
// versions, the single agent of a catalog, and search.
#include <gtest/gtest.h>

#include "aicatalog/aicatalog.hpp"

namespace {

using namespace kivo;
using aicatalog::Entry;

// Builds an entry with just the members these tests set. The type defaults to the A2A agent card
// media type, so a case names a type only when it wants an entry that is not an agent.
Entry entry(const std::string& catalog, const std::string& identifier, const std::string& version = "",
            const std::string& type = "application/a2a-agent-card+json") {
  Entry e;
  e.catalog = catalog;
  e.identifier = identifier;
  e.version = version;
  e.type = type;
  return e;
}

// Keeps order and repeats, so a single comparison checks which entries were chosen, how they were
// ordered and whether duplicates were dropped.
std::vector<std::string> identifiers(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.identifier);
  return out;
}

TEST(CatalogAgents, FindAgent) {
  // Each identifier sets up its own outcome: urn:corp:fin has two versions in one catalog,
  // urn:shared sits in two catalogs, and urn:corp:tools is a nested catalog rather than an agent.
  std::vector<Entry> entries = {
      entry("corp", "urn:corp:fin", "1.9.0"),
      entry("corp", "urn:corp:fin", "v1.10.0"),
      entry("corp", "urn:corp:fin", "1.9.0"),  // a repeat
      entry("corp", "urn:corp:tools", "", "application/ai-catalog+json"),
      entry("corp", "urn:shared"),
      entry("lab", "urn:shared"),
      entry("lab", "urn:lab:x"),
  };
  // Several versions within one catalog are no conflict: the highest wins wherever it stands in
  // the list, here minor 10 over minor 9, and the leading v is accepted and kept.
  auto fin = aicatalog::findAgent(entries, "urn:corp:fin", "the registered catalogs");
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(fin->version, "v1.10.0");

  // The same identifier in two catalogs is an error instead of a silent pick. The message and the
  // typed error name the catalogs in the order of the entries.
  auto ambiguous = aicatalog::findAgent(entries, "urn:shared", "the registered catalogs");
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().message(), "A2A agent \"urn:shared\" is listed by more than one catalog: corp, lab");
  EXPECT_EQ(as<aicatalog::AmbiguousError>(ambiguous.error())->catalogs, (std::vector<std::string>{"corp", "lab"}));

  // The last argument is wording for the message, not a filter: it says where the lookup took
  // place and is inserted as given.
  auto otherType = aicatalog::findAgent(entries, "urn:corp:tools", "catalog \"corp\"");
  ASSERT_FALSE(otherType.ok());
  EXPECT_EQ(otherType.error().message(),
            "\"urn:corp:tools\" in catalog \"corp\" is a application/ai-catalog+json entry, not an A2A agent");

  // Identifiers match with case, so FIN does not find fin, although search ignores case.
  auto missing = aicatalog::findAgent(entries, "urn:corp:FIN", "contacts");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no A2A agent \"urn:corp:FIN\" in contacts");
  const auto* notFound = as<aicatalog::NotFoundError>(missing.error());
  ASSERT_NE(notFound, nullptr);
  // The error carries the agents that could have been meant. Seven entries give five: the nested
  // catalog is no agent and the second 1.9.0 is a repeat, while another version or another catalog
  // makes an entry distinct.
  EXPECT_EQ(identifiers(notFound->agents),
            (std::vector<std::string>{"urn:corp:fin", "urn:corp:fin", "urn:shared", "urn:shared", "urn:lab:x"}));
  // The list keeps the order of the entries and is not sorted by version, so 1.9.0 still comes
  // before v1.10.0.
  EXPECT_EQ(notFound->agents[1].version, "v1.10.0");
}

TEST(CatalogAgents, SingleAgent) {
  // The nested catalog does not count as a second candidate, so urn:a is still the single agent.
  auto one = aicatalog::singleAgent({entry("s", "urn:a"), entry("s", "urn:n", "", "application/ai-catalog+json")}, "corp.example");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->identifier, "urn:a");

  // Four entries but three agents, because the repeated urn:a is counted once in both the message
  // and the error's list.
  auto three = aicatalog::singleAgent({entry("s", "urn:a"), entry("s", "urn:b"), entry("s", "urn:c"), entry("s", "urn:a")},
                                      "corp.example");
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().message(),
            "corp.example is an AI Catalog with 3 A2A agents; pick one with --catalog corp.example -a <identifier>");
  EXPECT_EQ(as<aicatalog::NoSingleAgentError>(three.error())->agents.size(), 3u);

  auto none = aicatalog::singleAgent({entry("s", "urn:n", "", "application/ai-catalog+json")}, "corp.example");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "corp.example is an AI Catalog with no A2A agents");
}

TEST(CatalogAgents, SearchIgnoresCaseAcrossFields) {
  // The first four entries match "FiN" through a different field each: identifier, display name,
  // description and tag. The fifth has the wrong type and the sixth repeats the first, so neither
  // may appear in a result.
  std::vector<Entry> entries = {entry("c", "urn:corp:fin"), entry("c", "urn:corp:hr"), entry("c", "urn:corp:ops"),
                                entry("c", "urn:corp:tax"), entry("c", "urn:corp:nested", "", "application/ai-catalog+json"),
                                entry("c", "urn:corp:fin")};
  entries[1].displayName = "People FINDER";
  entries[2].description = "Runs the finance cron jobs";
  entries[3].tags = {"accounting", "Fintech"};
  EXPECT_EQ(identifiers(aicatalog::search(entries, "FiN")),
            (std::vector<std::string>{"urn:corp:fin", "urn:corp:hr", "urn:corp:ops", "urn:corp:tax"}));
  // An empty query matches each agent, but the type filter and the removal of repeats still apply.
  EXPECT_EQ(identifiers(aicatalog::search(entries, "")),
            (std::vector<std::string>{"urn:corp:fin", "urn:corp:hr", "urn:corp:ops", "urn:corp:tax"}));
  // The word does occur in the fifth entry's identifier, so the empty result comes from its type
  // and not from a failed match.
  EXPECT_TRUE(aicatalog::search(entries, "nested").empty());
}

}  // namespace

// Text from a catalog shown in a table or a line: control characters (C0, DEL, C1) become spaces and
// bytes that are not well-formed UTF-8 become U+FFFD, one per byte, around and inside runs of plain text.
TEST(CatalogAgents, DisplayTextKeepsPrintableTextAndReplacesTheRest) {
  struct Case {
    std::string in, want;
  };
  // Replacement goes byte by byte: in the last row the lead byte e2 lacks its continuation and
  // becomes one U+FFFD, the "(" after it is kept, and the stray a1 becomes another. An escape
  // sequence loses only its ESC byte, so "[31m" stays as plain text.
  const Case cases[] = {
      {"", ""},
      {"Finance agent 2.0", "Finance agent 2.0"},
      {"a\tb\nc\rd\x1b[31me\x7f", "a b c d [31me "},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"x\xc2\x85y\xc2\x9fz\xc2\xa0", "x y z\xc2\xa0"},                          // C1 controls; NBSP kept
      {"a\xffz", "a\xef\xbf\xbdz"},                                              // not a lead byte
      {"a\xc0\xafz", "a\xef\xbf\xbd\xef\xbf\xbdz"},                              // overlong lead, then a stray continuation
      {"a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},                                // cut short at the end
      {"\xe2(\xa1z", "\xef\xbf\xbd(\xef\xbf\xbdz"},                              // continuation missing
  };
  // PrintToString writes control bytes as escapes, so a failing case can be identified from the
  // log.
  for (const auto& c : cases) EXPECT_EQ(aicatalog::displayText(c.in), c.want) << ::testing::PrintToString(c.in);
}
