// The `catalog` commands run as the built binary: add, list, update, remove and search, their views
// and texts, and the store they leave for the next process.
#include <nlohmann/json.hpp>

#include "catalog/catalog_fixture.hpp"

namespace {

using namespace kivo::testing;

const char* kNoCatalogs = "No catalogs registered. Add one with: kivo catalog add <name> <url>\n";

// Publishes a two-level catalog: corp.json holds one embedded agent and points to team.json, which
// holds an embedded agent and one known only by its card URL. That makes three agents, and the
// card behind the URL is deliberately absent from the server.
class CatalogCmd : public CatalogCli {
 protected:
  void SetUp() override {
    server.putDoc("/corp.json", catalogDoc({embeddedAgent("urn:corp:fin", "Finance"),
                                            nestedEntry("urn:corp:team", "team.json")}));
    CatalogJson hr = embeddedAgent("urn:corp:hr", "People");
    hr["displayName"] = "People";
    server.putDoc("/team.json", catalogDoc({hr, agentEntry("urn:corp:ops", "cards/ops.json")}));
  }
};

// An empty store is a success, not an error. Text output explains the state, while JSON output
// stays a parseable empty array. The `catalogs` spelling is accepted as well.
TEST_F(CatalogCmd, AnEmptyStore) {
  EXPECT_EQ(ok({"catalog", "list"}), kNoCatalogs);
  EXPECT_EQ(ok({"catalog", "list", "-o", "json"}), "[]\n");
  EXPECT_EQ(ok({"catalogs", "update"}), kNoCatalogs);
  EXPECT_EQ(ok({"catalog", "update", "-o", "json"}), "[]\n");
  EXPECT_EQ(ok({"catalog", "search"}), "No A2A agents found.\n");
  EXPECT_EQ(ok({"catalog", "search", "fin", "-o", "json"}), "[]\n");

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case usage[] = {
      {{"catalog", "add", "corp"}, "Error: accepts 2 arg(s), received 1\n"},
      {{"catalog", "list", "x"}, "Error: unknown command \"x\" for \"kivo catalog list\"\n"},
      {{"catalog", "update", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"catalog", "rm"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"catalog", "search", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : usage) {
    RunResult r = kivo(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args[1];
    // Only the first line is compared, with its newline, since usage text may follow. If there
    // were no newline, npos + 1 wraps to 0 and the empty string fails the comparison.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.want) << c.args[1];
  }
}

TEST_F(CatalogCmd, AddListSearchAndRemove) {
  std::string source = server.url("/corp.json");
  // The 3 counts agents over both levels: Finance, People and ops. The entry that points to
  // team.json is not counted itself.
  EXPECT_EQ(ok({"catalog", "add", "corp", source}), "Added catalog \"corp\" from " + source + " (3 entries)\n");

  auto listed = nlohmann::json::parse(ok({"catalog", "list", "-o", "json"}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "corp");
  EXPECT_EQ(listed[0]["source"], source);
  EXPECT_EQ(listed[0]["entries"], 3);
  EXPECT_TRUE(listed[0]["lastUpdated"].is_string());
  std::string table = ok({"catalog", "list"});
  // rfind from position 0 is a prefix test. The row below is matched only up to the entry count,
  // because the update time after it differs from run to run.
  EXPECT_EQ(table.rfind("NAME  SOURCE", 0), 0u) << table;
  EXPECT_NE(table.find("corp  " + source + "  3        "), std::string::npos) << table;

  // Every agent, nested ones included, with the catalog it was found through.
  auto all = nlohmann::json::parse(ok({"catalog", "search", "-o", "json"}));
  ASSERT_EQ(all.size(), 3u);
  // Whole-object equality also proves that unknown fields are left out. The URL stays relative as
  // written, and the catalog is the registered "corp", not the nested team.json that lists the
  // agent.
  EXPECT_EQ(all[2], (nlohmann::json{{"identifier", "urn:corp:ops"}, {"url", "cards/ops.json"}, {"catalog", "corp"}}));
  for (const auto& a : all) EXPECT_EQ(a["catalog"], "corp");
  // The search ignores case. Version and description show "-" because the entry sets neither, even
  // though its embedded card has both.
  std::string found = ok({"catalog", "search", "PEOPLE"});
  EXPECT_EQ(found.rfind("IDENTIFIER   NAME    VERSION  CATALOG  DESCRIPTION\n", 0), 0u) << found;
  EXPECT_NE(found.find("urn:corp:hr  People  -        corp     -"), std::string::npos) << found;
  EXPECT_EQ(ok({"catalog", "search", "nobody"}), "No A2A agents match \"nobody\".\n");

  // Removal also ignores case, but reports the name as it was registered. The second attempt exits
  // with 2 because the name no longer matches.
  EXPECT_EQ(ok({"catalog", "rm", "CORP"}), "Removed catalog \"corp\"\n");
  RunResult again = kivo({"catalog", "remove", "corp"});
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_EQ(again.err,
            "Error: no registered catalog matches \"corp\"\n"
            "hint: run `kivo catalog list` to see registered catalogs, or pass a catalog URL\n");
}

TEST_F(CatalogCmd, ASecondProcessReadsAndKeepsTheStoreByteForByte) {
  ok({"catalog", "add", "corp", server.url("/corp.json"), "-o", "json"});
  std::string registry = readFile(storeDir() + "/catalog.json");
  std::string refs = readFile(storeDir() + "/refs.json");

  // The served document has not changed, so update must leave both files alone, including the
  // recorded update time.
  EXPECT_EQ(ok({"catalog", "update", "corp"}), "Catalog \"corp\" up to date\n");
  EXPECT_EQ(readFile(storeDir() + "/catalog.json"), registry);
  EXPECT_EQ(readFile(storeDir() + "/refs.json"), refs);

  // A catalog added by another process is appended; the first one's entry stays byte for byte.
  server.putDoc("/lab.json", catalogDoc({embeddedAgent("urn:lab:x", "X")}));
  ok({"catalog", "add", "lab", server.url("/lab.json")});
  // nlohmann::json keeps object keys sorted, so dumping the parsed file again gives the sorted,
  // two-space form that the text comparison below relies on.
  auto before = nlohmann::json::parse(registry);
  auto after = nlohmann::json::parse(readFile(storeDir() + "/catalog.json"));
  EXPECT_EQ(after["entries"][0], before["entries"][0]);
  EXPECT_EQ(after["entries"].size(), 2u);
  // The file is indented JSON with sorted keys, as the other AI Catalog tools write it.
  EXPECT_EQ(readFile(storeDir() + "/catalog.json"), after.dump(2) + "\n");

  auto updated = nlohmann::json::parse(ok({"catalog", "update", "-o", "json"}));
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[1]["name"], "lab");
}

// "a" is registered first and then starts to fail, so a full update has to stop before it requests
// b.json again. The single hit on b.json dates from its add.
TEST_F(CatalogCmd, UpdateStopsAtTheFirstFailure) {
  server.putDoc("/a.json", catalogDoc({embeddedAgent("urn:a:1", "A")}));
  server.putDoc("/b.json", catalogDoc({embeddedAgent("urn:b:1", "B")}));
  ok({"catalog", "add", "a", server.url("/a.json")});
  ok({"catalog", "add", "b", server.url("/b.json")});
  server.put("/a.json", "gone", 404);
  RunResult r = kivo({"catalog", "update"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "Error: updating catalog \"a\": fetching " + server.url("/a.json") + ": 404 Not Found");
  EXPECT_EQ(server.hits("/b.json"), 1);  // only when it was added
  EXPECT_EQ(r.out, "");

  server.putDoc("/b.json", catalogDoc({embeddedAgent("urn:b:1", "B"), embeddedAgent("urn:b:2", "B2")}));
  // Naming "b" leaves the broken "a" out of the run, and the changed document now counts 2
  // entries.
  EXPECT_EQ(ok({"catalog", "update", "b"}), "Catalog \"b\" updated (2 entries)\n");
}

TEST_F(CatalogCmd, WarningsOfNestedCatalogsDoNotFail) {
  // The document nests itself, so following it without a check would never end. The cycle is
  // reported on standard error, the agent beside it is kept, and the exit code stays 0.
  server.putDoc("/self.json", catalogDoc({embeddedAgent("urn:s:1", "S"), nestedEntry("urn:self", "self.json")}));
  std::string source = server.url("/self.json");
  RunResult r = kivo({"catalog", "add", "self", source});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "warning: skipping nested catalog \"urn:self\" in " + source + ": circular reference to " + source + "\n");
  EXPECT_EQ(r.out, "Added catalog \"self\" from " + source + " (1 entries)\n");
}

// Cells are limited to 60 characters, not bytes. Sixty letters pass whole. The two-byte character
// plus 60 letters makes 61, so it is cut to that character, 58 letters and an ellipsis, which is
// 60 again.
TEST_F(CatalogCmd, TableCellsAreCutAndMadeSafe) {
  CatalogJson sixty = embeddedAgent("urn:d:60", "Sixty");
  sixty["description"] = std::string(60, 'a');
  CatalogJson sixtyOne = embeddedAgent("urn:d:61", "SixtyOne");
  sixtyOne["description"] = "\xC3\xA9" + std::string(60, 'b');  // a two-byte character first
  CatalogJson hostile = embeddedAgent("urn:d:esc", "Evil\x1b]0;pwned\x07");
  // The literal is split because a hex escape takes every hex digit after it, so "\x9B31" would be
  // read as one escape. Each control character becomes one space, including the two-byte U+009B,
  // giving "clear [2J 31mred".
  hostile["description"] = "clear\x1b[2J\xC2\x9B" "31mred";
  server.putDoc("/d.json", catalogDoc({sixty, sixtyOne, hostile}));
  ok({"catalog", "add", "d", server.url("/d.json")});

  std::string table = ok({"catalog", "search"});
  EXPECT_NE(table.find(std::string(60, 'a') + "\n"), std::string::npos) << table;
  EXPECT_NE(table.find("\xC3\xA9" + std::string(58, 'b') + "\xE2\x80\xA6\n"), std::string::npos) << table;
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_EQ(table.find('\x07'), std::string::npos);
  EXPECT_EQ(table.find("\xC2\x9B"), std::string::npos);
  EXPECT_NE(table.find("clear [2J 31mred"), std::string::npos) << table;
}

TEST_F(CatalogCmd, LastUpdatedThatIsNoTimestampIsShownAsWritten) {
  std::string hash(64, 'a');
  CatalogJson entry = {{"identifier", "urn:x:old"},
                       {"displayName", "old"},
                       {"type", "application/ai-catalog+json"},
                       {"extensions",
                        {{"org.ai-catalog.ai-catalog-cli",
                          {{"sourceUrl", "https://old.example/c.json"},
                           {"contentHash", hash},
                           {"entryCount", 7},
                           {"lastUpdated", "last tuesday"}}}}}};
  // Only the registry file is written, with no stored document for the hash, so list has to build
  // its row from the registry alone.
  tmp.write("store/catalog.json", catalogDoc({entry}).dump());
  std::string table = ok({"catalog", "list"});
  EXPECT_NE(table.find("old   https://old.example/c.json  7        last tuesday\n"), std::string::npos) << table;
}

TEST_F(CatalogCmd, AStoreItCannotInterpretIsReadWithOneWarningAndNeverChanged) {
  std::string hash(64, 'b');
  CatalogJson good = {{"identifier", "urn:x:good"},
                      {"displayName", "good"},
                      {"type", "application/ai-catalog+json"},
                      {"extensions", {{"org.ai-catalog.ai-catalog-cli", {{"sourceUrl", "https://g.example/c.json"}, {"contentHash", hash}}}}}};
  // This entry lacks the extension that the good one has. That single gap makes the whole store
  // read-only, while the good entry stays usable.
  CatalogJson bare = {{"identifier", "urn:x:bare"}, {"displayName", "bare"}, {"type", "application/ai-catalog+json"}};
  std::string registry = catalogDoc({good, bare}).dump();
  tmp.write("store/catalog.json", registry);
  // Stored documents are named by contentHash. The source host cannot be reached, so card get
  // below can find GoodA only through this file.
  tmp.write("store/objects/" + hash + ".json", catalogDoc({embeddedAgent("urn:good:a", "GoodA")}).dump());

  std::string warning = "warning: unrecognized AI Catalog store format in " + storeDir() +
                        ": catalog.json: entry \"bare\": missing \"org.ai-catalog.ai-catalog-cli\" extension; kivo will "
                        "read it but not modify it\n";
  RunResult list = kivo({"catalog", "list", "-o", "json"});
  EXPECT_EQ(list.exitCode, 0);
  // Comparing all of standard error, not searching it, proves that the warning appears just once.
  EXPECT_EQ(list.err, warning);
  EXPECT_EQ(nlohmann::json::parse(list.out).size(), 1u);

  RunResult resolved = kivo({"card", "get", "-a", "urn:good:a"});
  EXPECT_EQ(resolved.exitCode, 0) << resolved.err;
  EXPECT_EQ(resolved.err, warning);
  EXPECT_EQ(resolved.out.rfind("Name:         GoodA\n", 0), 0u) << resolved.out;

  // The vector type is spelled out because a range-for cannot deduce an element type from nested
  // braces. Both an add and a remove are tried, and the file is compared afterwards with the text
  // first written.
  for (std::vector<std::string> args : {std::vector<std::string>{"catalog", "add", "corp", server.url("/corp.json")},
                                        std::vector<std::string>{"catalog", "remove", "good"}}) {
    RunResult r = kivo(args);
    EXPECT_NE(r.exitCode, 0) << args[1];
    EXPECT_NE(r.err.find("refusing to modify the store: unrecognized AI Catalog store format"), std::string::npos) << r.err;
  }
  EXPECT_EQ(readFile(storeDir() + "/catalog.json"), registry);
}

}  // namespace
