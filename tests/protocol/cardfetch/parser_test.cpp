// The two-generation card parser: 1.0 and 0.3 documents read into the 1.0 model.
#include <gtest/gtest.h>

#include <variant>

#include "protocol/cardfetch/cardfetch.hpp"

namespace {

using namespace kivo::protocol;
using model::Json;

// Turns the document back into text, because the parser takes text. After a failure it returns an
// empty card, so the test goes on and reports its other differences instead of reading a missing
// value.
model::AgentCard mustParse(const Json& doc) {
  auto card = cardfetch::anyGenerationParser()(doc.dump());
  EXPECT_TRUE(card.ok()) << card.error().message();
  return card.ok() ? *card : model::AgentCard{};
}

// The opposite helper. If parsing succeeds unexpectedly, the empty result also fails the caller's
// comparison with the wanted message.
std::string parseError(const Json& doc) {
  auto card = cardfetch::anyGenerationParser()(doc.dump());
  EXPECT_FALSE(card.ok());
  return card.ok() ? "" : card.error().message();
}

TEST(CardParser, ZeroThreeInterfacesFromUrlAndAdditionalInterfaces) {
  auto card = mustParse(Json::parse(R"({
    "name": "old", "url": "https://a.example/rpc", "preferredTransport": "JSONRPC", "protocolVersion": "0.3.0",
    "additionalInterfaces": [
      {"transport": "JSONRPC", "url": "https://a.example/rpc"},
      {"transport": "HTTP+JSON", "url": "https://a.example/rpc"},
      {"transport": "GRPC", "url": "a.example:443"}
    ]})"));
  // The url with preferredTransport gives the first interface. Additional entries that repeat this
  // url are dropped, even the one with another transport, so GRPC is the only one added. Both take
  // the card's protocolVersion.
  ASSERT_EQ(card.supportedInterfaces.size(), 2u);
  EXPECT_EQ(card.supportedInterfaces[0],
            (model::AgentInterface{"https://a.example/rpc", "JSONRPC", "", "0.3.0"}));
  EXPECT_EQ(card.supportedInterfaces[1], (model::AgentInterface{"a.example:443", "GRPC", "", "0.3.0"}));
}

// The expected lists are compared with their order. The rules they fix: a filled
// supportedInterfaces replaces the 0.3 members completely, an empty one counts as absent, and a
// url alone, without its transport, makes no interface.
TEST(CardParser, InterfaceRules) {
  struct Case {
    const char* name;
    const char* doc;
    std::vector<model::AgentInterface> want;
  };
  const Case cases[] = {
      {"0.3 without protocolVersion defaults to 0.3",
       R"({"url": "https://a/", "preferredTransport": "GRPC"})",
       {{"https://a/", "GRPC", "", "0.3"}}},
      {"supportedInterfaces wins over url",
       R"({"url": "https://old/", "preferredTransport": "JSONRPC",
           "supportedInterfaces": [{"url": "https://new/", "protocolBinding": "HTTP+JSON", "protocolVersion": "1.0"}]})",
       {{"https://new/", "HTTP+JSON", "", "1.0"}}},
      {"url without preferredTransport gives only the additional ones",
       R"({"url": "https://a/", "additionalInterfaces": [{"transport": "GRPC", "url": "g:1"}]})",
       {{"g:1", "GRPC", "", "0.3"}}},
      {"empty supportedInterfaces falls back to the 0.3 members",
       R"({"supportedInterfaces": [], "url": "https://a/", "preferredTransport": "JSONRPC", "protocolVersion": "0.3.1"})",
       {{"https://a/", "JSONRPC", "", "0.3.1"}}},
      {"no interfaces at all", R"({"name": "x"})", {}},
  };
  for (const auto& c : cases) {
    auto card = mustParse(Json::parse(c.doc));
    EXPECT_EQ(std::vector<model::AgentInterface>(card.supportedInterfaces), c.want) << c.name;
  }
}

