// Following nested catalogs while loading one: cycles, depth, the number and size of nested catalogs,
// repeats, embedded documents, failures and the scheme rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "aicatalog/aicatalog.hpp"
#include "aicatalog/catalog_server.hpp"

namespace {

using namespace kivo;
using kivo::testing::agentEntry;
using kivo::testing::CatalogJson;
using kivo::testing::catalogDoc;
using kivo::testing::bg;
using kivo::testing::CatalogServer;
using kivo::testing::nestedEntry;

// Keeps list order and duplicates, so comparing the result with a literal vector checks the order
// of the walk as well as its contents.
std::vector<std::string> identifiers(const aicatalog::EntryList& list) {
  std::vector<std::string> out;
  for (const auto& e : list.entries) out.push_back(e.identifier);
  return out;
}

class CatalogWalk : public ::testing::Test {
 protected:
  // Fetches the top document itself and hands its bytes to load, which then has only nested
  // catalogs left to request. The full server URL goes along as the source: relative references
  // resolve against it and warnings name it. A failed fetch of the top document is returned before
  // load runs.
  Result<aicatalog::EntryList> loadFrom(const std::string& path) {
    std::string source = server.url(path);
    auto bytes = fetcher.fetch(Context::background(), source);
    if (!bytes.ok()) return bytes.error();
    return aicatalog::load(Context::background(), fetcher, source, *bytes);
  }
  // gtest builds a new fixture for each test, so documents and hit counts never carry over from
  // one test to the next.
  CatalogServer server;
  aicatalog::Fetcher fetcher;
};

TEST_F(CatalogWalk, ACatalogNestingItselfWarnsAndKeepsItsEntries) {
  // The relative reference resolves to the very URL the document was loaded from, which makes this
  // the shortest possible cycle.
  server.putDoc("/self.json", catalogDoc({agentEntry("urn:a:1"), nestedEntry("urn:self", "self.json")}));
  auto list = loadFrom("/self.json");
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Only the descent is skipped; the entry that refers to the catalog stays in the list.
  EXPECT_EQ(identifiers(*list), (std::vector<std::string>{"urn:a:1", "urn:self"}));
  std::string src = server.url("/self.json");
  EXPECT_EQ(list->warnings,
            (std::vector<std::string>{"skipping nested catalog \"urn:self\" in " + src + ": circular reference to " + src}));
  EXPECT_EQ(list->entries[0].catalog, src);
  EXPECT_EQ(list->entries[0].base, src);
}

TEST_F(CatalogWalk, NestingStopsAtTheFifthLevel) {
  // l0 is the top document and l1 to l4 are nested levels 1 to 4. l5 is served too, so its absence
  // from the result comes from the depth limit and not from a 404.
  for (int level = 0; level <= 5; ++level) {
    server.putDoc("/l" + std::to_string(level) + ".json",
               catalogDoc({agentEntry("urn:agent:" + std::to_string(level)),
                           nestedEntry("urn:nested:" + std::to_string(level), "l" + std::to_string(level + 1) + ".json")}));
  }
  auto list = loadFrom("/l0.json");
  ASSERT_TRUE(list.ok()) << list.error().message();
  auto ids = identifiers(*list);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "urn:agent:4"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "urn:agent:5"), ids.end());
  // Zero hits show that the depth is checked before the request goes out.
  EXPECT_EQ(server.hits("/l5.json"), 0);
  // The entry that is refused sits in l4, yet the warning names the top catalog l0.
  EXPECT_EQ(list->warnings, (std::vector<std::string>{"skipping nested catalog \"urn:nested:4\" in " +
                                                      server.url("/l0.json") + ": nesting deeper than 4 levels"}));
  // Entries keep the document they came from, and the name of the top catalog.
  EXPECT_EQ(list->entries.back().base, server.url("/l4.json"));
  // The last entry is urn:nested:4, read from l4, so base and catalog differ here; for an entry of
  // the top document they are equal.
  EXPECT_EQ(list->entries.back().catalog, server.url("/l0.json"));
}

TEST_F(CatalogWalk, AtMostAHundredNestedCatalogsWithOneWarning) {
  std::vector<CatalogJson> entries;
  // Three catalogs past the limit, so a warning for each skipped one would show up as three
  // instead of one.
  for (int i = 0; i < 103; ++i) {
    std::string n = std::to_string(i);
    server.putDoc("/n" + n + ".json", catalogDoc({agentEntry("urn:agent:" + n)}));
    entries.push_back(nestedEntry("urn:nested:" + n, "n" + n + ".json"));
  }
  server.putDoc("/top.json", catalogDoc(entries));
  auto list = loadFrom("/top.json");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->warnings,
            (std::vector<std::string>{server.url("/top.json") + " nests more than 100 catalogs; skipping the rest"}));
  // Numbering starts at 0: n99 is the hundredth nested catalog and the last one fetched, n100 the
  // first one skipped.
  EXPECT_EQ(server.hits("/n99.json"), 1);
  EXPECT_EQ(server.hits("/n100.json"), 0);
  // All 103 nesting entries of the top document stay, and each of the 100 catalogs that were
  // followed adds one agent.
  EXPECT_EQ(list->entries.size(), 103u + 100u);
}

