// Discovery against kivo-testauth: 401 probes with and without challenges, requirements from cards
// (optional ones, multi-scheme entries, the metadata-fetch limit, client errors), inline flows, and the
// Manager's caches (failures kept 60 seconds on an injected clock, successes kept, first in first out).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "protocol/oauth/auth_server.hpp"
#include "protocol/oauth/oauth.hpp"

namespace kivo::protocol::oauth {
namespace {

using nlohmann::json;
using testing::TestAuthServer;

// One server process serves the whole suite, while the fixture object, and with it the Manager and
// its caches, is new for each test. The server's configuration outlives a test, so a test that
// talks to the server sets its own first. Expected URLs go through url(), since the port is not
// known beforehand.
class Discovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<TestAuthServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // The Manager asks for the time through this function, and the lambda reads the member on each
    // call, so adding to clock in a test is enough to age the cache entries without waiting.
    manager.now = [this] { return clock; };
  }

  TestAuthServer& auth() { return *server_; }
  std::string url(const std::string& path) { return server_->url(path); }

  // A card whose requirement entries each name the given schemes.
  static model::AgentCard cardWith(model::NamedSecuritySchemes schemes,
                                   std::vector<std::vector<std::string>> entries) {
    model::AgentCard card;
    card.name = "Test agent";
    card.securitySchemes = std::move(schemes);
    for (const auto& names : entries) {
      model::SecurityRequirements entry;
      for (const auto& n : names) entry[n] = model::SecuritySchemeScopes(std::vector<std::string>{"read"});
      card.securityRequirements.push_back(entry);
    }
    return card;
  }

  // An inline flow gives the two endpoints but no issuer, so the Manager has to work out which
  // server they belong to before it can choose a client.
  model::SecurityScheme codeFlow(const std::string& issuerPath) {
    model::AuthorizationCodeOAuthFlow flow;
    flow.authorizationUrl = url(issuerPath + "/authorize");
    flow.tokenUrl = url(issuerPath + "/token");
    model::OAuth2SecurityScheme scheme;
    scheme.flows = flow;
    return scheme;
  }
  // Points straight at a metadata document, so resolving this scheme costs a request. The cache
  // and limit tests count those requests.
  model::SecurityScheme openId(const std::string& issuerPath) {
    model::OpenIDConnectSecurityScheme scheme;
    scheme.openIdConnectUrl = url(issuerPath + "/.well-known/openid-configuration");
    return scheme;
  }
  // A way in that doesn't use OAuth, for cards that offer an alternative to it or demand something
  // besides it.
  static model::SecurityScheme apiKey() {
    model::APIKeySecurityScheme scheme;
    scheme.location = "header";
    scheme.name = "X-Key";
    return scheme;
  }

  const Context ctx = Context::background();
  // Starts at the real time and then stands still until a test moves it.
  Timestamp clock = std::chrono::system_clock::now();
  Manager manager;

  static std::unique_ptr<TestAuthServer> server_;
};
std::unique_ptr<TestAuthServer> Discovery::server_;

// ---- probes ---------------------------------------------------------------------------------------

TEST_F(Discovery, BearerChallengeLeadsToTheAuthorizationServer) {
  auth().configure({{"servers", {{{"path", "/tenant"}}}},
                  {"resources",
                   {{{"path", "/agent"},
                     {"authorizationServers", {"{base}/tenant"}},
                     {"challenge", "Bearer resource_metadata=\"{base}/.well-known/oauth-protected-resource/agent\", "
                                   "scope=\"read write\""}}}}});
  manager.clients = {{.authority = url("/tenant"), .clientId = "kivo"}};
  // Without a card the Manager has to probe the URL itself: the 401 leads to the resource metadata
  // named in the challenge, and that to the authorization server.
  auto found = manager.discover(ctx, url("/agent/a2a"), nullptr);
  ASSERT_TRUE(found.ok()) << found.error().message();
  // The result has two layers. The outer one says whether discovery worked, the inner one whether
  // OAuth is needed at all, so both are checked before the requirement is read.
  ASSERT_TRUE(*found);
  const Requirement& r = **found;
  EXPECT_EQ(r.endpoints.issuer, url("/tenant"));
  EXPECT_EQ(r.endpoints.token, url("/tenant/token"));
  // The resource is the one named by the metadata, /agent, and not the probed URL /agent/a2a below
  // it. The scopes come from the challenge, split at the space.
  EXPECT_EQ(r.resource, url("/agent"));
  EXPECT_EQ(r.scopes, (std::vector<std::string>{"read", "write"}));
  EXPECT_FALSE(r.preferDevice);
  EXPECT_FALSE(r.oauthOptional);
}

