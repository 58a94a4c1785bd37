/*
 * Pins down how an agent card and its security parts are read from JSON and written back,
 * including key order, which empty fields are written, and the exact error texts. Most tests
 * decode a literal, look at the C++ value and compare the text it is written as; expectRoundTrip
 * does both directions and hands back the decoded card for further checks. Two distinctions run
 * through the tests: a list or map that was never set is written as null while one set to empty is
 * written as [] or {}, and a security scheme or OAuth flow must have exactly one kind.
 */
#include "protocol/model/card.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace kivo::protocol::model {
namespace {

// A card that uses every field, every security scheme kind and every OAuth flow kind, written in the
// order kivo writes it.
const char* const kFullCard = R"({
  "supportedInterfaces": [
    {"url": "https://agent.example/rpc", "protocolBinding": "JSONRPC", "protocolVersion": "1.0"},
    {"url": "https://agent.example/rest", "protocolBinding": "HTTP+JSON", "tenant": "acme", "protocolVersion": "1.0"},
    {"url": "agent.example:443", "protocolBinding": "GRPC", "protocolVersion": "0.3"}
  ],
  "capabilities": {
    "extensions": [
      {"description": "Tracing", "params": {"level": 2, "mode": "full"}, "required": true, "uri": "urn:ext:trace"},
      {"uri": "urn:ext:plain"}
    ],
    "pushNotifications": true,
    "streaming": true,
    "extendedAgentCard": true
  },
  "defaultInputModes": ["text/plain", "application/json"],
  "defaultOutputModes": ["text/plain"],
  "description": "Answers questions",
  "documentationUrl": "https://agent.example/docs",
  "iconUrl": "https://agent.example/icon.png",
  "name": "Helper",
  "provider": {"organization": "Example Org", "url": "https://example.org"},
  "securityRequirements": [
    {"schemes": {"bearer": {}, "oauthAuthCode": {"list": ["read", "write"]}}},
    {"schemes": {"mtls": {}}}
  ],
  "securitySchemes": {
    "apiKey": {"apiKeySecurityScheme": {"description": "Key header", "location": "header", "name": "X-API-Key"}},
    "bearer": {"httpAuthSecurityScheme": {"bearerFormat": "JWT", "description": "Bearer token", "scheme": "Bearer"}},
    "mtls": {"mtlsSecurityScheme": {"description": "Client certificate"}},
    "oauthAuthCode": {"oauth2SecurityScheme": {"description": "Sign in", "oauth2MetadataUrl": "https://auth.example/.well-known/oauth-authorization-server",
      "flows": {"authorizationCode": {"authorizationUrl": "https://auth.example/authorize", "refreshUrl": "https://auth.example/refresh",
        "scopes": {"read": "Read access", "write": "Write access"}, "tokenUrl": "https://auth.example/token", "pkceRequired": true}}}},
    "oauthClientCreds": {"oauth2SecurityScheme": {"flows": {"clientCredentials": {"scopes": {}, "tokenUrl": "https://auth.example/token"}}}},
    "oauthDevice": {"oauth2SecurityScheme": {"flows": {"deviceCode": {"deviceAuthorizationUrl": "https://auth.example/device",
      "refreshUrl": "https://auth.example/refresh", "scopes": {"read": "Read"}, "tokenUrl": "https://auth.example/token"}}}},
    "oauthImplicit": {"oauth2SecurityScheme": {"flows": {"implicit": {"authorizationUrl": "https://auth.example/authorize", "scopes": {"a": "A"}}}}},
    "oauthPassword": {"oauth2SecurityScheme": {"flows": {"password": {"refreshUrl": "https://auth.example/refresh", "scopes": null, "tokenUrl": "https://auth.example/token"}}}},
    "oidc": {"openIdConnectSecurityScheme": {"description": "OIDC", "openIdConnectUrl": "https://auth.example/.well-known/openid-configuration"}}
  },
  "signatures": [
    {"header": {"kid": "key-1"}, "protected": "eyJhbGciOiJFUzI1NiJ9", "signature": "c2lnbmF0dXJl"}
  ],
  "skills": [
    {"description": "Looks things up", "examples": ["find x"], "id": "lookup", "inputModes": ["text/plain"], "name": "Lookup",
     "outputModes": ["application/json"], "securityRequirements": [{"schemes": {"apiKey": {}}}], "tags": ["search"]},
    {"description": "Minimal", "id": "min", "name": "Min", "tags": []}
  ],
  "version": "2.1.0"
})";

