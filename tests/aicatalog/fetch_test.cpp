// Reading catalog documents and the URL rules: the Accept header, the size cap, statuses, file URLs,
// redirects, sources, references and identifiers.
#include <gtest/gtest.h>

#include <filesystem>

#include "aicatalog/aicatalog.hpp"
#include "aicatalog/catalog_server.hpp"
#include "support/support.hpp"

namespace {

using namespace kivo;
using kivo::testing::bg;
using kivo::testing::CatalogServer;

// Folds success and failure into one string so that a table can hold either. The "<ok: ...>"
// wrapper keeps a returned body from being mistaken for an error message with the same text.
std::string errorOf(const Result<std::string>& r) {
  return r.ok() ? "<ok: " + *r + ">" : r.error().message();
}

TEST(CatalogFetch, ReadsHttpAndFileDocumentsWithTheAcceptHeader) {
  CatalogServer server;
  server.put("/c.json", "{\"specVersion\":\"1.0\",\"entries\":[]}");
  aicatalog::Fetcher fetcher;
  auto body = fetcher.fetch(bg(), server.url("/c.json"));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "{\"specVersion\":\"1.0\",\"entries\":[]}");
  auto seen = server.server().seen();
  // Stops the test unless there was exactly one request, since the lines below index into the
  // list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("Accept")->second, "application/ai-catalog+json, application/json");
  // A fetcher with default settings sends no credentials.
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);

  kivo::testing::TempDir dir;
  dir.write("c.json", "file bytes");
  // The path is absolute, so this URL has three slashes and an empty host. An empty host and
  // "localhost" both mean this machine; another host is refused, as the Failures test shows.
  EXPECT_EQ(errorOf(fetcher.fetch(bg(), "file://" + dir.file("c.json"))), "<ok: file bytes>");
  EXPECT_EQ(errorOf(fetcher.fetch(bg(), "file://localhost" + dir.file("c.json"))), "<ok: file bytes>");
}