// The same agent described in both generations reads into the same record.
TEST(CardParser, ZeroThreeAndOneZeroCardsAreTheSame) {
  // Covers the members whose shape differs between the generations. For example "in" becomes
  // location, each type becomes a wrapper key, and the scopes ["read", "write"] move into a "list"
  // under "schemes".
  Json v03 = Json::parse(R"({
    "name": "Echo", "description": "echoes", "version": "2.1.0", "protocolVersion": "0.3.0",
    "url": "http://127.0.0.1:9/rpc", "preferredTransport": "JSONRPC",
    "capabilities": {"streaming": true},
    "supportsAuthenticatedExtendedCard": true,
    "defaultInputModes": ["text/plain"], "defaultOutputModes": ["text/plain"],
    "security": [{"bearer": []}, {"oauth": ["read", "write"]}],
    "securitySchemes": {
      "bearer": {"type": "http", "scheme": "Bearer", "bearerFormat": "JWT"},
      "key": {"type": "apiKey", "in": "header", "name": "X-Key", "description": "a key"},
      "mtls": {"type": "mutualTLS"},
      "oidc": {"type": "openIdConnect", "openIdConnectUrl": "https://id.example/.well-known/openid-configuration"},
      "oauth": {"type": "oauth2", "oauth2MetadataUrl": "https://id.example/meta",
                "flows": {"clientCredentials": {"tokenUrl": "https://id.example/token", "scopes": {"read": "r"}}}}
    },
    "skills": [{"id": "echo", "name": "Echo", "description": "d", "tags": ["t"], "security": [{"bearer": []}]}],
    "signatures": [{"protected": "eyJ9", "signature": "c2ln"}]
  })");
  // The interface says 0.3.0 although the card has the 1.0 form, because the parser carries the
  // version over from the 0.3 card and the two records would otherwise differ.
  Json v10 = Json::parse(R"({
    "name": "Echo", "description": "echoes", "version": "2.1.0",
    "supportedInterfaces": [{"url": "http://127.0.0.1:9/rpc", "protocolBinding": "JSONRPC", "protocolVersion": "0.3.0"}],
    "capabilities": {"streaming": true, "extendedAgentCard": true},
    "defaultInputModes": ["text/plain"], "defaultOutputModes": ["text/plain"],
    "securityRequirements": [{"schemes": {"bearer": {}}}, {"schemes": {"oauth": {"list": ["read", "write"]}}}],
    "securitySchemes": {
      "bearer": {"httpAuthSecurityScheme": {"scheme": "Bearer", "bearerFormat": "JWT"}},
      "key": {"apiKeySecurityScheme": {"location": "header", "name": "X-Key", "description": "a key"}},
      "mtls": {"mtlsSecurityScheme": {}},
      "oidc": {"openIdConnectSecurityScheme": {"openIdConnectUrl": "https://id.example/.well-known/openid-configuration"}},
      "oauth": {"oauth2SecurityScheme": {"oauth2MetadataUrl": "https://id.example/meta",
                "flows": {"clientCredentials": {"tokenUrl": "https://id.example/token", "scopes": {"read": "r"}}}}}
    },
    "skills": [{"id": "echo", "name": "Echo", "description": "d", "tags": ["t"],
                "securityRequirements": [{"schemes": {"bearer": {}}}]}],
    "signatures": [{"protected": "eyJ9", "signature": "c2ln"}]
  })");
  model::AgentCard a = mustParse(v03);
  model::AgentCard b = mustParse(v10);
  EXPECT_EQ(a, b);
  // Comparing the written JSON as well covers the way back: neither record keeps a trace of the
  // generation it came from.
  EXPECT_EQ(model::toJson(a).dump(), model::toJson(b).dump());
  EXPECT_TRUE(a.capabilities.extendedAgentCard);
  ASSERT_EQ(a.securityRequirements.size(), 2u);
  // The scopes are taken over in the order in which the card lists them.
  EXPECT_EQ(a.securityRequirements[1].at("oauth"), (model::SecuritySchemeScopes{"read", "write"}));
  // The strict parser reads only the 1.0 form: it refuses the 0.3 schemes, and finds no interfaces
  // in a 0.3 card without them.
  EXPECT_FALSE(cardfetch::strictParser()(v03.dump()).ok());
  // With the schemes gone the strict parser accepts the card, so the remaining 0.3 members, such
  // as url, are no error to it and simply have no effect.
  v03.erase("securitySchemes");
  auto strict = cardfetch::strictParser()(v03.dump());
  ASSERT_TRUE(strict.ok()) << strict.error().message();
  EXPECT_TRUE(strict->supportedInterfaces.empty());
}

