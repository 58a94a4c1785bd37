// The Agent Card: an agent's self-description with its endpoints, capabilities, skills and the
// security schemes it accepts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/model/json.hpp"

namespace kivo::protocol::model {

// The name of a protocol binding.
using TransportProtocol = std::string;
inline constexpr std::string_view kTransportJSONRPC = "JSONRPC";
inline constexpr std::string_view kTransportHTTPJSON = "HTTP+JSON";
inline constexpr std::string_view kTransportGRPC = "GRPC";

// A protocol version; strings other than the two known ones are carried unchanged.
using ProtocolVersion = std::string;
inline constexpr std::string_view kProtocolVersion10 = "1.0";
inline constexpr std::string_view kProtocolVersion03 = "0.3";

struct AgentInterface {
  std::string url;
  TransportProtocol protocolBinding;
  std::string tenant;  // opt
  ProtocolVersion protocolVersion;

  friend bool operator==(const AgentInterface&, const AgentInterface&) = default;
};

struct AgentExtension {
  std::string description;  // opt
  Metadata params;          // opt
  bool required = false;    // opt
  std::string uri;          // opt

  friend bool operator==(const AgentExtension&, const AgentExtension&) = default;
};

struct AgentCapabilities {
  List<AgentExtension> extensions;  // opt
  bool pushNotifications = false;
  bool streaming = false;
  bool extendedAgentCard = false;  // opt

  friend bool operator==(const AgentCapabilities&, const AgentCapabilities&) = default;
};

struct AgentProvider {
  std::string organization;
  std::string url;

  friend bool operator==(const AgentProvider&, const AgentProvider&) = default;
};

// ---- security declarations ------------------------------------------------------------------------

using SecuritySchemeName = std::string;
// Scopes of one scheme; written as {"list": [...]} or {} when empty, read from that form or a bare array.
using SecuritySchemeScopes = List<std::string>;
// One way to satisfy the agent: every named scheme with its scopes.
using SecurityRequirements = std::map<SecuritySchemeName, SecuritySchemeScopes>;
// Alternatives, any one of which suffices. JSON: [{"schemes": {name: scopes, ...}}, ...].
using SecurityRequirementsOptions = List<SecurityRequirements>;

struct APIKeySecurityScheme {
  std::string description;  // opt
  std::string location;
  std::string name;

  friend bool operator==(const APIKeySecurityScheme&, const APIKeySecurityScheme&) = default;
};

struct HTTPAuthSecurityScheme {
  std::string bearerFormat;  // opt
  std::string description;   // opt
  std::string scheme;

  friend bool operator==(const HTTPAuthSecurityScheme&, const HTTPAuthSecurityScheme&) = default;
};

struct MutualTLSSecurityScheme {
  std::string description;  // opt

  friend bool operator==(const MutualTLSSecurityScheme&, const MutualTLSSecurityScheme&) = default;
};

struct AuthorizationCodeOAuthFlow {
  std::string authorizationUrl;
  std::string refreshUrl;   // opt
  Map<std::string> scopes;  // scope -> description
  std::string tokenUrl;
  bool pkceRequired = false;  // opt

  friend bool operator==(const AuthorizationCodeOAuthFlow&, const AuthorizationCodeOAuthFlow&) = default;
};

struct ClientCredentialsOAuthFlow {
  std::string refreshUrl;  // opt
  Map<std::string> scopes;
  std::string tokenUrl;

  friend bool operator==(const ClientCredentialsOAuthFlow&, const ClientCredentialsOAuthFlow&) = default;
};

struct ImplicitOAuthFlow {
  std::string authorizationUrl;
  std::string refreshUrl;  // opt
  Map<std::string> scopes;

  friend bool operator==(const ImplicitOAuthFlow&, const ImplicitOAuthFlow&) = default;
};

struct PasswordOAuthFlow {
  std::string refreshUrl;  // opt
  Map<std::string> scopes;
  std::string tokenUrl;

  friend bool operator==(const PasswordOAuthFlow&, const PasswordOAuthFlow&) = default;
};

struct DeviceCodeOAuthFlow {
  std::string deviceAuthorizationUrl;
  std::string refreshUrl;  // opt
  Map<std::string> scopes;
  std::string tokenUrl;

  friend bool operator==(const DeviceCodeOAuthFlow&, const DeviceCodeOAuthFlow&) = default;
};

// Exactly one flow kind. JSON: an object with one of "authorizationCode", "clientCredentials",
// "implicit", "password", "deviceCode".
using OAuthFlows = std::variant<AuthorizationCodeOAuthFlow, ClientCredentialsOAuthFlow, ImplicitOAuthFlow,
                                PasswordOAuthFlow, DeviceCodeOAuthFlow>;

struct OAuth2SecurityScheme {
  std::string description;        // opt
  std::string oauth2MetadataUrl;  // opt
  OAuthFlows flows;

