// Origins found in conversation text, sanitising of card text, and the byte budgets of the blocks.
#include <gtest/gtest.h>

#include "discover/text.hpp"

namespace kivo::discover {
namespace {

using Origins = std::vector<std::string>;

TEST(ExtractOriginsTest, Cases) {
  struct Case {
    std::string text;
    Origins want;
  };
  const Case cases[] = {
      {"see https://Agent.Example.COM/path?q=1 now", {"https://agent.example.com"}},
      {"HTTPS://upper.example/ and Http://mixed.example", {}},
      {"(https://paren.example/x). Also https://dot.example.", {"https://paren.example", "https://dot.example"}},
      {"end https://punct.example:8443/a?!;:,", {"https://punct.example:8443"}},
      {"quoted \"https://q.example/a\" 'http://s.example' <http://t.example> `http://u.example`",
       {"https://q.example", "http://s.example", "http://t.example", "http://u.example"}},
      {"[http://b.example] {http://c.example} |http://d.example| http://e.example\\x",
       {"http://b.example", "http://c.example", "http://d.example", "http://e.example"}},
      {"https://a.example/ https://a.example/other https://A.example", {"https://a.example"}},
      // A no-break space and a line separator end a URL; a zero-width space (a format character) too.
      {"https://nbsp.example\u00a0tail https://ls.example\u2028x https://zw.example\u200bx",
       {"https://nbsp.example", "https://ls.example", "https://zw.example"}},
      {"ftp://files.example https:// http://", {}},
      {"https://user:pw@cred.example:444/x", {"https://cred.example:444"}},
      // "]" ends a URL, so an IPv6 literal never yields an origin.
      {"http://[::1]:8080/a http://127.0.0.1:9/", {"http://127.0.0.1:9"}},
      {"http://bad_port.example:99999/ http://x.example:12ab/", {}},
      {"invalid utf8 \xff\xfe https://after.example/\xff", {"https://after.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractOrigins({c.text}), c.want) << c.text;
  EXPECT_EQ(extractOrigins({"https://one.example", "https://two.example https://one.example"}),
            (Origins{"https://one.example", "https://two.example"}));
}

TEST(SanitizeTest, Cases) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  // Control and format characters turn into blanks, runs of blanks collapse, and the ends are
  // trimmed, which is why the final \x07 leaves no trace. The limit counts characters: "ñandú" is
  // 5 characters but 7 bytes and survives a limit of 5. The ellipsis comes on top of the limit,
  // and a blank left at the cut is removed first, so "cut " gives "cut…". The C1 literal is split
  // in two because "\x9b2" would be read as one longer hex escape.
  const Case cases[] = {
      {"  plain   text\n\twith\r\nbreaks ", 100, "plain text with breaks"},
      {"esc\x1b[31mred\x1b[0m bell\x07", 100, "esc [31mred [0m bell"},
      {"c1\xc2\x9b" "2J", 100, "c1 2J"},
      {"bidi\u202eevil\u200dzw", 100, "bidi evil zw"},
      {"bad \xff byte", 100, "bad \ufffd byte"},
      {"ñandú größe", 5, "ñandú…"},
      {"cut at blank here", 4, "cut…"},
      {"exactly", 7, "exactly"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.text, c.limit), c.want) << c.text;
}

// Skills with an even index get a name and odd ones have just an id, so one card exercises both
// the name and the fallback to the id. A description is set on the first skill alone, to show the
// parenthesised form once.
protocol::model::AgentCard cardWithSkills(int n) {
  protocol::model::AgentCard card;
  card.name = "Helper";
  card.description = "Helps";
  for (int i = 0; i < n; ++i) {
    protocol::model::AgentSkill s;
    s.id = "s" + std::to_string(i);
    if (i % 2 == 0) s.name = "Skill " + std::to_string(i);
    if (i == 0) s.description = "first";
    card.skills.push_back(s);
  }
  return card;
}

TEST(DescribeTest, SkillsAreCappedAtSix) {
  EXPECT_EQ(describeCard(cardWithSkills(0)), " — Helper: Helps");
  EXPECT_EQ(describeCard(cardWithSkills(2)), " — Helper: Helps\n  Skills: Skill 0 (first); s1");
  // Nine skills give six entries and "+3 more"; the count is what was left out, not the total.
  EXPECT_EQ(describeCard(cardWithSkills(9)),
            " — Helper: Helps\n  Skills: Skill 0 (first); s1; Skill 2; s3; Skill 4; s5; +3 more");
  EXPECT_EQ(describe("", ""), "");
  // Without a name the description follows a colon instead of the dash, so the result can be
  // appended straight to an identifier.
  EXPECT_EQ(describe("", "only description"), ": only description");
}

TEST(FormatContactsTest, ListsAndCapsAt6000Bytes) {
  EXPECT_EQ(formatContacts({}), "");
  ContactEntry withCard{.name = "helper", .note = "use\nfor reviews", .origin = "https://h.example"};
  withCard.card = cardWithSkills(1);
  ContactEntry without{.name = "other", .displayName = "Other agent", .description = "From a catalog"};
  std::string text = formatContacts({withCard, without});
  // The comparison starts at the first line break, which leaves the wording of the header line out
  // of this test. The line break inside the note has become a blank, so a note cannot start a line
  // of its own in the list.
  EXPECT_EQ(text.substr(text.find('\n')),
            "\n- helper — Helper: Helps\n  Skills: Skill 0 (first)\n  User note: use for reviews"
            "\n- other — Other agent: From a catalog (card not cached; run `kivo contact get other`)");

  // The descriptions alone come to 100 × 150 = 15,000 bytes, far beyond the budget, so the list
  // has to be cut.
  std::vector<ContactEntry> many(100, ContactEntry{.name = "agent", .description = std::string(150, 'd')});
  std::string capped = formatContacts(many);
  // The closing "...and N more" line is added after the budget is spent; the extra 100 bytes leave
  // room for it.
  EXPECT_LE(capped.size(), kContactsBudget + 100);
  EXPECT_NE(capped.find("\n- ...and "), std::string::npos);
  EXPECT_NE(capped.find(" more (run `kivo contact list` to see all)"), std::string::npos);
}

TEST(JoinBlockTest, CountsWhatDidNotFit) {
  // "H\na\nb" is exactly 5 bytes and fits; "c" would need 7. The closing line does not count
  // against the limit, and the second call shows that an exact fit adds no such line.
  EXPECT_EQ(joinBlock("H", {"a", "b", "c"}, 5, "hint"), "H\na\nb\n- ...and 1 more (hint)");
  EXPECT_EQ(joinBlock("H", {"a"}, 3, "hint"), "H\na");
}

DiscoveredEntry cardEntry(const std::string& origin, size_t descriptionBytes) {
  protocol::model::AgentCard card;
  card.name = "Agent";
  card.description = std::string(descriptionBytes, 'd');
  return DiscoveredEntry{.origin = origin, .card = card};
}

TEST(FormatDiscoveredTest, ByteBudgets) {
  DiscoveredText none = formatDiscovered({});
  EXPECT_EQ(none.text, "");

  // Short entries: all listed under the header.
  DiscoveredText small = formatDiscovered({cardEntry("https://a.example", 10)});
  ASSERT_EQ(small.text.find("A2A agents auto-discovered"), 0u);
  // This pins the header at 362 bytes. It shares the budget with the entries, so rewording it
  // changes how many of them fit and the longest line that can fit.
  EXPECT_EQ(small.text.find('\n'), 362u);
  EXPECT_TRUE(small.heldBack.empty());

  // Descriptions are cut at 200 characters, so lines stay far below the line limit; fill the budget
  // with many entries and check what is held back.
  std::vector<DiscoveredEntry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back(cardEntry("https://e" + std::to_string(i) + ".example", 500));
  DiscoveredText full = formatDiscovered(entries);
  // The closing line may exceed the budget, so its length is added to the bound.
  EXPECT_LE(full.text.size(), kDiscoveredBudget + std::string("\n- ...more agents will be listed at a later step").size());
  EXPECT_FALSE(full.heldBack.empty());
  EXPECT_TRUE(full.text.ends_with("\n- ...more agents will be listed at a later step"));
  size_t listed = 0;
  // A found line adds 1 and a missing one 0. The leading "- " and the trailing blank match the
  // origin as it stands at the start of a list line.
  for (const auto& e : entries) listed += full.text.find("- " + e.origin + " ") != std::string::npos;
  EXPECT_EQ(listed + full.heldBack.size(), entries.size());
  // Entries are taken in order and the held ones keep that order: if the first 11 were listed, the
  // held list would begin with entries[11].
  EXPECT_EQ(full.heldBack.front().origin, entries[listed].origin);
}

TEST(FormatDiscoveredTest, LongCatalogLinesAreLeftOutAndNothingHeld) {
  // A catalog line longer than 2638 bytes can never fit: left out, not held back.
  std::vector<cardcache::ListedAgent> agents;
  // An agent carries 190 + 60 + 100 = 350 bytes, so five make 1750; with the 1216-byte origin that
  // is 2966, above the 2638 bytes a line may have. The changing letter keeps the identifiers
  // distinct.
  for (int i = 0; i < 5; ++i) agents.push_back({std::string(190, 'a' + i), std::string(60, 'n'), std::string(100, 'd')});
  DiscoveredEntry huge{.origin = "https://" + std::string(1200, 'h') + ".example", .agents = agents};
  // The oversized entry comes first to show that skipping it does not stop the shorter one behind
  // it from being listed.
  DiscoveredText out = formatDiscovered({huge, cardEntry("https://ok.example", 10)});
  EXPECT_EQ(out.text.find("- AI Catalog"), std::string::npos);
  EXPECT_NE(out.text.find("https://ok.example"), std::string::npos);
  EXPECT_TRUE(out.heldBack.empty());
}

TEST(FormatCatalogAgentsTest, FirstFiveAndACount) {
  std::vector<cardcache::ListedAgent> agents;
  // The first agent alone has a name and a description, and its escape character must be gone from
  // the output. The others show just their identifier, without a dash or colon. Of seven agents
  // five are listed, leaving "2 more".
  for (int i = 0; i < 7; ++i) agents.push_back({"urn:a:" + std::to_string(i), i == 0 ? "First\x1b" : "", i == 0 ? "Desc" : ""});
  std::string text = formatCatalogAgents("https://c.example/.well-known/ai-catalog.json", agents);
  EXPECT_EQ(text,
            "- AI Catalog https://c.example/.well-known/ai-catalog.json lists:\n"
            "  - urn:a:0 — First: Desc\n  - urn:a:1\n  - urn:a:2\n  - urn:a:3\n  - urn:a:4\n"
            "  - ...and 2 more (kivo catalog search --catalog https://c.example/.well-known/ai-catalog.json)\n"
            "  After the user agrees: kivo send --catalog https://c.example/.well-known/ai-catalog.json -a "
            "<identifier> \"<task>\"");
}

}  // namespace
}  // namespace kivo::discover