// The round trip alone would not notice a value stored in the wrong member and written back from
// there, so selected fields are also checked on the decoded card.
TEST(AgentCardJson, FullCardRoundTrip) {
  AgentCard card = expectRoundTrip<AgentCard>(kFullCard);
  // ASSERT rather than EXPECT, because the lines below index into the list.
  ASSERT_EQ(card.supportedInterfaces.size(), 3u);
  EXPECT_EQ(card.supportedInterfaces[1].protocolBinding, kTransportHTTPJSON);
  EXPECT_EQ(card.supportedInterfaces[1].tenant, "acme");
  // One entry for each key of the literal: API key, HTTP, mutual TLS and OpenID Connect, plus five
  // OAuth schemes, one for each flow kind.
  ASSERT_EQ(card.securitySchemes.size(), 9u);
  // The variant alternative follows from the wrapper key, here mtlsSecurityScheme, and not from
  // the scheme's own name in the map, which is free.
  EXPECT_TRUE(std::holds_alternative<MutualTLSSecurityScheme>(card.securitySchemes.at("mtls")));
  const auto& oauth = std::get<OAuth2SecurityScheme>(card.securitySchemes.at("oauthAuthCode"));
  // The flows are a variant too. std::get throws if another flow was decoded, which fails the
  // test.
  const auto& flow = std::get<AuthorizationCodeOAuthFlow>(oauth.flows);
  EXPECT_TRUE(flow.pkceRequired);
  EXPECT_EQ(flow.scopes.at("write"), "Write access");
  EXPECT_TRUE(std::holds_alternative<DeviceCodeOAuthFlow>(
      std::get<OAuth2SecurityScheme>(card.securitySchemes.at("oauthDevice")).flows));
  ASSERT_EQ(card.securityRequirements.size(), 2u);
  // The requirement is a map from scheme name to scopes. The JSON wraps the scopes in a "list"
  // member, which is gone in the decoded value.
  EXPECT_EQ(card.securityRequirements[0].at("oauthAuthCode"), (SecuritySchemeScopes{"read", "write"}));
  // The JSON key is "protected", a C++ keyword, so the member has another name. The value is kept
  // as the encoded text it arrived in.
  EXPECT_EQ(card.signatures.at(0).protectedHeader, "eyJhbGciOiJFUzI1NiJ9");
  // Extension parameters are free-form JSON, and the number must still be a number after decoding.
  EXPECT_EQ(card.capabilities.extensions.at(0).params.at("level"), 2);
}

// Shows which fields are written even when empty. The two capability flags appear as false, while
// extendedAgentCard, provider, signatures and the security fields are left out.
TEST(AgentCardJson, EmptyCardWritesRequiredFieldsWithNullLists) {
  EXPECT_EQ(
      dumpJson(toJson(AgentCard{})),
      R"({"supportedInterfaces":null,"capabilities":{"pushNotifications":false,"streaming":false},)"
      R"("defaultInputModes":null,"defaultOutputModes":null,"description":"","name":"","skills":null,"version":""})");
  // Lists read as [] stay [] when written back, and an empty provider object is kept.
  expectRoundTrip<AgentCard>(
      R"({"supportedInterfaces":[],"capabilities":{"pushNotifications":false,"streaming":false},"defaultInputModes":[],)"
      R"("defaultOutputModes":[],"description":"","name":"","provider":{"organization":"","url":""},"skills":[],"version":""})");
}