TEST(CardParser, SecuritySchemeForms) {
  // A nested 1.0 object beside "type" wins over the flat 0.3 members.
  auto card = mustParse(Json::parse(R"({"securitySchemes": {
    "k": {"type": "apiKey", "in": "query", "name": "flat", "apiKey": {"location": "header", "name": "nested"}},
    "two": {"httpAuthSecurityScheme": {"scheme": "Basic"}, "mtlsSecurityScheme": {}},
    "dev": {"type": "oauth2", "flows": {"deviceCode": {"deviceAuthorizationUrl": "https://d/", "tokenUrl": "https://t/", "scopes": {}}}}
  }})"));
  // The kind is asserted before std::get, which would throw on another alternative and hide which
  // scheme was misread.
  ASSERT_TRUE(std::holds_alternative<model::APIKeySecurityScheme>(card.securitySchemes.at("k")));
  EXPECT_EQ(std::get<model::APIKeySecurityScheme>(card.securitySchemes.at("k")).name, "nested");
  // Without "type", the first wrapper key present is taken even when there are more.
  ASSERT_TRUE(std::holds_alternative<model::HTTPAuthSecurityScheme>(card.securitySchemes.at("two")));
  // The key inside flows picks the alternative, so deviceCode has to give the device code flow.
  // Its empty scopes are accepted.
  const auto& oauth = std::get<model::OAuth2SecurityScheme>(card.securitySchemes.at("dev"));
  EXPECT_TRUE(std::holds_alternative<model::DeviceCodeOAuthFlow>(oauth.flows));
}

TEST(CardParser, Failures) {
  struct Case {
    const char* doc;
    std::string want;
  };
  // Each want is the beginning of a message. An OAuth scheme needs exactly one flow, so both none
  // and two are refused with the count, and an unknown flow or type is named in the error.
  const Case cases[] = {
      {R"({"securitySchemes": {"o": {"type": "oauth2", "flows": {"implicit": {}, "password": {}}}}})",
       "expected exactly one OAuth flow, got 2"},
      {R"({"securitySchemes": {"o": {"type": "oauth2"}}})", "expected exactly one OAuth flow, got 0"},
      {R"({"securitySchemes": {"o": {"type": "oauth2", "flows": {"magic": {}}}}})",
       "unknown OAuth flow type: magic, available: [authorizationCode clientCredentials implicit password "
       "deviceCode]"},
      {R"({"securitySchemes": {"s": {"type": "kerberos"}}})", "unknown security scheme type \"kerberos\""},
      {R"({"securitySchemes": {"s": {"description": "nothing"}}})",
       "unknown security scheme: \"{\\\"description\\\":\\\"nothing\\\"}\", parse result: {Type: "
       "Description:nothing"},
  };
  for (const auto& c : cases) {
    std::string got = parseError(Json::parse(c.doc));
    // Compares just as many characters as want has, since the last message continues after the
    // part given here. A message shorter than want fails as well.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.doc;
  }
  // Three kinds of bad input: text that is not JSON, JSON that is not an object, and a string
  // where a boolean belongs.
  EXPECT_FALSE(cardfetch::anyGenerationParser()("{not json").ok());
  EXPECT_FALSE(cardfetch::anyGenerationParser()("[1, 2]").ok());
  EXPECT_FALSE(cardfetch::anyGenerationParser()(R"({"supportsAuthenticatedExtendedCard": "yes"})").ok());
}

TEST(CardParser, ExtendedCardFlagAndSkillSecurity) {
  // Both generations of the security members appear at once. The 1.0 name wins on the card and on
  // skill b, while skill a has just the old name and is read from that.
  auto card = mustParse(Json::parse(R"({
    "capabilities": {"streaming": true}, "supportsAuthenticatedExtendedCard": true,
    "securityRequirements": [{"schemes": {"new": {}}}], "security": [{"old": []}],
    "skills": [
      {"id": "a", "security": [{"old": ["s"]}]},
      {"id": "b", "securityRequirements": [{"schemes": {"new": {}}}], "security": [{"old": []}]}
    ]})"));
  EXPECT_TRUE(card.capabilities.extendedAgentCard);
  // The 0.3 flag is added to the capabilities already present, and streaming must survive that.
  EXPECT_TRUE(card.capabilities.streaming);
  // One requirement and not two: the old list is ignored when the new one is there, and the two
  // are not merged.
  ASSERT_EQ(card.securityRequirements.size(), 1u);
  EXPECT_TRUE(card.securityRequirements[0].count("new"));
  ASSERT_EQ(card.skills.size(), 2u);
  EXPECT_EQ(card.skills[0].securityRequirements[0].at("old"), (model::SecuritySchemeScopes{"s"}));
  EXPECT_TRUE(card.skills[1].securityRequirements[0].count("new"));

  // Here the card has no capabilities member, yet the flag must still reach the record.
  auto noCaps = mustParse(Json::parse(R"({"supportsAuthenticatedExtendedCard": true})"));
  EXPECT_TRUE(noCaps.capabilities.extendedAgentCard);
}

}  // namespace
