// The metadata fetcher against kivo-testauth: candidate order, what counts as "publishes nothing",
// redirects across origins, the redirect and size limits, loopback refusal, PKCE and resource metadata.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "protocol/oauth/auth_server.hpp"
#include "protocol/oauth/endpoints.hpp"

namespace kivo::protocol::oauth {
namespace {

using nlohmann::json;
using testing::TestAuthServer;
using Paths = std::vector<std::string>;

// Runs two test servers that the tests of this suite share, so a test must set up the state it
// depends on. Calling configure replaces what a server publishes and also empties its list of
// requested paths, which is why the path assertions see only the requests made since the last
// configure call. Assertions on paths therefore belong after the fetch and before the next
// configure.
class MetadataFetch : public ::testing::Test {
 protected:
  // Two instances are needed because the redirect tests want a second origin that really answers.
  // GoogleTest calls this once before the first test of the suite, not before each test.
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestAuthServer>();
    other_ = std::make_unique<TestAuthServer>();
  }
  static void TearDownTestSuite() {
    server_.reset();
    other_.reset();
  }

  TestAuthServer& auth() { return *server_; }
  TestAuthServer& elsewhere() { return *other_; }
  std::string url(const std::string& path) { return server_->url(path); }

  const Context ctx = Context::background();
  // Default options accept loopback URLs, which these tests need because both servers listen on a
  // loopback address. Tests of the loopback refusal build their own fetcher with noLoopback set.
  const MetadataFetcher fetcher{};

