// The `contact` commands and contact resolution run as the built binary, each test with a home, card
// cache and AI Catalog store of its own: the views and texts, what is left unwritten when a check
// fails, the book as a registered catalog, and contacts given to --agent-card.
#include <algorithm>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "catalog/catalog_fixture.hpp"

namespace {

using namespace kivo::testing;

// Drives the built kivo as a child process and judges it by exit code, output text, the book file
// on disk and the number of requests a local server saw. The fixture points the home,
// configuration, cache and catalog store into one temporary directory, so successive commands of a
// test share state through files alone and tests do not see each other's contacts. Tests put cards
// or catalogs on the server first, then run commands through ok() or usage(), or through kivo()
// when the whole result matters.
std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Steps over the six characters of "hint: " and takes the rest of that line. Without a hint the
// result is empty, so a comparison with an expected hint fails visibly.
std::string hintOf(const std::string& err) {
  size_t at = err.find("hint: ");
  return at == std::string::npos ? "" : firstLine(err.substr(at + 6));
}

// The newline put in front lets the first line match like any other. The last line matches only if
// the text ends in a newline.
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// gtest builds a new fixture object for each test, so each starts without a book and with a server
// of its own.
class ContactCli : public ::testing::Test {
 protected:
  std::string home() const { return tmp.file("home"); }
  std::string bookPath() const { return home() + "/.config/kivo-cli/catalog.json"; }
  std::string book() const { return readFile(bookPath()); }

