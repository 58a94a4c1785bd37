// Resolving cards from origins, card URLs and file URLs against a loopback server.
#include <gtest/gtest.h>

#include "protocol/cardfetch/cardfetch.hpp"
#include "protocol/cardfetch/test_server.hpp"
#include "support/support.hpp"

namespace {

using namespace kivo;
using namespace kivo::protocol;

// Served at the well-known path and also written to disk by the file test. The interface it lists
// on port 1 is just card content: the tests compare the decoded name.
const char* kCard = R"({"name": "Echo", "version": "1", "supportedInterfaces": [
  {"url": "http://127.0.0.1:1/rpc", "protocolBinding": "JSONRPC", "protocolVersion": "1.0"}]})";

// gtest builds a new fixture object for each test, so each one starts with an empty seen() list
// and its own port. The server's destructor stops the listening thread, which is why there is no
// TearDown.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server().Get("/.well-known/agent-card.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kCard, "application/json");
    });
    // This card has a top-level url and preferredTransport instead of supportedInterfaces, so it
    // exercises the other card shape that the fixture's parser has to accept.
    server.server().Get("/agents/a.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name": "A", "url": "http://x/", "preferredTransport": "JSONRPC"})",
                      "application/json");
    });
    server.server().Get("/forbidden",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    server.start();
  }
  // The parser is named explicitly because a default Resolver is strict, while these tests serve
  // cards of both shapes.
  cardfetch::Resolver resolver{.client = {}, .cardParser = cardfetch::anyGenerationParser()};
  kivo::testing::TestServer server;
};

TEST_F(ResolveTest, FetchesTheWellKnownPathUnderAnOriginAndExactCardURLs) {
  struct Case {
    std::string target;
    std::string wantPath;
    std::string wantQuery;
    std::string wantName;
  };
  // An empty path or a bare "/" counts as an origin and gets the well-known path. The query
  // survives the join: "/?tenant=t1" is requested as /.well-known/agent-card.json with tenant=t1.
  // A target with a longer path is requested exactly as written.
  const Case cases[] = {
      {server.origin(), "/.well-known/agent-card.json", "", "Echo"},
      {server.origin() + "/", "/.well-known/agent-card.json", "", "Echo"},
      {server.origin() + "/?tenant=t1", "/.well-known/agent-card.json", "tenant=t1", "Echo"},
      {server.origin() + "/agents/a.json", "/agents/a.json", "", "A"},
  };
  for (const auto& c : cases) {
    // The server records requests across all cases, so the count is taken first. Finding exactly
    // before + 1 afterwards shows that one resolve makes one request, with no probing of other
    // paths.
    size_t before = server.seen().size();
    auto card = resolver.resolve(Context::background(), c.target);
    ASSERT_TRUE(card.ok()) << c.target << ": " << card.error().message();
    EXPECT_EQ(card->name, c.wantName);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().path, c.wantPath) << c.target;
    EXPECT_EQ(seen.back().query, c.wantQuery) << c.target;
  }
}

TEST_F(ResolveTest, SendsRequestHeaders) {
  auto card = resolver.resolve(Context::background(), server.origin(),
                               {cardfetch::withRequestHeader("x-api-key", "first"),
                                cardfetch::withRequestHeader("x-api-key", "second"),
                                cardfetch::withRequestHeader("X-API-KEY", "upper"),
                                cardfetch::withRequestHeader("authorization", "Bearer t")});
  ASSERT_TRUE(card.ok()) << card.error().message();
  // Copied out because seen() returns a temporary vector; a reference into it would dangle after
  // this statement.
  const auto headers = server.seen().back().headers;
  std::vector<std::string> keys;
  // httplib::Headers is a multimap that compares names without regard to case, so one lookup finds
  // both "x-api-key" and "X-API-KEY".
  for (auto [it, end] = headers.equal_range("X-Api-Key"); it != end; ++it) keys.push_back(it->second);
  // The order of the two values is not part of what is tested, so they are sorted before the
  // comparison.
  std::sort(keys.begin(), keys.end());
  // The later option replaced "first"; the name differing in case reached the wire as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"second", "upper"}));
  EXPECT_EQ(headers.find("Authorization")->second, "Bearer t");
}

