// The registry in the shared AI Catalog store: the files it writes, reading them back, members it does
// not know, stores it cannot interpret, and add, update and remove.
#include <gtest/gtest.h>

#include <filesystem>

#include "aicatalog/catalog_server.hpp"
#include "aicatalog/registry.hpp"
#include "base/encoding.hpp"
#include "support/support.hpp"

namespace {

using namespace kivo;
using kivo::testing::agentEntry;
using kivo::testing::CatalogJson;
using kivo::testing::catalogDoc;
using kivo::testing::bg;
using kivo::testing::CatalogServer;
using kivo::testing::nestedEntry;
using kivo::testing::readFile;
namespace fs = std::filesystem;

// Opening succeeds even when the store's content cannot be interpreted. That condition is reported
// by problem(), so a test that cares about it has to check it separately.
aicatalog::Registry mustOpen(const std::string& dir) {
  auto reg = aicatalog::Registry::open(dir);
  EXPECT_TRUE(reg.ok()) << reg.error().message();
  return reg.take();
}

// Gives each test its own temporary directory and its own server. The corp catalog holds one agent
// and a link to the team catalog, which holds two more.
class CatalogRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // "team.json" is relative and resolves to /team.json on this server, so adding corp fetches
    // two documents.
    server.putDoc("/corp.json", catalogDoc({agentEntry("urn:corp:fin"), nestedEntry("urn:corp:team", "team.json")}));
    server.putDoc("/team.json", catalogDoc({agentEntry("urn:corp:team:a"), agentEntry("urn:corp:team:b")}));
  }
  // The directory is only named here and not created, so a test can see what the registry itself
  // creates.
  std::string storeDir() const { return tmp.file("store"); }
  // Stored documents are named after the SHA-256 of their bytes. A test can therefore work out the
  // file name from the served text, provided it builds exactly the same bytes.
  std::string objectOf(const std::string& bytes) const { return storeDir() + "/objects/" + sha256Hex(bytes) + ".json"; }

  kivo::testing::TempDir tmp;
  CatalogServer server;
  aicatalog::Fetcher fetcher;
};