TEST_F(Discovery, ProbeOutcomes) {
  struct Case {
    const char* name;
    json config;
    bool wantRequirement;
    // Lists the exact requests in order, so a case also fails when discovery makes one request too
    // many.
    std::vector<std::string> wantPaths;  // checked when not empty
  };
  const json servers = {{{"path", ""}}};
  // A 401 without a challenge is still worth a metadata lookup, but one that offers just Basic is
  // not, and the lookup stops there. The redirect case lists /agent alone because the redirect
  // isn't followed. In the last case the metadata lies at neither well-known place; the
  // path-specific one is tried first, then the root, and finding nothing means no requirement
  // rather than an error.
  const Case cases[] = {
      {"401 without a challenge still looks for metadata",
       {{"servers", servers}, {"resources", {{{"path", "/agent"}, {"challenge", nullptr}}}}},
       true,
       {"/agent", "/.well-known/oauth-protected-resource/agent", "/.well-known/oauth-authorization-server"}},
      {"401 with only a Basic challenge",
       {{"servers", servers}, {"resources", {{{"path", "/agent"}, {"challenge", "Basic realm=\"x\""}}}}},
       false,
       {"/agent"}},
      {"401 with Basic and Bearer in two fields",
       {{"servers", servers}, {"resources", {{{"path", "/agent"}, {"challenge", {"Basic realm=x", "Bearer"}}}}}},
       true,
       {}},
      {"302 is not a challenge",
       {{"servers", servers}, {"redirects", {{{"path", "/agent"}, {"location", "/agent2"}}}},
        {"resources", {{{"path", "/agent2"}}}}},
       false,
       {"/agent"}},
      {"200 needs nothing", {{"documents", {{{"path", "/agent"}, {"body", "{}"}}}}}, false, {"/agent"}},
      {"no metadata published anywhere",
       {{"servers", servers}, {"resources", {{{"path", "/agent"}, {"challenge", "Bearer"}, {"metadataPath", "/elsewhere"}}}}},
       false,
       {"/agent", "/.well-known/oauth-protected-resource/agent", "/.well-known/oauth-protected-resource"}},
  };
  manager.clients = {{.authority = auth().base(), .clientId = "kivo"}};
  // The cases share one Manager, one URL and a clock that stands still, yet expect different
  // answers and fresh requests. This relies on discovery without a card asking the server anew
  // instead of using a stored result.
  for (const auto& c : cases) {
    auth().configure(c.config);
    auto found = manager.discover(ctx, url("/agent"), nullptr);
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().message();
    EXPECT_EQ(found->has_value(), c.wantRequirement) << c.name;
    if (!c.wantPaths.empty()) {
      EXPECT_EQ(auth().requestedPaths(), c.wantPaths) << c.name;
    }
  }
}

TEST_F(Discovery, ProbeFailuresAreOAuthFailures) {
  // Plain http is refused for this host, although the test server itself is reached over http on
  // 127.0.0.1. Loopback addresses are the exception that lets the suite run.
  auto insecure = manager.discover(ctx, "http://agent.example/a2a", nullptr);
  ASSERT_FALSE(insecure.ok());
  EXPECT_TRUE(as<FailureError>(insecure.error()));

  // The metadata found for /agent claims to describe /other. Such a document can't be used for the
  // agent, and the mismatch is reported as a failure, not as "no OAuth needed".
  auth().configure({{"resources", {{{"path", "/agent"}, {"metadata", {{"resource", "{base}/other"}}}}}}});
  auto foreign = manager.discover(ctx, url("/agent"), nullptr);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(as<FailureError>(foreign.error()));
  EXPECT_TRUE(startsWith(foreign.error().message(), "discovering authorization for " + url("/agent") + ": "))
      << foreign.error().message();
}