// Unknown keys are skipped at the top level and inside capabilities alike. The text also lacks
// most fields the writer always emits, so reading must not insist on them.
TEST(AgentCardJson, UnknownKeysAreIgnored) {
  Result<AgentCard> card = fromJsonText<AgentCard>(
      R"({"name":"a","protocolVersion":"0.3","url":"https://x","capabilities":{"streaming":true,"stateTransitionHistory":true}})");
  ASSERT_TRUE(card.ok()) << card.error().message();
  EXPECT_EQ(card->name, "a");
  EXPECT_TRUE(card->capabilities.streaming);
}

// Scopes may arrive as a plain array or as an object with a "list" member. Both must decode to
// equal values, and writing always uses the object form.
TEST(SecurityRequirementsJson, ScopesReadFromBothFormsAndWrittenAsObject) {
  Result<SecurityRequirementsOptions> fromArray =
      fromJsonText<SecurityRequirementsOptions>(R"([{"schemes":{"oauth":["read","write"],"key":[]}}])");
  Result<SecurityRequirementsOptions> fromObject = fromJsonText<SecurityRequirementsOptions>(
      R"([{"schemes":{"oauth":{"list":["read","write"]},"key":{}}}])");
  ASSERT_TRUE(fromArray.ok()) << fromArray.error().message();
  ASSERT_TRUE(fromObject.ok()) << fromObject.error().message();
  EXPECT_EQ(*fromArray, *fromObject);
  EXPECT_EQ(fromArray->at(0).at("oauth"), (SecuritySchemeScopes{"read", "write"}));
  // The keys come out sorted, "key" before "oauth", although the input had them the other way
  // round. Empty scopes become {} and not {"list":[]}.
  EXPECT_EQ(dumpJson(toJson(*fromArray)), R"([{"schemes":{"key":{},"oauth":{"list":["read","write"]}}}])");

  // The braces nest as list, requirement, then name and scopes. A value built in code must be
  // written like one that was read.
  SecurityRequirementsOptions built{{{"plain", SecuritySchemeScopes{}}}};
  EXPECT_EQ(dumpJson(toJson(built)), R"([{"schemes":{"plain":{}}}])");
}

// Counts the non-null known kinds in each scheme and each flow set; anything but one is an error.
// Scheme errors name the scheme, here s, while flow errors do not mention the o they sit in.
TEST(SecuritySchemesJson, ExactlyOneSchemeKind) {
  struct Case {
    const char* schemes;
    const char* message;  // empty: success
  };
  // In the first row the null apiKeySecurityScheme does not count, leaving one kind. In the second
  // both are set, which gives "got 2". If no known kind is present, the message lists the keys
  // that were found, or [] for none.
  const Case cases[] = {
      {R"({"s":{"apiKeySecurityScheme":null,"mtlsSecurityScheme":{}}})", ""},
      {R"({"s":{"apiKeySecurityScheme":{"location":"query","name":"k"},"mtlsSecurityScheme":{}}})",
       "expected exactly one security scheme type for s, got 2"},
      {R"({"s":{"basic":{"scheme":"Basic"},"other":1}})",
       "unknown security scheme type for s: [basic other]"},
      {R"({"s":{}})", "unknown security scheme type for s: []"},
      {R"({"s":"apiKey"})",
       "unknown security scheme for s: json: cannot unmarshal string into SecurityScheme"},
      {R"({"o":{"oauth2SecurityScheme":{"flows":{"implicit":{},"password":{}}}}})",
       "expected exactly one OAuth flow, got 2"},
      {R"({"o":{"oauth2SecurityScheme":{"flows":{"magic":{}}}}})", "unknown OAuth flow type: [magic]"},
      {R"({"o":{"oauth2SecurityScheme":{"description":"no flows"}}})", "unknown OAuth flow type: []"},
      {R"({"o":{"oauth2SecurityScheme":{"flows":"implicit"}}})",
       "unknown OAuth flow: json: cannot unmarshal string into OAuthFlows"},
      {R"({"o":{"oauth2SecurityScheme":{"flows":{"implicit":{"scopes":{"a":1}}}}}})",
       "json: cannot unmarshal number into ImplicitOAuthFlow.scopes of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schemes);
    // The schemes are read as part of a card, so this also checks that the card decoder passes the
    // inner error text on unchanged.
    Result<AgentCard> card =
        fromJsonText<AgentCard>(std::string(R"({"name":"n","securitySchemes":)") + c.schemes + "}");
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(card.ok()) << card.error().message();
    } else {
      // ASSERT stops here on an unexpected success, since there would be no error to compare.
      ASSERT_FALSE(card.ok());
      EXPECT_EQ(card.error().message(), c.message);
    }
  }
}

TEST(SecuritySchemesJson, OAuthSchemeWritesDescriptionMetadataUrlFlowsInOrder) {
  OAuth2SecurityScheme s;
  // The first member is empty and does not appear in the expected output, unlike the token URL and
  // the scopes.
  s.flows = ClientCredentialsOAuthFlow{"", {{"x", "X"}}, "https://t"};
  // Set after the flows but written before them: the order of the output is fixed by the writer,
  // not by the assignments. The description was never set and is left out.
  s.oauth2MetadataUrl = "https://m";
  EXPECT_EQ(dumpJson(toJson(SecurityScheme(s))),
            R"({"oauth2SecurityScheme":{"oauth2MetadataUrl":"https://m","flows":{"clientCredentials":)"
            R"({"scopes":{"x":"X"},"tokenUrl":"https://t"}}}})");
  // Scopes never set are written as null, set to empty as {}.
  EXPECT_EQ(dumpJson(toJson(OAuthFlows(ImplicitOAuthFlow{}))),
            R"({"implicit":{"authorizationUrl":"","scopes":null}})");
  // emptySet() gives a map that counts as set although it has no entries, which a
  // default-constructed one does not. Of the two empty strings only authorizationUrl is written.
  EXPECT_EQ(dumpJson(toJson(OAuthFlows(ImplicitOAuthFlow{"", "", Map<std::string>::emptySet()}))),
            R"({"implicit":{"authorizationUrl":"","scopes":{}}})");
}

}  // namespace
}  // namespace kivo::protocol::model