  // The four variables are set after the caller's options are taken, so a test can add options but
  // cannot lead kivo out of the temporary directory.
  RunResult kivo(const std::vector<std::string>& args, RunOptions opts = {}) {
    opts.env["HOME"] = home();
    opts.env["XDG_CONFIG_HOME"] = home() + "/.config";
    opts.env["XDG_CACHE_HOME"] = tmp.file("cache");
    opts.env["AI_CATALOG_CACHE_DIR"] = tmp.file("store");
    return runKivo(args, opts);
  }
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns a string. After a failure the test goes on with whatever was printed.
  std::string ok(const std::vector<std::string>& args) {
    RunResult r = kivo(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  // Runs kivo expecting a usage error; returns standard error.
  std::string usage(const std::vector<std::string>& args) {
    RunResult r = kivo(args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    return r.err;
  }

  TempDir tmp;
  CatalogServer server;
};

TEST_F(ContactCli, AddGetListAndRemoveACardAgent) {
  // The text view explains an empty book and names its path, while the JSON view stays a plain
  // empty array that a script can parse.
  const std::string empty = "No contacts in " + bookPath() + ".\nAdd one with: kivo contact add <name> <ref>\n";
  EXPECT_EQ(ok({"contact", "list"}), empty);
  EXPECT_EQ(ok({"contacts", "ls", "-o", "json"}), "[]\n");

  const std::string cardPath = "/.well-known/agent-card.json";
  server.put(cardPath, agentCard("Weather").dump());
  const std::string origin = server.origin();
  // One character more than the table shows: the 61 characters become 59 and an ellipsis, 60
  // columns in all. The JSON view below returns the note uncut.
  const std::string note(61, 'n');
  EXPECT_EQ(ok({"contact", "add", "weather", origin, "--note", note}),
            "Added contact weather: Weather (urn:ai-catalog:kivo-cli:weather)\n");
  // Only the origin was given, so this one request shows that add completed it with the well-known
  // card path.
  EXPECT_EQ(server.hits(cardPath), 1);

  std::string table = ok({"contact", "list"});
  EXPECT_EQ(firstLine(table).substr(0, 4), "NAME");
  EXPECT_NE(table.find("weather  Weather  urn:ai-catalog:kivo-cli:weather  " + std::string(59, 'n') + "\xE2\x80\xA6"),
            std::string::npos)
      << table;

  auto listed = nlohmann::json::parse(ok({"contact", "list", "-o", "json"}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "weather");
  EXPECT_EQ(listed[0]["url"], origin + cardPath);
  EXPECT_EQ(listed[0]["source"], origin + cardPath);
  EXPECT_EQ(listed[0]["note"], note);
  // The time depends on the run, so it is read back here and compared below. Added and Fetched
  // must show the same value, as the card was fetched by the add itself.
  const std::string addedAt = listed[0]["addedAt"];

  // The card fetched by add is cached: get makes no request until asked to refresh.
  std::string shown = ok({"contact", "get", "weather"});
  EXPECT_EQ(server.hits(cardPath), 1);
  EXPECT_TRUE(hasLine(shown, "Contact:     weather")) << shown;
  EXPECT_TRUE(hasLine(shown, "Identifier:  urn:ai-catalog:kivo-cli:weather"));
  EXPECT_TRUE(hasLine(shown, "Card:        " + origin + cardPath));
  EXPECT_TRUE(hasLine(shown, "Added:       " + addedAt));
  EXPECT_TRUE(hasLine(shown, "Fetched:     " + addedAt));
  EXPECT_NE(shown.find("\n\nName:         Weather\n"), std::string::npos) << shown;

  auto detail = nlohmann::json::parse(ok({"contact", "get", "weather", "--refresh", "-o", "json"}));
  // The count goes from 1 to 2: --refresh asks the server although the card is in the cache.
  EXPECT_EQ(server.hits(cardPath), 2);
  EXPECT_EQ(detail["contact"]["name"], "weather");
  EXPECT_EQ(detail["card"]["name"], "Weather");
  EXPECT_TRUE(detail["fetchedAt"].is_string());

  EXPECT_EQ(ok({"contact", "rm", "weather"}), "Removed contact weather\n");
  EXPECT_EQ(ok({"contact", "list"}), empty);
  // An emptied book keeps "entries" as an empty array; the member is not dropped.
  EXPECT_EQ(nlohmann::json::parse(book())["entries"], nlohmann::json::array());
}

TEST_F(ContactCli, ChecksLeaveTheBookUnchanged) {
  server.put("/a.json", agentCard("Alpha").dump());
  server.put("/b.json", agentCard("Beta").dump());
  EXPECT_EQ(usage({"contact", "add", "Alpha", server.url("/a.json")}),
            "Error: invalid contact name \"Alpha\": use lowercase letters, digits, '-' and '_' (max 63 characters, not "
            "\"localhost\")\n"
            "hint: if you are an agent, your kivo skill may be out of date — run `kivo skill` for the current commands "
            "and update your local copy\n");
  EXPECT_FALSE(std::filesystem::exists(bookPath()));
  // The name is checked before anything else happens: there is no request for the card, and the
  // check above finds no book file.
  EXPECT_EQ(server.hits("/a.json"), 0);

  ok({"contact", "add", "alpha", server.url("/a.json")});
  // The exact text of the book, compared at the end of the test, so that none of the refused
  // commands in between may rewrite it, not even with the same contacts.
  const std::string before = book();

  std::string exists = usage({"contact", "add", "alpha", server.url("/b.json")});
  EXPECT_EQ(firstLine(exists), "Error: contact \"alpha\" already exists");
  EXPECT_EQ(hintOf(exists), "pass --replace to overwrite it");
  EXPECT_EQ(server.hits("/b.json"), 0) << "checked before fetching";

  // The reference "alpha" is itself a contact, so both runs try to store a known agent under a
  // second name. The run with --note stands for a plain add; the other shows that --replace does
  // not lift this rule.
  for (const char* replace : {"--note=x", "--replace"}) {
    std::string same = usage({"contact", "add", "second", "alpha", replace});
    EXPECT_EQ(firstLine(same), "Error: the agent is already a contact named \"alpha\"");
    EXPECT_EQ(hintOf(same), "remove it with `kivo contact remove alpha` first, or address it by that name");
  }

  RunResult unreachable = kivo({"contact", "add", "gone", server.url("/missing.json")});
  // A card that cannot be fetched exits with 4, apart from the 2 of a usage error.
  EXPECT_EQ(unreachable.exitCode, 4) << unreachable.err;

  // "alpha" exists and "beta" does not. The command has to fail as a whole, and the final
  // comparison shows that "alpha" was not removed on the way.
  std::string missing = usage({"contact", "remove", "alpha", "beta"});
  EXPECT_EQ(firstLine(missing), "Error: no contact named \"beta\" in " + bookPath());
  EXPECT_EQ(hintOf(missing), "run `kivo contact list` to see your contacts");
  EXPECT_EQ(firstLine(usage({"contact", "remove"})), "Error: requires at least 1 arg(s), only received 0");
  EXPECT_EQ(firstLine(usage({"contact", "get", "beta"})), "Error: no contact named \"beta\" in " + bookPath());

  EXPECT_EQ(book(), before);
}

TEST_F(ContactCli, ForeignEntriesSurviveTheCommands) {
  // The entry has the type of an agent card but no kivo extension, so it is no contact. The number
  // 1.50 is there for its spelling, which a parse and dump would turn into 1.5.
  const std::string foreign =
      R"({"identifier":"urn:other:tool","type":"application/a2a-agent-card+json","url":"https://other.example/c.json","x":1.50})";
  std::filesystem::create_directories(home() + "/.config/kivo-cli");
  tmp.write("home/.config/kivo-cli/catalog.json",
            R"({"specVersion":"1.0","owner":"other tool","entries":[)" + foreign + "]}");
  server.put("/a.json", agentCard("Alpha").dump());
  ok({"contact", "add", "alpha", server.url("/a.json")});
  ok({"contact", "remove", "alpha"});

  auto doc = nlohmann::json::parse(book());
  EXPECT_EQ(doc["owner"], "other tool");
  ASSERT_EQ(doc["entries"].size(), 1u);
  EXPECT_EQ(doc["entries"][0], nlohmann::json::parse(foreign));
  // Looks at the text, since the parsed comparison above treats 1.50 and 1.5 as equal.
  EXPECT_NE(book().find("\"x\": 1.50"), std::string::npos) << book();
  EXPECT_EQ(ok({"contact", "list", "-o", "json"}), "[]\n");
}

TEST_F(ContactCli, AContactNameComesBeforeAHostOfTheSameName) {
  server.put("/fin.json", agentCard("Finance").dump());
  ok({"contact", "add", "fin", server.url("/fin.json")});
  RunResult viaContact = kivo({"card", "get", "-a", "fin", "-v"});
  ASSERT_EQ(viaContact.exitCode, 0) << viaContact.err;
  EXPECT_EQ(firstLine(viaContact.out), "Name:         Finance");
  EXPECT_NE(viaContact.err.find("# using contact \"fin\""), std::string::npos) << viaContact.err;

  // Without the contact the same text is a host, fetched over https at its well-known card path. Every
  // request goes to a Unix socket nobody listens on, so no name is looked up.
  ok({"contact", "remove", "fin"});
  RunResult viaHost = kivo({"card", "get", "-a", "fin", "-v", "--unix-socket", tmp.file("none.sock")});
  EXPECT_NE(viaHost.exitCode, 0);
  EXPECT_NE(viaHost.err.find("# resolving agent card from https://fin"), std::string::npos) << viaHost.err;
  EXPECT_EQ(viaHost.err.find("using contact"), std::string::npos);
}

TEST_F(ContactCli, ContactsFromCatalogsAndTheCatalogStore) {
  // The cards are embedded in the catalog document, so the contact gets a card without a URL of
  // its own.
  server.putDoc("/corp.json", catalogDoc({embeddedAgent("urn:corp:fin", "Finance"), embeddedAgent("urn:corp:hr", "People")}));
  ok({"catalog", "add", "corp", server.url("/corp.json")});
  EXPECT_EQ(ok({"contact", "add", "fin", "urn:corp:fin", "--note", "Expense reports"}),
            "Added contact fin: Finance (urn:corp:fin)\n");

  // The book is registered as a catalog: search lists the contact under its catalog name.
  auto found = nlohmann::json::parse(ok({"catalog", "search", "-o", "json"}));
  std::vector<std::string> catalogs;
  for (const auto& agent : found) catalogs.push_back(agent["identifier"].get<std::string>() + " " + agent["catalog"].get<std::string>());
  // The same identifier is found twice, once in corp and once in the book, and each hit names its
  // catalog.
  EXPECT_EQ(catalogs, (std::vector<std::string>{"urn:corp:fin corp", "urn:corp:hr corp", "urn:corp:fin kivo-contacts"}));
  auto registered = nlohmann::json::parse(ok({"catalog", "list", "-o", "json"}));
  // Only corp was added by hand; the second registration came from adding the contact.
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[1]["name"], "kivo-contacts");
  EXPECT_EQ(registered[1]["entries"], 1);

  // The contact's identifier comes first, without an ambiguity with its own registration, and keeps the
  // card it was added with when the catalog changes.
  server.putDoc("/corp.json", catalogDoc({embeddedAgent("urn:corp:fin", "Finance 2")}));
  // The new corp document renames the agent to "Finance 2" and drops urn:corp:hr. The two lookups
  // below then tell the contact's stored card from the catalog's current one.
  ok({"catalog", "update", "corp"});
  EXPECT_EQ(firstLine(ok({"card", "get", "-a", "urn:corp:fin"})), "Name:         Finance");
  EXPECT_EQ(firstLine(ok({"card", "get", "-a", "urn:corp:fin", "--catalog", "corp"})), "Name:         Finance 2");

  std::string shown = ok({"contact", "get", "fin"});
  EXPECT_TRUE(hasLine(shown, "Card:        -")) << shown;
  // An embedded card has no address to show, so the source names the catalog it was copied from.
  EXPECT_TRUE(hasLine(shown, "Source:      " + server.url("/corp.json")));
  EXPECT_TRUE(hasLine(shown, "Note:        Expense reports"));
  EXPECT_TRUE(hasLine(shown, "Fetched:     embedded in the contact"));
  auto detail = nlohmann::json::parse(ok({"contact", "get", "fin", "-o", "json"}));
  // Nothing was fetched for an embedded card, so the member is absent instead of empty or null.
  EXPECT_FALSE(detail.contains("fetchedAt"));

  // Removing the contact updates its registration.
  ok({"contact", "remove", "fin"});
  // The one hit left is corp's own entry. A registration that still held the contact would make it
  // two.
  EXPECT_EQ(nlohmann::json::parse(ok({"catalog", "search", "fin", "-o", "json"})).size(), 1u);
}

TEST_F(ContactCli, AnUnreadableBookIsAWarningForResolutionAndAnErrorForContactCommands) {
  server.putDoc("/corp.json", catalogDoc({embeddedAgent("urn:corp:fin", "Finance")}));
  ok({"catalog", "add", "corp", server.url("/corp.json")});
  std::filesystem::create_directories(home() + "/.config/kivo-cli");
  // Well-formed JSON with a version that is refused, so the failure comes from the book's own
  // checks and not from the parser.
  tmp.write("home/.config/kivo-cli/catalog.json", R"({"specVersion":"2.0"})");
  const std::string loadError = "parsing contacts " + bookPath() + ": unsupported specVersion \"2.0\"";

  // The identifier is also in the corp catalog, so resolution can do without the book and only
  // warns. The contact commands below have nothing to work on and must fail with the same text
  // after "Error: ".
  RunResult resolved = kivo({"card", "get", "-a", "urn:corp:fin"});
  EXPECT_EQ(resolved.exitCode, 0) << resolved.err;
  EXPECT_EQ(firstLine(resolved.out), "Name:         Finance");
  EXPECT_EQ(firstLine(resolved.err), "warning: ignoring contacts: " + loadError);

  for (const std::vector<std::string>& args : {std::vector<std::string>{"contact", "list"},
                                               {"contact", "get", "fin"},
                                               {"contact", "remove", "fin"},
                                               {"contact", "add", "fin", "urn:corp:fin"}}) {
    RunResult r = kivo(args);
    EXPECT_NE(r.exitCode, 0) << args[1];
    EXPECT_EQ(firstLine(r.err), "Error: " + loadError) << args[1];
  }
  // The failed remove and add must not replace a file they could not understand.
  EXPECT_EQ(book(), R"({"specVersion":"2.0"})");
}

TEST_F(ContactCli, ConcurrentAddsLeaveAValidBook) {
  for (const char* path : {"/a.json", "/b.json"}) server.put(path, agentCard(path).dump());
  // Each round uses new names, a0 and b0, then a1 and b1, so neither add can fail because its
  // contact already exists. Several rounds give the two processes more chances to overlap.
  for (int round = 0; round < 3; ++round) {
    std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    auto first = std::async(std::launch::async, [&] { return kivo({"contact", "add", a, server.url("/a.json")}); });
    auto second = std::async(std::launch::async, [&] { return kivo({"contact", "add", b, server.url("/b.json")}); });
    // Both processes must have ended before the book is read, or the checks below could see a
    // state between the two saves.
    RunResult r1 = first.get(), r2 = second.get();
    EXPECT_EQ(r1.exitCode, 0) << r1.err;
    EXPECT_EQ(r2.exitCode, 0) << r2.err;

    // Each save replaced the file whole: it is a valid book holding what the last writer saw, so at
    // least one of the two contacts of this round.
    ASSERT_NO_THROW((void)nlohmann::json::parse(book())) << book();
    auto listed = nlohmann::json::parse(ok({"contact", "list", "-o", "json"}));
    std::vector<std::string> names;
    for (const auto& c : listed) names.push_back(c["name"]);
    bool either = std::count(names.begin(), names.end(), a) + std::count(names.begin(), names.end(), b) >= 1;
    EXPECT_TRUE(either) << round;
  }
}

}  // namespace