TEST_F(Discovery, ClientChoiceForChallenges) {
  // Neither server matches a registration, and the second one accepts metadata URLs as client IDs.
  // With no default client set yet both are tried in vain, and the error collects the two issuers
  // in the order of the metadata.
  auth().configure({{"servers", {{{"path", "/one"}}, {{"path", "/two"}, {"cimd", true}}}},
                  {"resources", {{{"path", "/agent"}, {"authorizationServers", {"{base}/one", "{base}/two"}}}}}});
  auto none = manager.discover(ctx, url("/agent"), nullptr);
  ASSERT_FALSE(none.ok());
  const auto* noClient = as<NoClientError>(none.error());
  ASSERT_NE(noClient, nullptr) << none.error().message();
  EXPECT_EQ(noClient->issuers, (std::vector<std::string>{url("/one"), url("/two")}));

  // The second server accepts the default client; the first is passed over for want of a client.
  manager.defaultClientId = "https://kivo.example/client.json";
  auto found = manager.discover(ctx, url("/agent"), nullptr);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ((*found)->endpoints.issuer, url("/two"));

  // Two registrations for one issuer end the search, default client or not.
  manager.clients = {{.authority = url("/one/"), .clientId = "a"}, {.authority = url("/one"), .clientId = "b"}};
  auto twice = manager.discover(ctx, url("/agent"), nullptr);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(as<AmbiguousClientError>(twice.error())) << twice.error().message();
}

// ---- cards ----------------------------------------------------------------------------------------

TEST_F(Discovery, CardRequirementAndOptionalOAuth) {
  auth().configure({{"servers", {{{"path", "/tenant"}}}}});
  manager.clients = {{.authority = url("/tenant"), .clientId = "kivo"}};
  auto card = cardWith({{"oauth", codeFlow("/tenant")}}, {{"oauth"}});
  // The trailing "/" of the URL is absent from the resource below, so /agent/ and /agent lead to
  // the same resource.
  auto found = manager.discover(ctx, url("/agent/"), &card);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->endpoints.issuer, url("/tenant"));
  EXPECT_EQ((*found)->resource, url("/agent"));
  EXPECT_EQ((*found)->scopes, (std::vector<std::string>{"read"}));
  EXPECT_FALSE((*found)->oauthOptional);

  // An entry that names no scheme is met by a caller without credentials. Adding it as an
  // alternative keeps the OAuth requirement but marks it as optional.
  card.securityRequirements.push_back(model::SecurityRequirements{});
  // Same Manager and URL but a changed card. The answer stored for the first card must not be
  // given for this one, or oauthOptional would still be false.
  auto optional = manager.discover(ctx, url("/agent/"), &card);
  ASSERT_TRUE(optional.ok() && *optional);
  EXPECT_TRUE((*optional)->oauthOptional);
}

TEST_F(Discovery, MultiSchemeEntriesAreNotUsedForOAuth) {
  auth().configure({{"servers", {{{"path", "/tenant"}}}}});
  manager.clients = {{.authority = url("/tenant"), .clientId = "kivo"}};
  // One entry with two names asks for the token and the key together, so OAuth alone would not
  // open the agent. The server and the client are both usable here, which leaves the entry's shape
  // as the sole reason for the empty result.
  auto card = cardWith({{"oauth", codeFlow("/tenant")}, {"key", apiKey()}}, {{"oauth", "key"}});
  auto found = manager.discover(ctx, url("/agent"), &card);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_FALSE(*found);
}

TEST_F(Discovery, AtMostFiveMetadataFetchesPerCard) {
  // An empty configuration publishes nothing, so each metadata fetch fails and the Manager goes on
  // to the next scheme.
  auth().configure(json::object());
  model::NamedSecuritySchemes schemes;
  std::vector<std::vector<std::string>> entries;
  // Six schemes with their own metadata URLs, each an alternative entry: s1 to s5 use up the five
  // fetches, and s6 is the first one over the limit.
  for (int i = 1; i <= 6; ++i) {
    std::string name = "s" + std::to_string(i);
    schemes[name] = openId("/" + name);
    entries.push_back({name});
  }
  auto card = cardWith(schemes, entries);
  auto found = manager.discover(ctx, url("/agent"), &card);
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(as<FailureError>(found.error()));
  const std::string text = found.error().message();
  // The errors are gathered in the order of the entries, so the text begins with s1 and ends with
  // s6. The request count below shows that the sixth was refused before being sent and not after.
  EXPECT_TRUE(startsWith(text, "reading the authorization requirements of Test agent: security scheme \"s1\": ")) << text;
  EXPECT_TRUE(endsWith(text, "security scheme \"s6\": not fetching the metadata of more than 5 schemes")) << text;
  EXPECT_EQ(auth().requestedPaths().size(), 5u);
}