TEST_F(CatalogWalk, NestedBytesAreBoundedInAll) {
  // Four nested documents just under the per-document cap exceed what one walk reads in all.
  std::string filler(9 << 20, ' ');
  std::vector<CatalogJson> entries;
  for (int i = 0; i < 4; ++i) {
    std::string n = std::to_string(i);
    // JSON allows trailing whitespace, so the padding raises the size to just over 9 MiB while the
    // document still parses.
    server.put("/big" + n + ".json", catalogDoc({agentEntry("urn:agent:" + n)}).dump() + filler);
    entries.push_back(nestedEntry("urn:nested:" + n, "big" + n + ".json"));
  }
  server.putDoc("/top.json", catalogDoc(entries));
  auto list = loadFrom("/top.json");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->warnings,
            (std::vector<std::string>{server.url("/top.json") + " nests more than 32 MiB of catalogs; skipping the rest"}));
  auto ids = identifiers(*list);
  // Three documents come to about 27 MiB and fit within 32 MiB; the fourth would bring the total
  // to about 36 MiB, so its agent is missing.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "urn:agent:2"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "urn:agent:3"), ids.end());
}

TEST_F(CatalogWalk, RepeatsEmbeddedDocumentsAndFailures) {
  // This nested catalog is carried inline under "data" and has no URL of its own to resolve
  // inner.json against.
  CatalogJson embedded = {{"identifier", "urn:embedded"},
                          {"type", "application/ai-catalog+json"},
                          {"data", catalogDoc({agentEntry("urn:agent:inner", "inner.json")})}};
  server.putDoc("/sub/shared.json", catalogDoc({agentEntry("urn:agent:shared", "../cards/s.json")}));
  // urn:one and urn:two spell the reference differently but resolve to the same URL. The repeat
  // must be recognised after resolving, not by comparing the text of the references.
  server.putDoc("/top.json", catalogDoc({nestedEntry("urn:one", "sub/shared.json"), nestedEntry("urn:two", "/sub/shared.json"),
                                      embedded, nestedEntry("urn:missing", "missing.json"),
                                      nestedEntry("urn:notcatalog", "text.json"),
                                      CatalogJson{{"identifier", "urn:nothing"}, {"type", "application/ai-catalog+json"}}}));
  server.put("/text.json", "this is not JSON");
  auto list = loadFrom("/top.json");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(server.hits("/sub/shared.json"), 1);
  // Entries of a nested catalog come right after the entry that nests it. The shared agent
  // therefore follows urn:one and is not listed again after urn:two.
  EXPECT_EQ(identifiers(*list), (std::vector<std::string>{"urn:one", "urn:agent:shared", "urn:two", "urn:embedded",
                                                          "urn:agent:inner", "urn:missing", "urn:notcatalog", "urn:nothing"}));
  // A nested document's references resolve against its own URL; embedded ones against their parent's.
  EXPECT_EQ(*aicatalog::entryUrl(list->entries[1]), server.url("/cards/s.json"));
  EXPECT_EQ(*aicatalog::entryUrl(list->entries[4]), server.url("/inner.json"));
  // Only the two failures warn. Neither the repeated catalog nor urn:nothing, which has no URL and
  // no data, adds a warning.
  ASSERT_EQ(list->warnings.size(), 2u);
  std::string top = server.url("/top.json");
  EXPECT_EQ(list->warnings[0], "skipping nested catalog \"urn:missing\" in " + top + ": fetching " +
                                   server.url("/missing.json") + ": 404 Not Found");
  // rfind with position 0 tests for a prefix; the parser's own detail after "invalid JSON" is left
  // open.
  EXPECT_EQ(list->warnings[1].rfind("skipping nested catalog \"urn:notcatalog\" in " + top + ": " +
                                        server.url("/text.json") + " is not an AI Catalog: parse catalog JSON: invalid JSON",
                                    0),
            0u)
      << list->warnings[1];
}

TEST(CatalogLoad, AnHttpsCatalogNeverLeadsToHttpOrFiles) {
  int requests = 0;
  aicatalog::Fetcher fetcher;
  // Stands in for the network: it counts each request and fails it, so an attempted fetch would
  // change both the count and the warning text.
  fetcher.client.transport = protocol::http::transportFunc(
      [&](const Context&, const protocol::http::Request&) -> Result<protocol::http::Response> {
        ++requests;
        return Error::msg("no request expected");
      });
  std::string doc = catalogDoc({nestedEntry("urn:plain", "http://127.0.0.1:9/c.json"),
                                nestedEntry("urn:local", "file:///etc/passwd")})
                        .dump();
  // The document is passed in directly, so the https source is never contacted; it only supplies
  // the scheme that nested references are judged against.
  auto list = aicatalog::load(Context::background(), fetcher, "https://corp.example/c.json", doc);
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(list->warnings,
            (std::vector<std::string>{
                "skipping nested catalog \"urn:plain\" in https://corp.example/c.json: http://127.0.0.1:9/c.json may not be "
                "loaded from https://corp.example/c.json",
                "skipping nested catalog \"urn:local\" in https://corp.example/c.json: file:///etc/passwd may not be loaded "
                "from https://corp.example/c.json"}));
}

TEST(CatalogLoad, FailsOnNonCatalogsAndCancellation) {
  aicatalog::Fetcher fetcher;
  // Valid JSON, but an array. For the top document this is an error, whereas a nested document
  // that does not parse only adds a warning.
  auto bad = aicatalog::load(Context::background(), fetcher, "src", "[1, 2]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("src is not an AI Catalog: parse catalog JSON: ", 0), 0u) << bad.error().message();

  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  // The document nests nothing, so the error must come from the cancelled context and not from an
  // interrupted fetch.
  auto cancelled = aicatalog::load(ctx, fetcher, "src", catalogDoc({agentEntry("urn:a:b")}).dump());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(is(cancelled.error(), errCanceled()));

  // parse takes neither context nor fetcher: the nested entry is listed but not followed, which
  // gives two entries.
  auto own = aicatalog::parse("src", catalogDoc({agentEntry("urn:a:b"), nestedEntry("urn:n", "x.json")}).dump());
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[0].catalog, "src");
  EXPECT_EQ(CatalogJson::parse((*own)[0].raw)["identifier"], "urn:a:b");
}

}  // namespace