TEST_F(CatalogRegistry, FirstAddCreatesTheStoreFilesInTheSharedLayout) {
  auto reg = mustOpen(storeDir());
  // A store that does not exist yet counts as an empty one, and opening it leaves no trace on
  // disk.
  EXPECT_FALSE(reg.problem());
  EXPECT_TRUE(reg.catalogs().empty());
  EXPECT_FALSE(fs::exists(storeDir()));

  auto added = reg.add(bg(), fetcher, "Corp", server.url("/corp.json"));
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_TRUE(added->changed);
  EXPECT_EQ(added->catalog.entryCount, 3);  // two agents nested, one at the top; the nested catalog not counted
  EXPECT_EQ(added->catalog.name, "Corp");

  // Building the same documents again gives identical bytes, because the JSON library writes
  // object members in sorted order.
  std::string corpBytes = catalogDoc({agentEntry("urn:corp:fin"), nestedEntry("urn:corp:team", "team.json")}).dump();
  std::string teamBytes = catalogDoc({agentEntry("urn:corp:team:a"), agentEntry("urn:corp:team:b")}).dump();
  // The copies are byte for byte what the server sent, not JSON written anew; otherwise the hash
  // in the file name would no longer match. The nested document is stored next to the top one.
  EXPECT_EQ(readFile(objectOf(corpBytes)), corpBytes);
  EXPECT_EQ(readFile(objectOf(teamBytes)), teamBytes);
  // The mode must be exactly 0644: the mask keeps the nine permission bits and the comparison
  // allows none beyond these four.
  EXPECT_EQ(fs::status(storeDir() + "/catalog.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto refs = CatalogJson::parse(readFile(storeDir() + "/refs.json"));
  // Comparing the whole object shows that the nested URL is recorded too and that nothing else is.
  EXPECT_EQ(refs, (CatalogJson{{server.url("/corp.json"), sha256Hex(corpBytes)}, {server.url("/team.json"), sha256Hex(teamBytes)}}));

  auto doc = CatalogJson::parse(readFile(storeDir() + "/catalog.json"));
  EXPECT_EQ(doc["specVersion"], "1.0");
  EXPECT_EQ(doc["host"], (CatalogJson{{"displayName", "ai-catalog local registry"}}));
  ASSERT_EQ(doc["entries"].size(), 1u);
  const CatalogJson& entry = doc["entries"][0];
  // The identifier is made from the lower-cased name: "Corp" is hashed as "corp" and the first 8
  // hex digits are used, so names that differ only in case would get the same one. The display
  // name keeps its spelling.
  EXPECT_EQ(entry["identifier"], "urn:ai-catalog:local:" + sha256Hex("corp").substr(0, 8));
  EXPECT_EQ(entry["displayName"], "Corp");
  EXPECT_EQ(entry["type"], "application/ai-catalog+json");
  // The entry's URL points at the local copy; where the catalog came from is kept in sourceUrl
  // below, which update needs to fetch it again.
  EXPECT_EQ(entry["url"], "file://" + objectOf(corpBytes));
  const CatalogJson& book = entry["extensions"]["org.ai-catalog.ai-catalog-cli"];
  EXPECT_EQ(book["sourceUrl"], server.url("/corp.json"));
  EXPECT_EQ(book["contentHash"], sha256Hex(corpBytes));
  EXPECT_EQ(book["entryCount"], 3);
  // One timestamp is used in the entry, in the bookkeeping and in the returned catalog, so the
  // three cannot drift apart.
  EXPECT_EQ(book["lastUpdated"], entry["updatedAt"]);
  EXPECT_EQ(book["lastUpdated"], added->catalog.lastUpdated);
}

TEST_F(CatalogRegistry, ASecondReaderSeesTheSameCatalogsOffline) {
  {
    // The inner scope ends this registry before the next one opens, so what the second sees can
    // only come from the files.
    auto reg = mustOpen(storeDir());
    ASSERT_TRUE(reg.add(bg(), fetcher, "corp", server.url("/corp.json")).ok());
  }
  std::string written = readFile(storeDir() + "/catalog.json");
  server.stop();  // reading registered catalogs never touches the network

  auto reg = mustOpen(storeDir());
  ASSERT_EQ(reg.catalogs().size(), 1u);
  EXPECT_EQ(reg.catalogs()[0].source, server.url("/corp.json"));
  auto list = reg.entries(bg(), "CORP");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_TRUE(list->warnings.empty());
  // The list has four entries although entryCount is 3, because the link to the nested catalog is
  // listed as an entry too. The top document's entries come first, which puts the team's first
  // agent at index 2.
  ASSERT_EQ(list->entries.size(), 4u);
  EXPECT_EQ(list->entries[2].identifier, "urn:corp:team:a");
  // A nested entry carries the name of the registered catalog through which it was reached.
  EXPECT_EQ(list->entries[2].catalog, "corp");
  // The base is the document's original URL and not the path of its stored copy, so a relative
  // card URL still resolves against the server.
  EXPECT_EQ(list->entries[2].base, server.url("/team.json"));

  auto unknown = reg.entries(bg(), "other");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "no registered catalog matches \"other\"");
  EXPECT_NE(as<aicatalog::UnknownCatalogError>(unknown.error()), nullptr);
  // Opening and listing must leave the file as it was, byte for byte.
  EXPECT_EQ(readFile(storeDir() + "/catalog.json"), written);
}

TEST_F(CatalogRegistry, MembersItDoesNotKnowSurviveARewrite) {
  std::string corpBytes = catalogDoc({agentEntry("urn:corp:fin"), nestedEntry("urn:corp:team", "team.json")}).dump();
  // Carries unknown members at three depths: in the entry itself, as a further extension, and
  // inside the bookkeeping that the registry reads.
  CatalogJson other = {
      {"identifier", "urn:ai-catalog:local:other"},
      {"displayName", "other"},
      {"type", "application/ai-catalog+json"},
      {"x-entry", {1, 2.5, "three"}},
      {"extensions",
       {{"org.example.ext", {{"keep", true}}},
        {"org.ai-catalog.ai-catalog-cli",
         {{"sourceUrl", "https://other.example/.well-known/ai-catalog.json"},
          {"contentHash", sha256Hex("x")},
          {"entryCount", 0},
          {"lastUpdated", "2025-01-01T00:00:00Z"},
          {"x-book", "kept"}}}}}};
  // A newer minor version is accepted and must not be reset to 1.0 on writing. The null inside
  // x-top checks that even a member without a value is carried over.
  CatalogJson registry = {{"specVersion", "1.2"}, {"x-top", {{"nested", nullptr}}}, {"entries", {other}}};
  tmp.write("store/catalog.json", registry.dump());
  // No object exists for this hash, and the store still opens without a problem: the form of a
  // hash is checked on opening, not whether its file is there.
  tmp.write("store/refs.json", CatalogJson{{"https://other.example/.well-known/ai-catalog.json", sha256Hex("x")}}.dump());

  auto reg = mustOpen(storeDir());
  EXPECT_FALSE(reg.problem()) << reg.problem().message();
  ASSERT_TRUE(reg.add(bg(), fetcher, "corp", server.url("/corp.json")).ok());
  auto written = CatalogJson::parse(readFile(storeDir() + "/catalog.json"));
  EXPECT_EQ(written["x-top"], registry["x-top"]);
  EXPECT_EQ(written["specVersion"], "1.2");
  // The existing entry keeps its place and its content, and the new one is appended after it.
  EXPECT_EQ(written["entries"][0], other);
  EXPECT_EQ(written["entries"][1]["displayName"], "corp");
  auto refs = CatalogJson::parse(readFile(storeDir() + "/refs.json"));
  EXPECT_EQ(refs["https://other.example/.well-known/ai-catalog.json"], sha256Hex("x"));
  EXPECT_EQ(refs[server.url("/corp.json")], sha256Hex(corpBytes));

  // An update that finds new content rewrites the bookkeeping and keeps its unknown members.
  server.putDoc("/corp.json", catalogDoc({agentEntry("urn:corp:fin")}));
  // Opens the store again, so the update starts from the rewritten files and not from the first
  // registry's memory.
  auto reg2 = mustOpen(storeDir());
  auto updated = reg2.update(bg(), fetcher, "corp");
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  written = CatalogJson::parse(readFile(storeDir() + "/catalog.json"));
  EXPECT_EQ(written["entries"][0], other);
  // The new document has a single agent and no nested catalog, so the count falls from 3 to 1.
  EXPECT_EQ(written["entries"][1]["extensions"]["org.ai-catalog.ai-catalog-cli"]["entryCount"], 1);
}

TEST_F(CatalogRegistry, AStoreItCannotInterpretIsReadButNeverModified) {
  // The object is filed under the hash of the word "good" and not of its own bytes; the test only
  // needs a well-formed hash that names an existing file.
  std::string good = sha256Hex("good");
  tmp.write("store/objects/" + good + ".json", catalogDoc({agentEntry("urn:good:a")}).dump());
  // Leaves out entryCount, lastUpdated and the entry's url. Such an entry still counts as valid,
  // so a store without them must remain readable.
  auto validEntry = [&](const std::string& name, const std::string& hash) {
    return CatalogJson{{"identifier", "urn:x:" + name},
                       {"displayName", name},
                       {"type", "application/ai-catalog+json"},
                       {"extensions",
                        {{"org.ai-catalog.ai-catalog-cli",
                          {{"sourceUrl", "https://" + name + ".example/c.json"}, {"contentHash", hash}}}}}};
  };
  struct Case {
    const char* name;
    std::string registry;
    std::string refs;
    std::string wantProblem;  // after "unrecognized AI Catalog store format in <dir>: "
    size_t wantValid;
  };
  // The damage decides what stays readable. A bad entry drops out alone, a bad top level leaves no
  // catalogs, and a bad refs.json leaves them all listed. A hash becomes part of a file path, so
  // "../" in one must be rejected before it is used. A message names an entry by its display name,
  // or by its identifier when it has none.
  const Case cases[] = {
      {"entry without bookkeeping",
       catalogDoc({validEntry("good", good), {{"identifier", "urn:x:bare"}, {"displayName", "bare"}, {"type", "application/ai-catalog+json"}}}).dump(),
       "{}", "catalog.json: entry \"bare\": missing \"org.ai-catalog.ai-catalog-cli\" extension", 1},
      {"entry of another type",
       catalogDoc({validEntry("good", good), {{"identifier", "urn:x:agent"}, {"type", "application/a2a-agent-card+json"}}}).dump(),
       "{}", "catalog.json: entry \"urn:x:agent\": type \"application/a2a-agent-card+json\" is not \"application/ai-catalog+json\"", 1},
      {"hash that names no object",
       catalogDoc({validEntry("good", good), validEntry("evil", "../../../etc/passwd")}).dump(), "{}",
       "catalog.json: entry \"evil\": invalid contentHash \"../../../etc/passwd\"", 1},
      {"future major version", R"({"specVersion": "2.0", "entries": []})", "{}",
       "catalog.json: unsupported specVersion \"2.0\"", 0},
      {"not an object", "null", "{}", "catalog.json: not a JSON object", 0},
      {"refs not JSON", catalogDoc({validEntry("good", good)}).dump(), "{", "refs.json: invalid JSON", 1},
      {"refs pointing outside the objects", catalogDoc({validEntry("good", good)}).dump(),
       R"({"https://a.example/c.json": "../catalog"})",
       "refs.json: \"https://a.example/c.json\": invalid content hash \"../catalog\"", 1},
  };
  for (const auto& c : cases) {
    // Both files are replaced for each case and the store is opened anew; the object written above
    // is shared by all cases.
    tmp.write("store/catalog.json", c.registry);
    tmp.write("store/refs.json", c.refs);
    auto reg = mustOpen(storeDir());
    ASSERT_TRUE(reg.problem()) << c.name;
    std::string prefix = "unrecognized AI Catalog store format in " + storeDir() + ": ";
    // Only the start is compared, so a message may go on with details, such as those of a JSON
    // parse error.
    EXPECT_EQ(reg.problem().message().rfind(prefix + c.wantProblem, 0), 0u) << c.name << ": " << reg.problem().message();
    EXPECT_NE(as<aicatalog::UnsupportedFormatError>(reg.problem()), nullptr);
    EXPECT_EQ(reg.catalogs().size(), c.wantValid) << c.name;
    if (c.wantValid == 1) {
      // An empty name selects all registered catalogs.
      auto list = reg.entries(bg(), "");
      ASSERT_TRUE(list.ok()) << c.name;
      EXPECT_EQ(list->entries.at(0).identifier, "urn:good:a") << c.name;
    }

    // Add, update and remove are each tried even where "good" is readable, because one problem
    // anywhere blocks writing to the whole store: a rewrite could lose what was not understood.
    auto added = reg.add(bg(), fetcher, "corp", server.url("/corp.json"));
    auto updated = reg.update(bg(), fetcher, "good");
    auto removed = reg.remove(bg(), "good");
    for (const Error& e : {added.error(), updated.error(), removed.error()}) {
      EXPECT_EQ(e.message().rfind("refusing to modify the store: " + prefix, 0), 0u) << c.name << ": " << e.message();
    }
    EXPECT_EQ(readFile(storeDir() + "/catalog.json"), c.registry) << c.name;
    EXPECT_EQ(readFile(storeDir() + "/refs.json"), c.refs) << c.name;
  }
  // No request was made in any of the cases, so the store is checked before the network is used.
  EXPECT_EQ(server.hits("/corp.json"), 0);
}

TEST_F(CatalogRegistry, AddRefusesRepeatsAndBadInput) {
  auto reg = mustOpen(storeDir());
  ASSERT_TRUE(reg.add(bg(), fetcher, "Corp", server.url("/corp.json")).ok());
  // This source is valid and can be fetched, so the rows that use it can fail only because of the
  // name.
  server.putDoc("/other.json", catalogDoc({}));
  struct Case {
    std::string name;
    std::string source;
    std::string want;
  };
  // Names are compared without regard to case, and so are source URLs, path included, which is why
  // /CORP.JSON counts as a repeat. The source is trimmed before it is compared. An error quotes
  // the name under which the catalog was registered, "Corp".
  const Case cases[] = {
      {"corp", server.url("/other.json"), "a catalog named \"Corp\" is already registered"},
      {"second", "  " + server.url("/corp.json") + " ", server.url("/corp.json") + " is already registered as \"Corp\""},
      {"second", server.url("/CORP.JSON"), server.url("/CORP.JSON") + " is already registered as \"Corp\""},
      {"  ", server.url("/other.json"), "catalog name must not be empty"},
      {"second", "", "catalog source must not be empty"},
      {"second", server.url("/missing.json"), "fetching " + server.url("/missing.json") + ": 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto added = reg.add(bg(), fetcher, c.name, c.source);
    EXPECT_EQ(added.ok() ? "<ok>" : added.error().message(), c.want) << c.name << " " << c.source;
  }
  // Checks the open registry and then the files, since a refused add could leave a trace in
  // either.
  EXPECT_EQ(reg.catalogs().size(), 1u);
  EXPECT_EQ(mustOpen(storeDir()).catalogs().size(), 1u);
}

TEST_F(CatalogRegistry, UpdateLeavesUnchangedCatalogsAlone) {
  auto reg = mustOpen(storeDir());
  auto added = reg.add(bg(), fetcher, "corp", server.url("/corp.json"));
  ASSERT_TRUE(added.ok());
  std::string before = readFile(storeDir() + "/catalog.json");
  // The time is compared as well as the content, because a rewrite with identical text would not
  // show in the bytes.
  auto stamp = fs::last_write_time(storeDir() + "/catalog.json");

  // A catalog can be chosen by its source URL as well as by its name.
  auto same = reg.update(bg(), fetcher, server.url("/corp.json"));
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_FALSE(same->changed);
  // lastUpdated tells when the content last changed, not when it was last checked.
  EXPECT_EQ(same->catalog.lastUpdated, added->catalog.lastUpdated);
  EXPECT_EQ(readFile(storeDir() + "/catalog.json"), before);
  EXPECT_EQ(fs::last_write_time(storeDir() + "/catalog.json"), stamp);
  // One request came from add and one from update: the document is fetched each time, and its
  // content decides whether anything changed.
  EXPECT_EQ(server.hits("/corp.json"), 2);

  std::string oldObject = objectOf(catalogDoc({agentEntry("urn:corp:fin"), nestedEntry("urn:corp:team", "team.json")}).dump());
  server.putDoc("/corp.json", catalogDoc({agentEntry("urn:corp:fin"), agentEntry("urn:corp:new")}));
  auto changed = reg.update(bg(), fetcher, "corp");
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_TRUE(changed->changed);
  // Two agents remain at the top and the link to the nested catalog is gone, so its agents no
  // longer count.
  EXPECT_EQ(changed->catalog.entryCount, 2);
  EXPECT_NE(readFile(storeDir() + "/catalog.json"), before);
  EXPECT_TRUE(fs::exists(oldObject));  // the previous copy stays

  auto unknown = reg.update(bg(), fetcher, "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(as<aicatalog::UnknownCatalogError>(unknown.error()), nullptr);
}

TEST_F(CatalogRegistry, CatalogsImportedByAnotherToolAreNotUpdated) {
  // The sourceType marks a catalog that did not come from a URL. The registry can list such an
  // entry but cannot fetch it again, so update fails with a message that names the tool to use.
  std::string hash = sha256Hex("oci");
  CatalogJson entry = {{"identifier", "urn:x:oci"},
                       {"displayName", "img"},
                       {"type", "application/ai-catalog+json"},
                       {"extensions",
                        {{"org.ai-catalog.ai-catalog-cli",
                          {{"sourceUrl", "oci:///images/x"}, {"contentHash", hash}, {"sourceType", "oci"}}}}}};
  tmp.write("store/catalog.json", catalogDoc({entry}).dump());
  auto reg = mustOpen(storeDir());
  auto updated = reg.update(bg(), fetcher, "img");
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().message(), "catalog \"img\" was imported from an OCI image layout; update it with ai-catalog");
}

TEST_F(CatalogRegistry, RemoveKeepsObjectsOtherCatalogsStillReach) {
  // The mirror has the same bytes as corp, so both share one stored object, and its relative link
  // leads to the same /team.json.
  server.putDoc("/mirror.json", catalogDoc({agentEntry("urn:corp:fin"), nestedEntry("urn:corp:team", "team.json")}));
  std::string corpObject = objectOf(catalogDoc({agentEntry("urn:corp:fin"), nestedEntry("urn:corp:team", "team.json")}).dump());
  std::string teamObject = objectOf(catalogDoc({agentEntry("urn:corp:team:a"), agentEntry("urn:corp:team:b")}).dump());
  auto reg = mustOpen(storeDir());
  ASSERT_TRUE(reg.add(bg(), fetcher, "corp", server.url("/corp.json")).ok());
  ASSERT_TRUE(reg.add(bg(), fetcher, "mirror", server.url("/mirror.json")).ok());

  // Removal finds a catalog by name in any case or, as further down, by source URL.
  auto first = reg.remove(bg(), "CORP");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->name, "corp");
  EXPECT_TRUE(fs::exists(corpObject));  // same content as mirror

  auto second = reg.remove(bg(), server.url("/mirror.json"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The object goes with the last catalog that has its hash. Deleting it on the first removal
  // would have left mirror without its content.
  EXPECT_FALSE(fs::exists(corpObject));
  EXPECT_TRUE(fs::exists(teamObject));  // nested copies are not deleted
  auto refs = CatalogJson::parse(readFile(storeDir() + "/refs.json"));
  // The refs of the two removed sources are dropped, while the one for the nested document stays
  // along with its object.
  EXPECT_FALSE(refs.contains(server.url("/corp.json")));
  EXPECT_FALSE(refs.contains(server.url("/mirror.json")));
  EXPECT_TRUE(refs.contains(server.url("/team.json")));
  EXPECT_TRUE(CatalogJson::parse(readFile(storeDir() + "/catalog.json"))["entries"].empty());

  // Removing a catalog that is already gone is an error, so a mistyped name does not look like a
  // success.
  auto again = reg.remove(bg(), "corp");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(as<aicatalog::UnknownCatalogError>(again.error()), nullptr);
}

TEST_F(CatalogRegistry, ACatalogWhoseCopyIsMissingIsSkippedWithAWarning) {
  auto reg = mustOpen(storeDir());
  auto added = reg.add(bg(), fetcher, "corp", server.url("/corp.json"));
  ASSERT_TRUE(added.ok());
  // Deletes just the top document's copy. The registry still lists the catalog, so the gap is
  // noticed only when its entries are read.
  fs::remove(storeDir() + "/objects/" + added->catalog.contentHash + ".json");
  // The nested copy is still there but no longer reached; a nested URL missing from refs is a warning.
  auto list = mustOpen(storeDir()).entries(bg(), "");
  // One unreadable catalog does not fail the whole listing: the call succeeds and the catalog is
  // reported in a warning.
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->entries.empty());
  ASSERT_EQ(list->warnings.size(), 1u);
  // The rest of the text holds the path and the system's reason, so only the fixed beginning is
  // compared.
  EXPECT_EQ(list->warnings[0].rfind("skipping catalog \"corp\": reading stored catalog: open ", 0), 0u) << list->warnings[0];
}

TEST(CatalogStoreDir, FromTheEnvironmentOrHome) {
  const char* saved = std::getenv("AI_CATALOG_CACHE_DIR");
  // The value is copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string savedText = saved ? saved : "";
  setenv("AI_CATALOG_CACHE_DIR", "/tmp/somewhere", 1);
  EXPECT_EQ(*aicatalog::defaultDir(), "/tmp/somewhere");
  setenv("AI_CATALOG_CACHE_DIR", "", 1);
  // An empty variable counts as unset and falls back to the home directory. HOME must be set for
  // this line, as a string cannot be built from a null pointer.
  EXPECT_EQ(*aicatalog::defaultDir(), std::string(std::getenv("HOME")) + "/.ai-catalog");
  // If the variable was not set before, it is left empty, which defaultDir treats the same way.
  setenv("AI_CATALOG_CACHE_DIR", savedText.c_str(), 1);
}

}  // namespace
