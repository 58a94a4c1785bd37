// Reading WWW-Authenticate challenges, choosing the client for an authorization server, and the
// messages of the OAuth error kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/oauth/oauth.hpp"

namespace kivo::protocol::oauth {
namespace {

using Params = std::map<std::string, std::string>;

TEST(ParseChallengeList, Rfc7235Forms) {
  struct Case {
    std::string header;
    std::vector<Challenge> want;
  };
  // Scheme and parameter names come back in lower case, and values keep their case. A token in the
  // credentials position, as after Basic or Negotiate, is dropped. When a name is repeated the
  // later value wins, so SCOPE=x followed by scope=y gives y. Broken input is not an error: an
  // unterminated quote runs to the end of the header, stray separators are skipped, and a header
  // with nothing in it gives an empty list.
  const Case cases[] = {
      {R"(Bearer realm="a2a", scope="read write")", {{"bearer", Params{{"realm", "a2a"}, {"scope", "read write"}}}}},
      {"Bearer, Basic realm=x", {{"bearer", {}}, {"basic", Params{{"realm", "x"}}}}},
      {"Basic YWxhZGRpbjpvcGVuc2VzYW1l==, Bearer", {{"basic", {}}, {"bearer", {}}}},
      {"Negotiate abc=", {{"negotiate", {}}}},
      // A lone token directly followed by a comma is a challenge of its own.
      {"Bearer abc, Basic", {{"bearer", {}}, {"abc", {}}, {"basic", {}}}},
      {R"(Bearer error="invalid_token", error_description="say \"hi\"")",
       {{"bearer", Params{{"error", "invalid_token"}, {"error_description", "say \"hi\""}}}}},
      {R"(BEARER Resource_Metadata = "https://a.example/m", SCOPE=x, scope=y)",
       {{"bearer", Params{{"resource_metadata", "https://a.example/m"}, {"scope", "y"}}}}},
      {"Bearer realm=\"unterminated", {{"bearer", Params{{"realm", "unterminated"}}}}},
      {"=x, (garbage), Bearer", {{"x", {}}, {"garbage", {}}, {"bearer", {}}}},
      {"", {}},
      {" , ,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseChallengeList(c.header), c.want) << c.header;
}

TEST(ParseChallengeList, EveryHeaderFieldInOrder) {
  // A response may carry the header several times. The fields are parsed one after the other and
  // their challenges joined, so the order of the result follows the order of the fields.
  http::Headers h;
  h.add("WWW-Authenticate", "Basic realm=x");
  h.add("WWW-Authenticate", "Bearer scope=a");
  auto got = responseChallenges(h);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].scheme, "basic");
  EXPECT_EQ(got[1].params.at("scope"), "a");
}

// Builds endpoints under the given issuer. The cimd flag says whether the server accepts a client
// ID that is the URL of a metadata document, which decides if the default client may be used
// there.
Endpoints server(const std::string& issuer, bool cimd = false) {
  return Endpoints{.issuer = issuer, .authorization = issuer + "/authorize", .token = issuer + "/token",
                   .cimdSupported = cimd};
}

TEST(SelectClient, Choices) {
  const std::string issuer = "https://as.example/tenant";
  const std::string cimd = "https://kivo.example/client.json";
  const Registration tenant{.authority = issuer + "/", .clientId = "tenant-client"};
  const Registration other{.authority = "https://other.example", .clientId = "other-client"};

  // The server would accept the default client as well, so this also proves that a matching
  // registration goes first. The registration for another server is passed over although it comes
  // earlier in the list.
  auto one = selectClient({other, tenant}, cimd, server(issuer, true));
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->registration.clientId, "tenant-client");  // a trailing "/" still matches
  EXPECT_EQ(one->source, kClientSourceConfig);