TEST(CatalogFetch, Failures) {
  CatalogServer server;
  server.put("/gone", "not here", 404);
  // One byte over the cap fails and a document of exactly the cap passes, so the limit is
  // inclusive. Both sides are needed to catch an off-by-one in the comparison.
  server.put("/big", std::string(aicatalog::kMaxDocumentBytes + 1, ' '));
  server.put("/exact", std::string(aicatalog::kMaxDocumentBytes, ' '));
  kivo::testing::TempDir dir;
  dir.write("big.json", std::string(aicatalog::kMaxDocumentBytes + 1, ' '));
  aicatalog::Fetcher fetcher;

  struct Case {
    std::string url;
    std::string want;
  };
  // The /dev/zero row matters most for the cap: the device never reaches an end and its size says
  // nothing, so the limit has to be applied while reading. A check of the file size beforehand
  // would let this case run without end.
  const Case cases[] = {
      {server.url("/gone"), "fetching " + server.url("/gone") + ": 404 Not Found"},
      {server.url("/big"), server.url("/big") + " is larger than 10 MiB"},
      {"file://" + dir.file("big.json"), "file://" + dir.file("big.json") + " is larger than 10 MiB"},
      {"file:///dev/zero", "file:///dev/zero is larger than 10 MiB"},
      {"file://example.com/etc/hosts", "unsupported file URL host \"example.com\""},
      {"ftp://example.com/c.json", "unsupported catalog URL \"ftp://example.com/c.json\": want http, https or file"},
      {"file://" + dir.file("missing.json"),
       "reading file://" + dir.file("missing.json") + ": open " + dir.file("missing.json") + ": no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(fetcher.fetch(bg(), c.url)), c.want) << c.url;

  // The status is also available as a typed error, so a caller can tell a 404 from other failures
  // without parsing the message.
  auto status = fetcher.fetch(bg(), server.url("/gone"));
  ASSERT_NE(as<aicatalog::StatusError>(status.error()), nullptr);
  EXPECT_EQ(as<aicatalog::StatusError>(status.error())->statusCode, 404);
  EXPECT_TRUE(fetcher.fetch(bg(), server.url("/exact")).ok());
}

TEST(CatalogFetch, RedirectsStayWithinTheSchemeRules) {
  CatalogServer server;
  server.put("/final.json", "doc");
  server.redirect("/moved", "/final.json");
  // Sets up eleven redirects, /loop0 to /loop11. Ten may be followed, so the fetch gives up at
  // /loop10. Nothing is served at /loop11, so a limit that is one too high would end in a 404 and
  // not in the expected message.
  for (int i = 0; i < 11; ++i) server.redirect("/loop" + std::to_string(i), "/loop" + std::to_string(i + 1));
  aicatalog::Fetcher fetcher;
  // The Location here is a bare path, so it also shows that a relative redirect is resolved
  // against the URL that was requested.
  EXPECT_EQ(errorOf(fetcher.fetch(bg(), server.url("/moved"))), "<ok: doc>");
  EXPECT_NE(errorOf(fetcher.fetch(bg(), server.url("/loop0"))).find("stopped after 10 redirects"), std::string::npos);

  // An https catalog redirected to plain http is refused before the http request is made.
  int plainRequests = 0;
  aicatalog::Fetcher downgraded;
  // This transport takes the place of the network: it answers each request with a redirect to
  // plain http, so the https host is never contacted and the test sees whatever the fetcher tries
  // to send.
  downgraded.client.transport = protocol::http::transportFunc(
      [&](const Context&, const protocol::http::Request& req) -> Result<protocol::http::Response> {
        protocol::http::Response resp;
        // Counts the requests that reach the transport with an http URL. The count must stay 0,
        // because a refusal that came after sending would already have exposed the request.
        if (req.url.rfind("http://", 0) == 0) ++plainRequests;
        resp.statusCode = 302;
        resp.status = "302 Found";
        resp.headers.set("Location", server.url("/final.json"));
        resp.body = protocol::http::stringBody("");
        return resp;
      });
  auto refused = downgraded.fetch(bg(), "https://catalog.example/c.json");
  // The wording is the same as for a forbidden reference inside a document, and it names both the
  // target and the URL that led there.
  EXPECT_NE(errorOf(refused).find(server.url("/final.json") + " may not be loaded from https://catalog.example/c.json"),
            std::string::npos)
      << errorOf(refused);
  EXPECT_EQ(plainRequests, 0);
}

TEST(CatalogSource, Normalize) {
  kivo::testing::TempDir dir;
  dir.write("local.json", "{}");
  struct Case {
    std::string text;
    std::string want;
  };
  // A bare host gets https and the well-known path, and so does a URL whose path is empty or "/".
  // A URL with a path of its own is kept. The port survives, surrounding blanks are trimmed, and a
  // query ends up behind the added path, as in the "?x=1" row.
  const Case cases[] = {
      {"corp.example", "https://corp.example/.well-known/ai-catalog.json"},
      {"  corp.example:8443  ", "https://corp.example:8443/.well-known/ai-catalog.json"},
      {"https://corp.example/", "https://corp.example/.well-known/ai-catalog.json"},
      {"http://127.0.0.1:9/catalogs/a.json", "http://127.0.0.1:9/catalogs/a.json"},
      {"https://corp.example?x=1", "https://corp.example/.well-known/ai-catalog.json?x=1"},
      {dir.file("local.json"), "file://" + dir.file("local.json")},
      {"file:///srv/c.json", "file:///srv/c.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(aicatalog::normalizeSource(c.text)), "<ok: " + c.want + ">") << c.text;
}

TEST(CatalogSource, NormalizeFailures) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Blanks are trimmed before the test for emptiness, so "   " fails like "". The last row has a
  // valid scheme and path but nothing between the slashes, which is reported as a missing host.
  const Case cases[] = {
      {"", "catalog source must not be empty"},
      {"   ", "catalog source must not be empty"},
      {"ftp://corp.example/c.json",
       "unsupported catalog source \"ftp://corp.example/c.json\": want an http, https or file URL, or a local path"},
      {"https:///c.json", "invalid catalog source \"https:///c.json\": missing host"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(aicatalog::normalizeSource(c.text)), c.want) << c.text;
  // Only the start of the message is compared, as the text after the colon describes the parse
  // error in detail.
  EXPECT_EQ(errorOf(aicatalog::normalizeSource("http://[::1")).rfind("invalid catalog source \"http://[::1\": ", 0), 0u);
}

TEST(CatalogReference, SchemeRules) {
  struct Case {
    std::string base;
    std::string ref;
    std::string want;  // the resolved URL, or the error
  };
  // What a reference may lead to depends on the base. An https base refuses http and file, an http
  // base refuses file, and a file base may lead to http or to another file but not to ftp.
  // "//b.example/c.json" has no scheme and takes https from its base. For file URLs the path is
  // tidied as well: "sub//deep/../d.json" under /srv/cat/ becomes /srv/cat/sub/d.json.
  const Case cases[] = {
      {"https://a.example/x/c.json", "cards/fin.json", "https://a.example/x/cards/fin.json"},
      {"https://a.example/x/c.json", "https://b.example/c.json", "https://b.example/c.json"},
      {"https://a.example/c.json", "http://a.example/card.json",
       "http://a.example/card.json may not be loaded from https://a.example/c.json"},
      {"https://a.example/c.json", "file:///etc/passwd", "file:///etc/passwd may not be loaded from https://a.example/c.json"},
      {"https://a.example/c.json", "//b.example/c.json", "https://b.example/c.json"},
      {"http://a.example/c.json", "http://b.example/c.json", "http://b.example/c.json"},
      {"http://a.example/c.json", "file:///etc/passwd", "file:///etc/passwd may not be loaded from http://a.example/c.json"},
      {"file:///srv/cat/c.json", "../other/./d.json", "file:///srv/other/d.json"},
      {"file:///srv/cat/c.json", "http://127.0.0.1/card.json", "http://127.0.0.1/card.json"},
      {"file:///srv/cat/c.json", "ftp://x/y", "ftp://x/y may not be loaded from file:///srv/cat/c.json"},
      {"file:///srv/cat/c.json", "sub//deep/../d.json", "file:///srv/cat/sub/d.json"},
  };
  for (const auto& c : cases) {
    auto r = aicatalog::resolveReference(c.base, c.ref);
    // The want column holds either a URL or an error text, and the result is compared without the
    // wrapper used elsewhere.
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << c.base << " + " << c.ref;
  }
  EXPECT_EQ(errorOf(aicatalog::resolveReference("https://a/c.json", "http://[::1")).rfind("invalid reference \"http://[::1\": ", 0),
            0u);
}

TEST(CatalogReference, CardUrl) {
  aicatalog::Entry entry;
  entry.identifier = "urn:a:b";
  entry.base = "https://a.example/catalog/c.json";
  // The base's directory is /catalog/, so ".." climbs to the root and the card is found under
  // /cards/.
  entry.url = "../cards/b.json";
  EXPECT_EQ(errorOf(aicatalog::entryUrl(entry)), "<ok: https://a.example/cards/b.json>");
  // An absolute URL in an entry obeys the same scheme rules as other references.
  entry.url = "http://a.example/b.json";
  EXPECT_EQ(errorOf(aicatalog::entryUrl(entry)), "http://a.example/b.json may not be loaded from https://a.example/catalog/c.json");
  // With data not set either, there is nowhere to get the card from. The error names the entry by
  // its identifier because there is no URL to show.
  entry.url.clear();
  EXPECT_EQ(errorOf(aicatalog::entryUrl(entry)), "entry \"urn:a:b\" has neither data nor a URL");
}

TEST(CatalogRecognise, DocumentsAndIdentifiers) {
  // A catalog is a top-level JSON object with both a specVersion and an entries array. An empty
  // array is enough, but null is not, and text that does not parse gives false and no error.
  EXPECT_TRUE(aicatalog::isCatalogDocument(R"({"specVersion": "1.0", "entries": []})"));
  EXPECT_FALSE(aicatalog::isCatalogDocument(R"({"specVersion": "1.0", "entries": null})"));
  EXPECT_FALSE(aicatalog::isCatalogDocument(R"({"entries": []})"));
  EXPECT_FALSE(aicatalog::isCatalogDocument(R"({"name": "card", "supportedInterfaces": []})"));
  EXPECT_FALSE(aicatalog::isCatalogDocument(R"([{"specVersion": "1.0", "entries": []}])"));
  EXPECT_FALSE(aicatalog::isCatalogDocument("{"));

  // A relative path that exists is a file, not an identifier.
  kivo::testing::TempDir dir;
  dir.write("urn:file", "x");
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the temporary directory goes away. The same text is then tested again, which shows that only
  // the existing file made the difference.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_FALSE(aicatalog::isIdentifier("urn:file"));
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(aicatalog::isIdentifier("urn:file"));
  EXPECT_TRUE(aicatalog::isIdentifier("urn:x:y"));
  // The scheme matches in any case, but something must follow the colon, so "urn:" alone is not an
  // identifier.
  EXPECT_TRUE(aicatalog::isIdentifier("URN:x"));
  EXPECT_FALSE(aicatalog::isIdentifier("urn:"));
  EXPECT_FALSE(aicatalog::isIdentifier("urx:a:b"));
  EXPECT_FALSE(aicatalog::isIdentifier("fin"));
}

}  // namespace
