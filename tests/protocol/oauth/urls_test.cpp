// The URL rules of the OAuth engine: normal form, coverage, secure and loopback destinations, redaction
// and the candidate URLs of metadata documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.hpp"
#include "protocol/oauth/endpoints.hpp"

namespace kivo::protocol::oauth {
namespace {

TEST(NormalizeResource, Forms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"HTTPS://Agent.EXAMPLE:443/A2A/", "https://agent.example/A2A"},
      {"agent.example/x", "https://agent.example/x"},
      {"https://agent.example:8443/", "https://agent.example:8443"},
      {"http://agent.example:80/x", "http://agent.example/x"},
      {"http://agent.example:443/x", "http://agent.example:443/x"},
      {"https://user:pw@agent.example/x?q=1#frag", "https://agent.example/x"},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
      {"https://agent.example/a%2Fb", "https://agent.example/a%2Fb"},
      {"", ""},
      {"https://", "https://"},
      {"https://bad host/", "https://bad host/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeResource(c.in), c.want) << c.in;
}

TEST(ResourceCovers, PathsAndDotSegments) {
  struct Case {
    std::string resource, target;
    bool covers;
  };
  const Case cases[] = {
      {"https://a.example", "https://a.example/anything/deep", true},
      {"https://a.example/", "https://A.example:443/x", true},
      {"https://a.example/a", "https://a.example/a", true},
      {"https://a.example/a", "https://a.example/a/b", true},
      {"https://a.example/a/", "https://a.example/a/b", true},
      {"https://a.example/a", "https://a.example/ab", false},
      {"https://a.example/a", "https://a.example/", false},
      {"https://a.example/a", "http://a.example/a", false},
      {"https://a.example/a", "https://a.example:8443/a", false},
      {"https://a.example/a", "https://b.example/a", false},
      // Dot segments, plain or hidden, never pass: /a/../b would climb out of /a.
      {"https://a.example/a", "https://a.example/a/../b", false},
      {"https://a.example/a", "https://a.example/a/./b", false},
      {"https://a.example/a", "https://a.example/a/%2e%2e/b", false},
      {"https://a.example/a", "https://a.example/a/%2E/b", false},
      {"https://a.example/a", "https://a.example/a/x%2F..%2Fy", false},
      {"https://a.example/a", "https://a.example/a/..%5Cb", false},
      {"https://a.example/a", "https://a.example/a/%zz", false},
      {"https://a.example/a/..", "https://a.example/a/../b", false},
      {"https://a.example", "https://a.example/a/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resourceCovers(c.resource, c.target), c.covers) << c.resource << " " << c.target;
}

TEST(SecureUrl, LoopbackRules) {
  struct Case {
    std::string url;
    bool secure;      // checkSecureUrl passes
    bool loopbackUrl; // isLoopbackUrl
  };
  const Case cases[] = {
      {"https://agent.example/a", true, false},
      {"http://127.0.0.1:8080/", true, true},
      {"http://127.9.9.9/", true, true},
      {"http://[::1]:9/x", true, true},
      {"http://[::ffff:127.0.0.1]/", true, true},
      {"http://localhost/", true, true},
      {"http://LOCALHOST./", true, true},
      {"http://agent.localhost/", true, true},
      {"http://0.0.0.0/", true, true},
      {"http://[::]/", true, true},
      {"http://agent.example/", false, false},
      {"http://localhost.example/", false, false},
      {"http://128.0.0.1/", false, false},
      // Numeric forms a resolver may read as 127.0.0.1: loopback for the guard, never secure for http.
      {"http://2130706433/", false, true},
      {"http://0x7f.1/", false, true},
      {"http://0177.0.0.1/", false, true},
      {"http://127.1/", false, true},
      {"ftp://127.0.0.1/", false, true},
      {"https:///nohost", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!checkSecureUrl(c.url), c.secure) << c.url;
    EXPECT_EQ(isLoopbackUrl(c.url), c.loopbackUrl) << c.url;
  }
}

TEST(SecureUrl, Messages) {
  EXPECT_EQ(checkSecureUrl("http://agent.example/x").message(), "refusing non-https URL \"http://agent.example/x\"");
  EXPECT_EQ(checkSecureUrl("https://").message(), "invalid URL \"https://\": missing host");
  EXPECT_TRUE(startsWith(checkSecureUrl("http://[::1").message(), "invalid URL \"http://[::1\": "));
}

TEST(TokenDestination, OnlyHttpBindingsAreChecked) {
  EXPECT_FALSE(checkTokenDestination("http://agent.example/a2a", "GRPC"));
  EXPECT_FALSE(checkTokenDestination("agent.example:443", "JSONRPC"));
  EXPECT_FALSE(checkTokenDestination("https://agent.example/a2a", "JSONRPC"));
  EXPECT_FALSE(checkTokenDestination("http://127.0.0.1:9/a2a", "HTTP+JSON"));
  Error e = checkTokenDestination("HTTP://user:secret@agent.example/a2a#x", "HTTP+JSON");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "refusing to send an OAuth token to http://user:xxxxx@agent.example/a2a over plain HTTP");
}

TEST(RedactUrlPassword, HidesPasswordKeepsQuery) {
  EXPECT_EQ(redactUrlPassword("https://u:p@h.example/x?q=1#frag"), "https://u:xxxxx@h.example/x?q=1");
  EXPECT_EQ(redactUrlPassword("https://h.example/x"), "https://h.example/x");
  EXPECT_EQ(redactUrlPassword("http://[::1"), "the URL");
}

TEST(CandidateUrls, ServerMetadataOrder) {
  EXPECT_EQ(serverMetadataUrls("https://as.example/tenant/"),
            (std::vector<std::string>{"https://as.example/.well-known/oauth-authorization-server/tenant",
                                      "https://as.example/tenant/.well-known/oauth-authorization-server",
                                      "https://as.example/tenant/.well-known/openid-configuration"}));
  EXPECT_EQ(serverMetadataUrls("https://as.example"),
            (std::vector<std::string>{"https://as.example/.well-known/oauth-authorization-server",
                                      "https://as.example/.well-known/openid-configuration"}));
  EXPECT_TRUE(serverMetadataUrls("not a url").empty());
}

TEST(CandidateUrls, ResourceMetadataUsesAtMostFourSegments) {
  const std::string root = "https://agent.example/.well-known/oauth-protected-resource";
  EXPECT_EQ(resourceMetadataUrls("https://agent.example/a/b/c/d/e/f"),
            (std::vector<std::string>{root + "/a/b/c/d", root + "/a/b/c", root + "/a/b", root + "/a", root}));
  EXPECT_EQ(resourceMetadataUrls("https://agent.example/a2a/"), (std::vector<std::string>{root + "/a2a", root}));
  EXPECT_EQ(resourceMetadataUrls("https://agent.example"), (std::vector<std::string>{root}));
}

TEST(CandidateUrls, ScopeAndParent) {
  EXPECT_EQ(metadataScope("https://h.example/t/.well-known/oauth-protected-resource/x"), "https://h.example/t");
  EXPECT_EQ(metadataScope("https://h.example/.well-known/oauth-protected-resource"), "https://h.example");
  EXPECT_EQ(metadataScope("https://h.example/docs/meta.json"), "https://h.example/docs/");
  EXPECT_EQ(metadataScope("/relative"), "");
  EXPECT_EQ(parentUrl("https://h.example/oauth/token?x=1#f"), "https://h.example/oauth/");
  EXPECT_EQ(parentUrl("https://h.example"), "https://h.example");
}

TEST(EndpointsJson, RoundTripLeavesOutEmptyMembers) {
  const Endpoints full{.issuer = "https://as.example",
                       .authorization = "https://as.example/a",
                       .token = "https://as.example/t",
                       .deviceAuthorization = "https://as.example/d",
                       .revocation = "https://as.example/r",
                       .cimdSupported = true,
                       .authorizationResponseIss = true};
  EXPECT_EQ(endpointsToJson(full).dump(),
            R"({"issuer":"https://as.example","authorization":"https://as.example/a","token":"https://as.example/t",)"
            R"("device_authorization":"https://as.example/d","revocation":"https://as.example/r","cimd_supported":true,)"
            R"("authorization_response_iss":true})");
  EXPECT_EQ(*endpointsFromJson(nlohmann::json::parse(endpointsToJson(full).dump())), full);
  const Endpoints slim{.issuer = "https://as.example", .token = "https://as.example/t"};
  EXPECT_EQ(endpointsToJson(slim).dump(), R"({"issuer":"https://as.example","token":"https://as.example/t"})");
  EXPECT_FALSE(endpointsFromJson(nlohmann::json::parse(R"({"issuer": 7})")).ok());
}

}  // namespace
}  // namespace kivo::protocol::oauth