  // With no matching registration the default client steps in. The result is a registration made
  // up on the spot, with the issuer as its authority and the metadata URL as its client ID, and
  // source tells it apart from a configured one.
  auto fallback = selectClient({other}, cimd, server(issuer, true));
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->registration, (Registration{.authority = issuer, .clientId = cimd}));
  EXPECT_EQ(fallback->source, kClientSourceCimdDefault);

  // The same settings as before, except that the server doesn't accept metadata URLs as client
  // IDs. The default client is then no choice, and the error names the issuer.
  auto noCimd = selectClient({other}, cimd, server(issuer, false));
  ASSERT_FALSE(noCimd.ok());
  ASSERT_TRUE(as<NoClientError>(noCimd.error()));
  EXPECT_EQ(noCimd.error().message(), "no client registration matches the authorization server " + issuer);

  // Two registrations for one issuer are refused even when the default client could serve.
  auto twice = selectClient({tenant, Registration{.authority = issuer, .clientId = "second"}}, cimd, server(issuer, true));
  ASSERT_FALSE(twice.ok());
  ASSERT_TRUE(as<AmbiguousClientError>(twice.error()));
  // The message lists the client IDs of the clashing registrations in the order given, so the user
  // can see which entries to remove. The trailing "/" on one authority does not make the two
  // differ.
  EXPECT_EQ(twice.error().message(), "several client registrations match the authorization server " + issuer +
                                         " (tenant-client, second); keep one");
}

TEST(SelectClient, RefusesBadSettingsWhetherTheyMatchOrNot) {
  const Endpoints e = server("https://as.example", true);
  struct Case {
    std::vector<Registration> registrations;
    std::string defaultClientId;
    std::string want;
  };
  // Settings are checked before a choice is made. The third case has a registration for an
  // unrelated server without a client ID, and the fourth has a good match followed by a plain http
  // entry; both fail, so a mistake shows up at once and not when that server is first needed.
  const Case cases[] = {
      {{}, "http://kivo.example/c.json",
       "invalid default client ID \"http://kivo.example/c.json\": want the https URL of a Client ID Metadata Document"},
      {{}, "kivo-client", "invalid default client ID \"kivo-client\": want the https URL of a Client ID Metadata Document"},
      {{{.authority = "https://unrelated.example"}}, "",
       "invalid client registration {authority:https://unrelated.example client_id: scopes:[] omit_resource:false}: "
       "authority and client ID are required"},
      {{{.authority = "https://as.example", .clientId = "ok"}, {.authority = "http://plain.example", .clientId = "c"}}, "",
       "invalid client registration authority: refusing non-https URL \"http://plain.example\""},
  };
  for (const auto& c : cases) {
    auto got = selectClient(c.registrations, c.defaultClientId, e);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    // clientError turns a plain settings error into a FailureError, so callers can recognise it as
    // an OAuth failure. The NoClientError test below shows the other half: that kind passes
    // through unchanged.
    EXPECT_FALSE(as<FailureError>(clientError(got.error())) == nullptr);
  }
}

TEST(ErrorKinds, Messages) {
  // An empty cause adds nothing, so the message ends without a colon. The same holds for a sign-in
  // error without a requirement.
  EXPECT_EQ(FailureError(Error()).message(), "OAuth authorization failed");
  EXPECT_EQ(SignInRequiredError(std::nullopt, "", Error()).message(), "sign-in required");
  // The sign-in message is put together from the parts at hand: resource, issuer, scopes joined by
  // spaces, then the reason after a colon. Clearing the scopes and the reason below removes those
  // phrases whole, with no dangling "for scopes" or colon.
  Requirement r{.endpoints = server("https://as.example"), .resource = "https://agent.example", .scopes = {"a", "b"}};
  EXPECT_EQ(SignInRequiredError(r, "the stored grant can't be refreshed", Error()).message(),
            "https://agent.example requires signing in at https://as.example for scopes a b: the stored grant "
            "can't be refreshed");
  r.scopes.clear();
  EXPECT_EQ(SignInRequiredError(r, "", Error()).message(), "https://agent.example requires signing in at https://as.example");
  Error noClient = makeError<NoClientError>(std::vector<std::string>{"https://a", "https://b"});
  // The kind must survive, because callers look for NoClientError to read its issuers; wrapping it
  // in a general failure would hide them.
  EXPECT_EQ(clientError(noClient), noClient);
  EXPECT_EQ(noClient.message(), "no client registration matches the authorization server https://a, https://b");
}

}  // namespace
}  // namespace kivo::protocol::oauth
