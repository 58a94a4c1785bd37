// The Agent Card of the 1.0 schema to kivo's card, with the checks made on what the agent sent.
#include "protocol/grpc/convert.hpp"
#include "protocol/grpc/structs.hpp"

namespace kivo::protocol::grpc::detail {

namespace {

// Copies a protobuf string map into the model's map. The result starts from emptySet(), so a flow
// without scopes yields that value and not a default-constructed map.
template <class In>
model::Map<std::string> scopes(const In& in) {
  model::Map<std::string> out = model::Map<std::string>::emptySet();
  for (const auto& [k, v] : in) out[k] = v;
  return out;
}

// Keeps the two levels of the schema: the outer list stays in order, and the schemes named
// together in one requirement stay together. For example, one requirement naming two schemes gives
// one entry with two names, while two requirements naming one scheme each give two entries.
template <class In>
model::SecurityRequirementsOptions requirements(const In& in) {
  model::SecurityRequirementsOptions out;
  for (const auto& req : in) {
    model::SecurityRequirements r;
    for (const auto& [name, list] : req.schemes())
      r[name] = model::SecuritySchemeScopes(strings(list.list()));
    out.push_back(std::move(r));
  }
  return out;
}

// Needs at least one interface, and a URL and protocol binding in each. The tenant and protocol
// version may be empty and are copied as they are. The agent's order is kept.
Result<model::List<model::AgentInterface>> interfaces(const pb::AgentCard& card) {
  if (card.supported_interfaces().empty()) return Error::msg("supported interfaces cannot be empty");
  model::List<model::AgentInterface> out;
  for (const auto& i : card.supported_interfaces()) {
    if (i.url().empty()) return Error::msg("url cannot be empty");
    if (i.protocol_binding().empty()) return Error::msg("protocol binding cannot be empty");
    // Filled by position, so the values must follow the member order of model::AgentInterface;
    // they are all strings, and the compiler would not notice two of them swapped.
    out.push_back({i.url(), i.protocol_binding(), i.tenant(), i.protocol_version()});
  }
  return out;
}

// Runs only when the card has a provider, but then both fields are required. The model takes the
// organization first and the URL second, the reverse of the order of the checks.
Result<model::AgentProvider> provider(const pb::AgentProvider& p) {
  if (p.url().empty()) return Error::msg("url cannot be empty");
  if (p.organization().empty()) return Error::msg("organization cannot be empty");
  return model::AgentProvider{p.organization(), p.url()};
}

// The capabilities message must be present, though it may be empty: an empty one converts to false
// for the three flags and no extensions.
Result<model::AgentCapabilities> capabilities(const pb::AgentCard& card) {
  if (!card.has_capabilities()) return Error::msg("capabilities is nil");
  const auto& c = card.capabilities();
  model::AgentCapabilities out;
  out.streaming = c.streaming();
  out.pushNotifications = c.push_notifications();
  out.extendedAgentCard = c.extended_agent_card();
  for (const auto& e : c.extensions()) {
    model::AgentExtension ext;
    ext.uri = e.uri();
    ext.description = e.description();
    ext.required = e.required();
    // Params are set only when sent, so an extension without them keeps the model's default
    // instead of the result of converting an empty struct.
    if (e.has_params()) ext.params = fromProtoMetadata(e.params());
    out.extensions.push_back(std::move(ext));
  }
  return out;
}

// At least one skill is required, and each needs an id, name, description and one or more tags.
// Examples, input and output modes and security requirements may be empty. The first bad skill
// fails the whole list, and the message does not say which skill it was.
Result<model::List<model::AgentSkill>> skills(const pb::AgentCard& card) {
  if (card.skills().empty()) return Error::msg("skills cannot be empty");
  model::List<model::AgentSkill> out;
  for (const auto& s : card.skills()) {
    if (s.id().empty()) return Error::msg("skill ID cannot be empty");
    if (s.name().empty()) return Error::msg("skill name cannot be empty");
    if (s.description().empty()) return Error::msg("skill description cannot be empty");
    if (s.tags().empty()) return Error::msg("skill tags cannot be empty");
    model::AgentSkill skill;
    skill.id = s.id();
    skill.name = s.name();
    skill.description = s.description();
    skill.tags = strings(s.tags());
    skill.examples = strings(s.examples());
    skill.inputModes = strings(s.input_modes());
    skill.outputModes = strings(s.output_modes());
    skill.securityRequirements = requirements(s.security_requirements());
    out.push_back(std::move(skill));
  }
  return out;
}

// The implicit and password flows are deprecated in the schema but still carried by cards.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Result<model::OAuthFlows> flows(const pb::OAuth2SecurityScheme& s) {
  // Flows are a separate message holding a oneof, so there are two ways to have none: the message
  // is absent, which is caught here, or it is present with no flow chosen, which ends at the error
  // after the switch.
  if (!s.has_flows()) return Error::msg("oauth flows is nil");
  const auto& f = s.flows();
  switch (f.flow_case()) {
    case pb::OAuthFlows::kAuthorizationCode: {
      const auto& x = f.authorization_code();
      // The members are given by position and each flow type has its own order, so a value added
      // or moved here must match the model struct. The neighbouring URLs are all strings and would
      // compile in the wrong order.
      return model::OAuthFlows(model::AuthorizationCodeOAuthFlow{
          x.authorization_url(), x.refresh_url(), scopes(x.scopes()), x.token_url(), x.pkce_required()});
    }
    case pb::OAuthFlows::kClientCredentials: {
      const auto& x = f.client_credentials();
      return model::OAuthFlows(
          model::ClientCredentialsOAuthFlow{x.refresh_url(), scopes(x.scopes()), x.token_url()});
    }
    case pb::OAuthFlows::kImplicit: {
      const auto& x = f.implicit();
      return model::OAuthFlows(
          model::ImplicitOAuthFlow{x.authorization_url(), x.refresh_url(), scopes(x.scopes())});
    }
    case pb::OAuthFlows::kPassword: {
      const auto& x = f.password();
      return model::OAuthFlows(model::PasswordOAuthFlow{x.refresh_url(), scopes(x.scopes()), x.token_url()});
    }
    case pb::OAuthFlows::kDeviceCode: {
      const auto& x = f.device_code();
      return model::OAuthFlows(model::DeviceCodeOAuthFlow{x.device_authorization_url(), x.refresh_url(),
                                                          scopes(x.scopes()), x.token_url()});
    }
    // A flow kind that the compiled schema does not know also arrives here, because protobuf keeps
    // it as an unknown field and reports the oneof as not set.
    case pb::OAuthFlows::FLOW_NOT_SET:
      break;
  }
  return Error::msg("unsupported oauth flow type: <nil>");
}
#pragma GCC diagnostic pop

// Picks the model type from the scheme set in the oneof. OAuth2 is the one kind whose conversion
// can fail, because it needs usable flows; the others copy their fields without checks.
Result<model::SecurityScheme> scheme(const pb::SecurityScheme& s) {
  switch (s.scheme_case()) {
    case pb::SecurityScheme::kApiKeySecurityScheme: {
      const auto& x = s.api_key_security_scheme();
      return model::SecurityScheme(model::APIKeySecurityScheme{x.description(), x.location(), x.name()});
    }
    case pb::SecurityScheme::kHttpAuthSecurityScheme: {
      const auto& x = s.http_auth_security_scheme();
      return model::SecurityScheme(
          model::HTTPAuthSecurityScheme{x.bearer_format(), x.description(), x.scheme()});
    }
    case pb::SecurityScheme::kOauth2SecurityScheme: {
      const auto& x = s.oauth2_security_scheme();
      auto f = flows(x);
      // The error goes up without added context here; fromProto for the card wraps it as a failure
      // to convert security schemes.
      if (!f) return f.error();
      return model::SecurityScheme(
          model::OAuth2SecurityScheme{x.description(), x.oauth2_metadata_url(), f.take()});
    }
    case pb::SecurityScheme::kOpenIdConnectSecurityScheme: {
      const auto& x = s.open_id_connect_security_scheme();
      return model::SecurityScheme(
          model::OpenIDConnectSecurityScheme{x.description(), x.open_id_connect_url()});
    }
    case pb::SecurityScheme::kMtlsSecurityScheme:
      return model::SecurityScheme(model::MutualTLSSecurityScheme{s.mtls_security_scheme().description()});
    case pb::SecurityScheme::SCHEME_NOT_SET:
      break;
  }
  return Error::msg("unsupported security scheme type: <nil>");
}

// One scheme that cannot be converted fails the whole card, even if no requirement refers to it.
// Names are unique because they are the keys of a protobuf map.
Result<model::NamedSecuritySchemes> schemes(const pb::AgentCard& card) {
  model::NamedSecuritySchemes out;
  for (const auto& [name, s] : card.security_schemes()) {
    auto converted = scheme(s);
    if (!converted) return converted.error();
    out.emplace(name, converted.take());
  }
  return out;
}

// Signatures are optional, so an empty list succeeds. Each one present needs its protected header
// and its signature text, and both are copied as received.
Result<model::List<model::AgentCardSignature>> signatures(const pb::AgentCard& card) {
  model::List<model::AgentCardSignature> out;
  for (const auto& s : card.signatures()) {
    // The generated accessor ends in an underscore because protected is a C++ keyword.
    if (s.protected_().empty()) return Error::msg("signature protected cannot be empty");
    if (s.signature().empty()) return Error::msg("signature cannot be empty");
    model::AgentCardSignature sig;
    sig.protectedHeader = s.protected_();
    sig.signature = s.signature();
    if (s.has_header()) sig.header = fromProtoMetadata(s.header());
    out.push_back(std::move(sig));
  }
  return out;
}

}  // namespace