TEST_F(Discovery, UnusableOAuthWithAnotherWayInNeedsNoOAuth) {
  auth().configure(json::object());
  // The OAuth scheme can't be resolved, but the key alone is enough, so discovery succeeds and
  // reports that OAuth isn't needed.
  auto withKey = cardWith({{"oidc", openId("/missing")}, {"key", apiKey()}}, {{"oidc"}, {"key"}});
  auto found = manager.discover(ctx, url("/agent"), &withKey);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_FALSE(*found);

  // The same broken scheme without the alternative. Now nothing else lets the caller in, so the
  // fetch error has to be reported, with the name of the scheme and the request that failed.
  auto withoutKey = cardWith({{"oidc", openId("/missing")}}, {{"oidc"}});
  auto failed = manager.discover(ctx, url("/agent"), &withoutKey);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(as<FailureError>(failed.error()));
  EXPECT_TRUE(contains(failed.error().message(), "security scheme \"oidc\": GET ")) << failed.error().message();

  // An inline flow nobody has a client for gives the client error, ahead of the other failures.
  auto inlineOnly = cardWith({{"oidc", openId("/missing")}, {"code", codeFlow("/nobody")}}, {{"oidc"}, {"code"}});
  auto noClient = manager.discover(ctx, url("/agent"), &inlineOnly);
  ASSERT_FALSE(noClient.ok());
  const auto* e = as<NoClientError>(noClient.error());
  ASSERT_NE(e, nullptr) << noClient.error().message();
  // An inline flow has no issuer to report, and no server answers for /nobody here, so the error
  // names the bare origin of its endpoints. That is the authority a user would register a client
  // for.
  EXPECT_EQ(e->issuers, (std::vector<std::string>{auth().base()}));
  // The client error comes back as its own kind and is not wrapped as a general failure, although
  // the first scheme did fail in that way.
  EXPECT_EQ(as<FailureError>(noClient.error()), nullptr);
}

TEST_F(Discovery, InlineFlowFindsItsServer) {
  // Through a registration whose server publishes metadata naming the card's endpoints.
  auth().configure({{"servers", {{{"path", "/tenant"}, {"revocation", true}}}}});
  manager.clients = {{.authority = url("/tenant"), .clientId = "kivo"}};
  // The card gives two endpoints. The registration suggests where to look for metadata, and since
  // that metadata names the same endpoints, the full record is adopted, including a revocation
  // endpoint the card doesn't have.
  auto viaRegistration = manager.resolveInlineIssuer(
      ctx, Endpoints{.authorization = url("/tenant/authorize"), .token = url("/tenant/token")});
  ASSERT_TRUE(viaRegistration.ok()) << viaRegistration.error().message();
  EXPECT_EQ(viaRegistration->issuer, url("/tenant"));
  EXPECT_EQ(viaRegistration->revocation, url("/tenant/revoke"));

  // A registration whose server publishes nothing serves when it is the bare origin of the endpoints.
  auth().configure(json::object());
  manager.clients = {{.authority = auth().base() + "/", .clientId = "kivo"}};
  const Endpoints bare{.authorization = url("/oauth/authorize"), .token = url("/oauth/token")};
  auto viaOrigin = manager.resolveInlineIssuer(ctx, bare);
  ASSERT_TRUE(viaOrigin.ok()) << viaOrigin.error().message();
  // The issuer keeps the spelling of the registration, with its trailing "/", because no metadata
  // was found that would give another.
  EXPECT_EQ(viaOrigin->issuer, auth().base() + "/");

  // With the default client: the nearest ancestor of the token endpoint that accepts it.
  auth().configure({{"servers", {{{"path", "/t"}, {"cimd", true}, {"authorization", false}}}}});
  // The registrations are cleared so that the search has to take the path of the default client.
  // It starts from the token endpoint, /t/token, and finds a willing server at /t.
  manager.clients.clear();
  manager.defaultClientId = "https://kivo.example/client.json";
  auto viaDefault = manager.resolveInlineIssuer(ctx, Endpoints{.authorization = url("/t/authorize"),
                                                               .token = url("/t/token")});
  ASSERT_TRUE(viaDefault.ok()) << viaDefault.error().message();
  EXPECT_EQ(viaDefault->issuer, url("/t"));
  EXPECT_EQ(viaDefault->authorization, url("/t/authorize"));  // taken from the card: it lies under the issuer
}