  friend bool operator==(const OAuth2SecurityScheme&, const OAuth2SecurityScheme&) = default;
};

struct OpenIDConnectSecurityScheme {
  std::string description;  // opt
  std::string openIdConnectUrl;

  friend bool operator==(const OpenIDConnectSecurityScheme&, const OpenIDConnectSecurityScheme&) = default;
};

// Exactly one scheme kind. JSON: a wrapper object with one of "apiKeySecurityScheme",
// "httpAuthSecurityScheme", "mtlsSecurityScheme", "oauth2SecurityScheme", "openIdConnectSecurityScheme".
using SecurityScheme = std::variant<APIKeySecurityScheme, HTTPAuthSecurityScheme, MutualTLSSecurityScheme,
                                    OAuth2SecurityScheme, OpenIDConnectSecurityScheme>;
// Scheme name -> scheme. JSON: an object keyed by scheme name.
using NamedSecuritySchemes = std::map<SecuritySchemeName, SecurityScheme>;

// ---- card -----------------------------------------------------------------------------------------

struct AgentSkill {
  std::string description;
  List<std::string> examples;  // opt
  std::string id;
  List<std::string> inputModes;  // opt
  std::string name;
  List<std::string> outputModes;                     // opt
  SecurityRequirementsOptions securityRequirements;  // opt
  List<std::string> tags;

  friend bool operator==(const AgentSkill&, const AgentSkill&) = default;
};

struct AgentCardSignature {
  Metadata header;              // opt; the JWS unprotected header
  std::string protectedHeader;  // JSON key "protected": base64url of the protected header
  std::string signature;        // base64url

  friend bool operator==(const AgentCardSignature&, const AgentCardSignature&) = default;
};

struct AgentCard {
  List<AgentInterface> supportedInterfaces;  // in the agent's order of preference
  AgentCapabilities capabilities;
  List<std::string> defaultInputModes;
  List<std::string> defaultOutputModes;
  std::string description;
  std::string documentationUrl;  // opt
  std::string iconUrl;           // opt
  std::string name;
  std::optional<AgentProvider> provider;             // opt
  SecurityRequirementsOptions securityRequirements;  // opt
  NamedSecuritySchemes securitySchemes;              // opt
  List<AgentCardSignature> signatures;               // opt; carried, not verified
  List<AgentSkill> skills;
  std::string version;

  friend bool operator==(const AgentCard&, const AgentCard&) = default;
};

OrderedJson toJson(const AgentInterface& v);
OrderedJson toJson(const AgentExtension& v);
OrderedJson toJson(const AgentCapabilities& v);
OrderedJson toJson(const AgentProvider& v);
OrderedJson toJson(const SecurityRequirementsOptions& v);
OrderedJson toJson(const OAuthFlows& v);
OrderedJson toJson(const SecurityScheme& v);
OrderedJson toJson(const NamedSecuritySchemes& v);
OrderedJson toJson(const AgentSkill& v);
OrderedJson toJson(const AgentCardSignature& v);
OrderedJson toJson(const AgentCard& v);

template <>
Result<AgentInterface> fromJson<AgentInterface>(const Json& j);
template <>
Result<AgentExtension> fromJson<AgentExtension>(const Json& j);
template <>
Result<AgentCapabilities> fromJson<AgentCapabilities>(const Json& j);
template <>
Result<AgentProvider> fromJson<AgentProvider>(const Json& j);
template <>
Result<SecurityRequirementsOptions> fromJson<SecurityRequirementsOptions>(const Json& j);
template <>
Result<APIKeySecurityScheme> fromJson<APIKeySecurityScheme>(const Json& j);
template <>
Result<HTTPAuthSecurityScheme> fromJson<HTTPAuthSecurityScheme>(const Json& j);
template <>
Result<MutualTLSSecurityScheme> fromJson<MutualTLSSecurityScheme>(const Json& j);
template <>
Result<OAuth2SecurityScheme> fromJson<OAuth2SecurityScheme>(const Json& j);
template <>
Result<OpenIDConnectSecurityScheme> fromJson<OpenIDConnectSecurityScheme>(const Json& j);
template <>
Result<NamedSecuritySchemes> fromJson<NamedSecuritySchemes>(const Json& j);
template <>
Result<AgentSkill> fromJson<AgentSkill>(const Json& j);
template <>
Result<AgentCardSignature> fromJson<AgentCardSignature>(const Json& j);
template <>
Result<AgentCard> fromJson<AgentCard>(const Json& j);

}  // namespace kivo::protocol::model