// Checks and converts in a fixed order and stops at the first failure, so a card with several
// faults reports just the earliest one. With both the name and the version missing, for example,
// the error is about the name. The partly filled card is dropped on failure.
Result<model::AgentCard> fromProto(const pb::AgentCard& card) {
  if (card.name().empty()) return Error::msg("agent card name cannot be empty");
  if (card.description().empty()) return Error::msg("agent card description cannot be empty");
  model::AgentCard out;
  out.name = card.name();
  out.description = card.description();
  auto ifaces = interfaces(card);
  if (!ifaces) return wrap(ifaces.error(), "failed to convert supported interfaces");
  out.supportedInterfaces = ifaces.take();
  // A provider may be left out; one that is present but incomplete is an error.
  if (card.has_provider()) {
    auto p = provider(card.provider());
    if (!p) return wrap(p.error(), "failed to convert agent provider");
    out.provider = p.take();
  }
  if (card.version().empty()) return Error::msg("agent card version cannot be empty");
  out.version = card.version();
  auto caps = capabilities(card);
  if (!caps) return wrap(caps.error(), "failed to convert agent capabilities");
  out.capabilities = caps.take();
  if (card.default_input_modes().empty()) return Error::msg("default input modes cannot be empty");
  if (card.default_output_modes().empty()) return Error::msg("default output modes cannot be empty");
  out.defaultInputModes = strings(card.default_input_modes());
  out.defaultOutputModes = strings(card.default_output_modes());
  auto sk = skills(card);
  if (!sk) return wrap(sk.error(), "failed to convert skills");
  out.skills = sk.take();
  auto sch = schemes(card);
  if (!sch) return wrap(sch.error(), "failed to convert security schemes");
  out.securitySchemes = sch.take();
  // Requirements are not matched against the schemes converted above, so a name without a scheme
  // passes through.
  out.securityRequirements = requirements(card.security_requirements());
  auto sigs = signatures(card);
  if (!sigs) return wrap(sigs.error(), "failed to convert signatures");
  out.signatures = sigs.take();
  // The documentation and icon URLs are optional; when not sent they arrive as empty strings.
  out.documentationUrl = card.documentation_url();
  out.iconUrl = card.icon_url();
  return out;
}

}  // namespace kivo::protocol::grpc::detail