TEST_F(Discovery, AdoptInlineRefusesForeignEndpoints) {
  AuthServerMetadata meta{.issuer = "https://as.example", .authorizationEndpoint = "https://as.example/authorize",
                          .tokenEndpoint = "https://as.example/token"};
  // The authorization endpoints agree and the token endpoints do not. One mismatch is enough to
  // refuse, since codes and refresh tokens would go to the token endpoint.
  auto other = adoptInline(meta, Endpoints{.authorization = "https://as.example/authorize",
                                           .token = "https://elsewhere.example/token"});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "the endpoints of https://as.example are not the card's");

  meta.authorizationEndpoint.clear();
  meta.deviceAuthorizationEndpoint = "https://as.example/device";
  // The token endpoint still matches: the scheme's upper case, the default port 443 and the
  // trailing "/" make no difference in the comparison. With the server's own authorization
  // endpoint cleared there is nothing to compare the card's with, so its position decides, and the
  // foreign one is dropped without failing the call.
  auto outside = adoptInline(meta, Endpoints{.authorization = "https://evil.example/authorize",
                                             .token = "HTTPS://as.example:443/token/"});
  ASSERT_TRUE(outside.ok()) << outside.error().message();
  EXPECT_EQ(outside->authorization, "");  // not under the server: never adopted
}

// ---- caches ---------------------------------------------------------------------------------------

TEST_F(Discovery, FailuresAreKeptSixtySecondsSuccessesForGood) {
  // One card and URL are asked for at 0, 59 and 60 seconds and then a day later. configure also
  // clears the request log, so the counts after each change of the server start from zero.
  auth().configure(json::object());
  auto card = cardWith({{"oidc", openId("/tenant")}}, {{"oidc"}});
  auto first = manager.discover(ctx, url("/agent"), &card);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(auth().requestedPaths().size(), 1u);

  // The server is corrected; within 60 seconds the failure is still the answer, without traffic.
  auth().configure({{"servers", {{{"path", "/tenant"}, {"publish", {"openid"}}}}}});
  // One second short of the limit. The server would answer properly by now, so getting the old
  // message back without a request proves that the stored failure was used.
  clock += std::chrono::seconds(59);
  auto cached = manager.discover(ctx, url("/agent"), &card);
  ASSERT_FALSE(cached.ok());
  EXPECT_EQ(cached.error().message(), first.error().message());
  EXPECT_TRUE(auth().requestedPaths().empty());

  // A card fetched again with the same content shares the entry; another URL does not.
  auto refetched = cardWith({{"oidc", openId("/tenant")}}, {{"oidc"}});
  EXPECT_FALSE(manager.discover(ctx, url("/agent"), &refetched).ok());

  // Brings the age to exactly 60 seconds, which already counts as expired. The lookups in between
  // must not have renewed the entry, or the failure would still be returned.
  clock += std::chrono::seconds(1);
  auto fresh = manager.discover(ctx, url("/agent"), &card);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  ASSERT_TRUE(*fresh);
  EXPECT_EQ(auth().requestedPaths().size(), 1u);

  // The server forgets its metadata again, so a new fetch would fail. The success after 24 hours
  // can therefore come from nowhere but the cache.
  auth().configure(json::object());
  clock += std::chrono::hours(24);
  auto kept = manager.discover(ctx, url("/agent"), &card);
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_TRUE(auth().requestedPaths().empty());
}

TEST_F(Discovery, CacheDropsTheEarliestEntryWhenFull) {
  auth().configure({{"servers", {{{"path", "/tenant"}, {"publish", {"openid"}}}}}});
  auto card = cardWith({{"oidc", openId("/tenant")}}, {{"oidc"}});
  // The agent URL is part of the cache key, so one card under different URLs fills separate
  // entries, although they share the same metadata URL.
  auto agent = [&](size_t i) { return url("/agent" + std::to_string(i)); };
  // The bound is inclusive on purpose: with room for 64 entries this makes 65 discoveries,
  // numbered 0 to 64, and the last one pushes out the first.
  for (size_t i = 0; i <= kMaxCachedDiscoveries; ++i) ASSERT_TRUE(manager.discover(ctx, agent(i), &card).ok());
  auth().clearRequests();

  // Entries 1..64 are held; entry 0 went when entry 64 came, and a lookup does not bring it back.
  ASSERT_TRUE(manager.discover(ctx, agent(kMaxCachedDiscoveries), &card).ok());
  // Held entries are looked up before the missing one. Asking for agent 0 first would store it
  // again and push out another entry, which would blur what the empty request log proves.
  ASSERT_TRUE(manager.discover(ctx, agent(2), &card).ok());
  EXPECT_TRUE(auth().requestedPaths().empty());
  // Entry 0 still resolves, but at the cost of one new metadata request, which is how the test
  // sees that it had been dropped.
  ASSERT_TRUE(manager.discover(ctx, agent(0), &card).ok());
  EXPECT_EQ(auth().requestedPaths().size(), 1u);
}

}  // namespace
}  // namespace kivo::protocol::oauth