TEST_F(ResolveTest, StatusOtherThan200IsErrStatusNotOK) {
  // No handler is registered for this path, so httplib itself answers 404. The next request covers
  // a status set by a handler.
  auto notFound = resolver.resolve(Context::background(), server.origin() + "/missing.json");
  ASSERT_FALSE(notFound.ok());
  const auto* status = as<cardfetch::StatusNotOkError>(notFound.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->statusCode, 404);
  EXPECT_EQ(notFound.error().message(), "card request failed, status: 404 Not Found");

  auto forbidden = resolver.resolve(Context::background(), server.origin() + "/forbidden");
  ASSERT_FALSE(forbidden.ok());
  EXPECT_EQ(as<cardfetch::StatusNotOkError>(forbidden.error())->statusCode, 403);
}

TEST_F(ResolveTest, TransportFailuresAndCancellation) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before the call, so the outcome does not depend on how fast the server answers.
  cancel();
  auto canceled = resolver.resolve(ctx, server.origin());
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().message().starts_with("card request failed: ")) << canceled.error().message();
  // A failure without an HTTP response must not look like a status error, or callers could not
  // tell the two apart.
  EXPECT_EQ(as<cardfetch::StatusNotOkError>(canceled.error()), nullptr);

  // stop() joins the server thread but keeps the port number, so origin() still gives the old
  // address, where nothing listens any more.
  server.stop();
  auto refused = resolver.resolve(Context::background(), server.origin());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("card request failed: ")) << refused.error().message();
}

TEST_F(ResolveTest, ParseFailureIsWrapped) {
  // Two flows, implicit and password, sit under one scheme, which gives the "got 2" in the
  // expected message. The body is valid JSON served with status 200, so only the card parser can
  // reject it.
  server.server().Get("/bad.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"securitySchemes": {"o": {"type": "oauth2", "flows": {"implicit": {}, "password": {}}}}})",
        "application/json");
  });
  auto card = resolver.resolve(Context::background(), server.origin() + "/bad.json");
  ASSERT_FALSE(card.ok());
  EXPECT_EQ(card.error().message(), "card parsing failed: expected exactly one OAuth flow, got 2");
}

TEST(ResolveFile, ReadsFileURLs) {
  kivo::testing::TempDir dir;
  dir.write("card.json", kCard);
  cardfetch::Resolver resolver;  // strict parser, default client
  // Both targets name the same file: the first has an empty host, the second has localhost.
  for (const std::string& target :
       {"file://" + dir.file("card.json"), "file://localhost" + dir.file("card.json")}) {
    auto card = resolver.resolve(Context::background(), target);
    ASSERT_TRUE(card.ok()) << target << ": " << card.error().message();
    EXPECT_EQ(card->name, "Echo");
  }

  struct Case {
    std::string target;
    std::string want;
  };
  // The first target points at the file that was just read successfully, so only its host can
  // cause the refusal. The second has an accepted host and fails on the read.
  const Case failures[] = {
      {"file://otherhost" + dir.file("card.json"),
       "unsupported file URL host \"otherhost\", only an empty host or localhost is allowed"},
      {"file://" + dir.file("missing.json"),
       "failed to read card file: open " + dir.file("missing.json") + ": no such file or directory"},
  };
  for (const auto& c : failures) {
    auto card = resolver.resolve(Context::background(), c.target);
    ASSERT_FALSE(card.ok()) << c.target;
    EXPECT_EQ(card.error().message(), c.want);
  }
}

TEST(CardUrl, JoinsTheWellKnownPathOnlyUnderAnOrigin) {
  struct Case {
    const char* target;
    const char* want;
  };
  // The last two rows show that any path beyond "/" is left alone, even one that ends in a slash:
  // /a2a/ does not get the well-known path appended.
  const Case cases[] = {
      {"https://agent.example", "https://agent.example/.well-known/agent-card.json"},
      {"https://agent.example/", "https://agent.example/.well-known/agent-card.json"},
      {"https://agent.example/?a=b", "https://agent.example/.well-known/agent-card.json?a=b"},
      {"https://agent.example/a2a/card.json", "https://agent.example/a2a/card.json"},
      {"https://agent.example/a2a/", "https://agent.example/a2a/"},
  };
  for (const auto& c : cases) {
    auto got = cardfetch::cardUrl(c.target);
    ASSERT_TRUE(got.ok()) << c.target;
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