  static std::unique_ptr<TestAuthServer> server_;
  static std::unique_ptr<TestAuthServer> other_;
};
// Static members that are not inline need a definition outside the class, or the test binary does
// not link.
std::unique_ptr<TestAuthServer> MetadataFetch::server_;
std::unique_ptr<TestAuthServer> MetadataFetch::other_;

TEST_F(MetadataFetch, ServerMetadataTriesCandidatesInOrder) {
  // Publishing only the openid form makes the first two candidates fail, so the fetcher has to
  // walk the whole list before it succeeds.
  auth().configure({{"servers", {{{"path", "/tenant"}, {"publish", {"openid"}}}}}});
  auto meta = fetcher.serverMetadata(ctx, url("/tenant"));
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ(meta->issuer, url("/tenant"));
  EXPECT_EQ(meta->tokenEndpoint, url("/tenant/token"));
  // For an issuer with a path, the well-known part is first inserted before the path, then
  // appended after it, and the openid form comes last.
  EXPECT_EQ(auth().requestedPaths(), (Paths{"/.well-known/oauth-authorization-server/tenant",
                                          "/tenant/.well-known/oauth-authorization-server",
                                          "/tenant/.well-known/openid-configuration"}));

  // Without a path, inserting and appending the well-known part give the same URL, so three
  // candidates shrink to two. The lone slash in the requested issuer must not count as a path.
  auth().configure({{"servers", {{{"path", ""}, {"publish", {"openid"}}}}}});
  ASSERT_TRUE(fetcher.serverMetadata(ctx, url("/")).ok());
  EXPECT_EQ(auth().requestedPaths(),
            (Paths{"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}));
}

TEST_F(MetadataFetch, NothingPublishedOnlyWhenEveryCandidateSaysSo) {
  auth().configure(json::object());
  auto none = fetcher.serverMetadata(ctx, url("/tenant"));
  ASSERT_FALSE(none.ok());
  // The sentinel has to be found by is() beneath the "fetching metadata of" prefix. The message
  // itself keeps one line per candidate, in the order tried.
  EXPECT_TRUE(is(none.error(), errNoServerMetadata()));
  EXPECT_EQ(none.error().message(),
            "fetching metadata of " + url("/tenant") + ": the authorization server publishes no metadata: GET " +
                url("/.well-known/oauth-authorization-server/tenant") + ": HTTP 404\nGET " +
                url("/tenant/.well-known/oauth-authorization-server") + ": HTTP 404\nGET " +
                url("/tenant/.well-known/openid-configuration") + ": HTTP 404");

  // An HTML page is not a metadata document either.
  auth().configure({{"documents",
                   {{{"path", "/tenant/.well-known/openid-configuration"}, {"contentType", "text/html"}, {"body", "<html>"}}}}});
  auto html = fetcher.serverMetadata(ctx, url("/tenant"));
  ASSERT_FALSE(html.ok());
  EXPECT_TRUE(is(html.error(), errNoServerMetadata()));

  // A server error on one candidate is a failure to report, not an absence.
  auth().configure({{"documents", {{{"path", "/tenant/.well-known/openid-configuration"}, {"status", 500}, {"body", "{}"}}}}});
  // The other two candidates still answer 404 here, so a single HTTP 500 among absences is enough
  // to keep the sentinel out of the error.
  auto broken = fetcher.serverMetadata(ctx, url("/tenant"));
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(is(broken.error(), errNoServerMetadata()));
  EXPECT_TRUE(contains(broken.error().message(), ": HTTP 500"));
}

TEST_F(MetadataFetch, DocumentNamingAnotherIssuerIsSkipped) {
  // Both entries share one path. The first serves a document naming the wrong issuer at the first
  // candidate, the second a correct one at the openid candidate, so the fetcher must go on after
  // rejecting a document that parsed well.
  auth().configure({{"servers",
                   {{{"path", "/tenant"}, {"issuer", "https://impostor.example"}},
                    {{"path", "/tenant"}, {"publish", {"openid"}}}}}});
  auto meta = fetcher.serverMetadata(ctx, url("/tenant"));
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ(meta->issuer, url("/tenant"));

  // With the correct document gone, the mismatch becomes the reported error. It is not
  // errNoServerMetadata, because something was published, and the message gives both the issuer
  // found and the one wanted.
  auth().configure({{"servers", {{{"path", "/tenant"}, {"issuer", "https://impostor.example"}}}}});
  auto refused = fetcher.serverMetadata(ctx, url("/tenant"));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(is(refused.error(), errNoServerMetadata()));
  EXPECT_TRUE(contains(refused.error().message(),
                       "metadata at " + url("/.well-known/oauth-authorization-server/tenant") +
                           " names issuer \"https://impostor.example\", want \"" + url("/tenant") + "\""));
}

TEST_F(MetadataFetch, MetadataAtMustBeWhereTheIssuerPublishes) {
  // The test server replaces {base} with its own base URL, so this copy names a real issuer of the
  // same server. Only its location is wrong.
  const json copyDoc = {{"issuer", "{base}/tenant"}, {"token_endpoint", "x"}};
  auth().configure({{"servers", {{{"path", "/tenant"}, {"publish", {"openid"}}}}},
                    {"documents", {{{"path", "/copy.json"}, {"body", copyDoc}}}}});
  // metadataAt is given a document URL and no expected issuer. It takes the issuer from the
  // document and requires the URL to be one where that issuer publishes; this one is the third
  // candidate for /tenant.
  EXPECT_TRUE(fetcher.metadataAt(ctx, url("/tenant/.well-known/openid-configuration")).ok());
  auto copy = fetcher.metadataAt(ctx, url("/copy.json"));
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().message(), "metadata at " + url("/copy.json") + " names issuer \"" + url("/tenant") +
                                        "\", which does not publish metadata there");
}

TEST_F(MetadataFetch, PkceWithoutS256KeepsOnlyTheDeviceFlow) {
  // The three servers cover the separate outcomes: only "plain" but with a device endpoint, only
  // "plain" and no device endpoint, and no challenge methods listed.
  auth().configure({{"servers",
                   {{{"path", "/plain"}, {"codeChallengeMethods", {"plain"}}, {"device", true}},
                    {{"path", "/nodevice"}, {"codeChallengeMethods", {"plain"}}},
                    {{"path", "/unlisted"}, {"codeChallengeMethods", nullptr}}}}});
  auto plain = usableEndpoints(*fetcher.serverMetadata(ctx, url("/plain")));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // The authorization endpoint is blanked rather than the whole server refused, since the device
  // flow can go on without a code challenge.
  EXPECT_EQ(plain->authorization, "");
  EXPECT_EQ(plain->deviceAuthorization, url("/plain/device"));

  auto nodevice = usableEndpoints(*fetcher.serverMetadata(ctx, url("/nodevice")));
  ASSERT_FALSE(nodevice.ok());
  // Once the authorization endpoint is dropped nothing usable remains. The error names PKCE as the
  // reason, not the general "neither an authorization nor a device authorization endpoint" that
  // check() gives.
  EXPECT_EQ(nodevice.error().message(), "authorization server " + url("/nodevice") + " does not support PKCE with S256");

  // Not listing any method is treated differently from listing only "plain": the authorization
  // endpoint is kept.
  auto unlisted = usableEndpoints(*fetcher.serverMetadata(ctx, url("/unlisted")));
  ASSERT_TRUE(unlisted.ok());
  EXPECT_EQ(unlisted->authorization, url("/unlisted/authorize"));
}

TEST_F(MetadataFetch, EndpointChecks) {
  EXPECT_EQ(usableEndpoints({.tokenEndpoint = "https://as.example/token"}).error().message(),
            "authorization server has no issuer");
  Endpoints e{.issuer = "https://as.example", .token = "https://as.example/token"};
  // The argument of check() is a label for the start of the message, so callers can describe
  // endpoints from metadata and endpoints given inline in their own words.
  EXPECT_EQ(e.check("authorization server x").message(),
            "authorization server x has neither an authorization nor a device authorization endpoint");
  e.authorization = "http://as.example/authorize";
  EXPECT_EQ(e.check("inline flow").message(), "inline flow: refusing non-https URL \"http://as.example/authorize\"");
  // The authorization URL is still plain http at this point, yet the message is about the token
  // endpoint. Missing endpoints are thus reported ahead of unacceptable URLs.
  e.token.clear();
  EXPECT_EQ(e.check("inline flow").message(), "inline flow has no token endpoint");

  const Endpoints local{.issuer = "https://as.example", .authorization = "https://as.example/a",
                        .token = "http://127.0.0.1:9/token"};
  // An Error converts to false when it holds no failure. Plain http passes here because the host
  // is loopback; the same scheme on as.example was refused above.
  EXPECT_FALSE(MetadataFetcher{}.checkEndpoints(local));
  // One loopback endpoint is enough for refusal, even though the authorization endpoint is on an
  // ordinary https host.
  EXPECT_EQ(MetadataFetcher{.noLoopback = true}.checkEndpoints(local).message(),
            "refusing loopback endpoint \"http://127.0.0.1:9/token\" for an agent that is not on a loopback host");
}

TEST_F(MetadataFetch, ServerMetadataMayMoveToAnotherSecureOrigin) {
  const std::string issuer = url("/tenant");
  auth().configure({{"redirects",
                   {{{"path", "/.well-known/oauth-authorization-server/tenant"},
                     {"location", elsewhere().url("/.well-known/oauth-authorization-server/tenant")}}}}});
  // The issuer is set explicitly because this server would otherwise name its own URL, and the
  // document would be skipped as another issuer's. A redirect may change the origin, but the
  // issuer must still equal the one asked for.
  elsewhere().configure({{"servers", {{{"path", "/tenant"}, {"issuer", issuer}}}}});
  auto meta = fetcher.serverMetadata(ctx, issuer);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ(meta->issuer, issuer);
}

TEST_F(MetadataFetch, ResourceMetadataNeverLeavesItsOrigin) {
  const std::string path = "/.well-known/oauth-protected-resource/agent";
  auth().configure({{"redirects", {{{"path", path}, {"location", elsewhere().url(path)}}}}});
  // The redirect target serves a document that correctly describes the requested resource, so the
  // refusal can only come from the change of origin.
  elsewhere().configure({{"resources", {{{"path", "/agent"}, {"resource", url("/agent")}}}}});
  auto moved = fetcher.resourceMetadata(ctx, url("/agent"), "");
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(contains(moved.error().message(),
                       "redirect from " + url(path) + " to another origin " + elsewhere().url(path) + " refused"))
      << moved.error().message();
  // The refusal has to happen before the redirect is followed, so the second server sees no
  // request at all.
  EXPECT_TRUE(elsewhere().requestedPaths().empty());

  // Within the origin a redirect is followed.
  auth().configure({{"redirects", {{{"path", path}, {"location", "/meta/agent"}}}},
                  {"resources", {{{"path", "/agent"}, {"metadataPath", "/meta/agent"}}}}});
  // The location is a bare path, so it must be resolved against the URL that sent the redirect
  // before the origins are compared.
  auto same = fetcher.resourceMetadata(ctx, url("/agent"), "");
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(same->authorizationServers, (Paths{auth().base()}));
}

TEST_F(MetadataFetch, AtMostFourRedirects) {
  json redirects = json::array();
  for (int i = 1; i <= 5; ++i) {
    // This builds the chain /r1 to /r5, with /r5 leading to /doc. Starting at /r2 takes four
    // redirects (r3, r4, r5, doc), and starting at /r1 takes five.
    redirects.push_back({{"path", "/r" + std::to_string(i)},
                         {"location", i == 5 ? std::string("/doc") : "/r" + std::to_string(i + 1)}});
  }
  auth().configure({{"redirects", redirects}, {"documents", {{{"path", "/doc"}, {"body", json::object()}}}}});
  // Accepts whatever JSON arrives, so an error from getJson can only come from the fetch itself.
  auto decodeNothing = [](const json&) { return Error(); };
  EXPECT_FALSE(fetcher.getJson(ctx, url("/r2"), true, decodeNothing));
  Error five = fetcher.getJson(ctx, url("/r1"), true, decodeNothing);
  ASSERT_TRUE(five);
  EXPECT_TRUE(endsWith(five.message(), "too many redirects")) << five.message();
}

TEST_F(MetadataFetch, RefusesLoopbackAndPlainHttpTargets) {
  auth().configure({{"redirects", {{{"path", "/away"}, {"location", "http://agent.example/doc"}}}}});
  auto decodeNothing = [](const json&) { return Error(); };
  Error away = fetcher.getJson(ctx, url("/away"), false, decodeNothing);
  ASSERT_TRUE(away);
  // The scheme check also covers redirect targets, not just the first URL. A target that is
  // neither https nor loopback ends the fetch.
  EXPECT_TRUE(endsWith(away.message(), "refusing non-https URL \"http://agent.example/doc\"")) << away.message();

  const MetadataFetcher guarded{.noLoopback = true};
  Error local = guarded.getJson(ctx, url("/doc"), false, decodeNothing);
  EXPECT_EQ(local.message(),
            "refusing loopback URL \"" + url("/doc") + "\" for an agent that is not on a loopback host");
  // Only the first fetch reached the server. The guarded fetcher refused its URL before sending
  // anything, so /doc is not in the list.
  EXPECT_TRUE(auth().requestedPaths() == Paths{"/away"});
}

TEST_F(MetadataFetch, DocumentsAreReadUpToOneMebibyte) {
  const std::string padding(kMaxMetadataBytes, 'x');
  // The padding alone equals the limit, and the JSON around it adds 13 bytes, so the body is just
  // over. It is well-formed JSON, which leaves size as the only reason to fail.
  auth().configure({{"documents", {{{"path", "/big"}, {"body", "{\"issuer\":\"" + padding + "\"}"}}}}});
  Error big = fetcher.getJson(ctx, url("/big"), false, [](const json&) { return Error(); });
  ASSERT_TRUE(big);
  // An oversized body counts as a parse failure. Callers can find both the MetadataParseError type
  // and the errBodyTooLarge cause in the same error.
  const auto* parse = as<MetadataParseError>(big);
  ASSERT_NE(parse, nullptr) << big.message();
  EXPECT_TRUE(is(big, http::errBodyTooLarge()));
  EXPECT_EQ(big.message(), "parsing " + url("/big") + ": response body larger than 1 MiB");
}

TEST_F(MetadataFetch, ResourceMetadataCandidatesAndChecks) {
  auth().configure(json::object());
  auto none = fetcher.resourceMetadata(ctx, url("/a/b/c/d/e/f"), "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), errNoResourceMetadata());
  const std::string root = "/.well-known/oauth-protected-resource";
  // The requested path has six segments but the search starts at the fourth, /a/b/c/d, and drops
  // one segment at a time to the root. That bounds the search at five requests, however deep the
  // path is.
  EXPECT_EQ(auth().requestedPaths(), (Paths{root + "/a/b/c/d", root + "/a/b/c", root + "/a/b", root + "/a", root}));

  struct Case {
    json resource;  // the configured resource entry
    // These are paths except for want, where {base} stands for the server address known only at
    // run time. An empty explicitUrl means the well-known candidates are searched, and an empty
    // want means success.
    std::string requested, explicitUrl, want;
  };
  // The two /agent/x rows differ only in where the document lies: under /agent it may describe
  // /agent, under /other it may not. In the last row a valid document exists at the well-known
  // place, but an explicit URL that fails is not replaced by a search.
  const Case cases[] = {
      {{{"path", "/agent"}, {"resource", "{base}/other"}}, "/agent", "",
       "resource metadata at {base}" + root + "/agent describes {base}/other, not {base}/agent"},
      {{{"path", "/agent"}, {"metadata", {{"resource", nullptr}}}}, "/agent", "",
       "resource metadata at {base}" + root + "/agent has no resource"},
      {{{"path", "/agent"}, {"authorizationServers", json::array()}}, "/agent", "",
       "resource metadata at {base}" + root + "/agent lists no authorization servers"},
      {{{"path", "/agent"}, {"metadataPath", "/other/meta.json"}}, "/agent/x", "/other/meta.json",
       "resource metadata at {base}/other/meta.json may not describe {base}/agent"},
      {{{"path", "/agent"}, {"metadataPath", "/agent/meta.json"}}, "/agent/x", "/agent/meta.json", ""},
      {{{"path", "/agent"}}, "/agent", "/missing.json", "GET {base}/missing.json: HTTP 404"},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh configuration, so no row can succeed on a document left by the one
    // before.
    auth().configure({{"resources", {c.resource}}});
    auto got = fetcher.resourceMetadata(ctx, url(c.requested), c.explicitUrl.empty() ? "" : url(c.explicitUrl));
    const std::string want = replaceAll(c.want, "{base}", auth().base());
    if (want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << want;
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

TEST_F(MetadataFetch, AtMostFiveUsableAuthorizationServers) {
  ResourceMetadata meta{.resource = "https://agent.example"};
  // The plain http entry comes first to show that skipped servers do not use up the limit: of
  // seven entries, as1 to as5 are kept and as6 is dropped without an error.
  meta.authorizationServers.push_back("http://plain.example");
  for (int i = 1; i <= 6; ++i) meta.authorizationServers.push_back("https://as" + std::to_string(i) + ".example");
  auto usable = fetcher.authorizationServers(ctx, meta);
  ASSERT_TRUE(usable.ok());
  EXPECT_EQ(*usable, (Paths{"https://as1.example", "https://as2.example", "https://as3.example", "https://as4.example",
                            "https://as5.example"}));

  // Skipped entries matter only when none is left; then the reason for the refusal is carried in
  // the error.
  auto none = fetcher.authorizationServers(ctx, ResourceMetadata{.resource = "r", .authorizationServers = {"http://x.example"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "resource metadata for r lists no usable authorization server: refusing non-https URL \"http://x.example\"");
}

}  // namespace
}  // namespace kivo::protocol::oauth
