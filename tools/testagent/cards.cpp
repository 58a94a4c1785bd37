/*
 * Builds the JSON documents with which the test agent describes itself to clients. Both card forms
 * take their name, description, version and basic skills from the constants at the top, while
 * URLs, capabilities and security come from the CardOptions passed in. The extended card starts as
 * a complete 1.0 card and is then altered, so a change to the 1.0 form reaches it too. No state is
 * kept between calls.
 */
#include "cards.hpp"

namespace kivo::testagent {

namespace {

constexpr const char* kName = "kivo test agent";
// extendedCard appends another sentence to this text, so it has to end as a finished sentence. It
// also repeats the skill words of kSkills, so the two need to be edited together.
constexpr const char* kDescription =
    "A scripted agent for trying and testing kivo. It acts on the first word of your message: echo, task, "
    "input, auth, fail, file, slow N or cancelme.";
constexpr const char* kVersion = "0.5.0";

struct Skill {
  const char* id;
  const char* name;
  const char* description;
  const char* example;
};

// Both card forms loop over this table, so a new row shows up in each of them, and in the extended
// card by way of card10. Row order is the order in the cards.
constexpr Skill kSkills[] = {
    {"echo", "Echo", "Answers with a message that repeats your text.", "echo hello"},
    {"task", "Run a task",
     "Runs a task through submitted and working to completed, streaming its artifact in three chunks.",
     "task write a haiku"},
    {"input", "Ask for input", "Stops in input-required; reply on the task to complete it.", "input"},
    {"auth", "Ask for authorization", "Stops in auth-required; reply on the task to complete it.", "auth"},
    {"fail", "Fail", "Ends the task failed.", "fail"},
    {"file", "Send files", "Completes with an artifact of two raw-bytes file parts.", "file"},
    {"slow", "Work slowly", "Works for N seconds with a status update each second.", "slow 3"},
    {"cancelme", "Wait for cancel", "Keeps working until the task is cancelled.", "cancelme"},
};

json skills10() {
  // Starting from json::array() keeps the result a JSON array. In the loop, the braces around
  // s.example and "test" make one-element arrays; without them the values would be plain strings.
  json list = json::array();
  for (const auto& s : kSkills)
    list.push_back(json{{"description", s.description},
                        {"examples", {s.example}},
                        {"id", s.id},
                        {"name", s.name},
                        {"tags", {"test"}}});
  return list;
}

}  // namespace

json card10(const CardOptions& o) {
  json interfaces = json::array();
  // Entries follow the order of o.bindings, which is the preference order: {"rest", "jsonrpc"}
  // lists the REST URL first. A name that matches no branch adds no entry.
  for (const auto& b : o.bindings) {
    if (b == "jsonrpc")
      interfaces.push_back(
          json{{"url", o.base + "/jsonrpc"}, {"protocolBinding", "JSONRPC"}, {"protocolVersion", "1.0"}});
    else if (b == "rest")
      interfaces.push_back(
          json{{"url", o.base + "/rest"}, {"protocolBinding", "HTTP+JSON"}, {"protocolVersion", "1.0"}});
    else if (b == "grpc")
      interfaces.push_back(json{{"url", o.grpcUrl}, {"protocolBinding", "GRPC"}, {"protocolVersion", "1.0"}});
  }
  json caps{{"pushNotifications", o.pushNotifications}, {"streaming", o.streaming}};
  // Added only when true, so without an extended card the member is absent, whereas the other two
  // capabilities are written even when false.
  if (o.extended) caps["extendedAgentCard"] = true;
  json card;
  card["supportedInterfaces"] = interfaces;
  card["capabilities"] = caps;
  card["defaultInputModes"] = {"text/plain"};
  card["defaultOutputModes"] = {"text/plain", "application/octet-stream"};
  card["description"] = kDescription;
  card["name"] = kName;
  card["provider"] = json{{"organization", "kivo"}, {"url", o.base}};
  // The issuer takes precedence: with both oauthIssuer and bearer set, only the oauth scheme is
  // declared.
  if (!o.oauthIssuer.empty()) {
    // The endpoints are formed by appending to the issuer, so an issuer ending in a slash would
    // give a double slash. scopes is an explicit empty object because a default json value would
    // be null.
    json flow{{"authorizationUrl", o.oauthIssuer + "/authorize"}, {"tokenUrl", o.oauthIssuer + "/token"},
              {"scopes", json::object()}};
    // The requirement refers to its scheme by key, so "oauth" must be spelled the same here and in
    // securitySchemes.
    card["securityRequirements"] = json::array({json{{"schemes", {{"oauth", json::object()}}}}});
    card["securitySchemes"] =
        json{{"oauth",
              {{"oauth2SecurityScheme",
                {{"description", "Tokens of the authorization server given to kivo-testagent --oauth-issuer"},
                 {"oauth2MetadataUrl", o.oauthIssuer + "/.well-known/oauth-authorization-server"},
                 {"flows", {{"authorizationCode", flow}}}}}}}};
  } else if (o.bearer) {
    card["securityRequirements"] = json::array({json{{"schemes", {{"bearer", json::object()}}}}});
    card["securitySchemes"] =
        json{{"bearer",
              {{"httpAuthSecurityScheme",
                {{"description", "The token given to kivo-testagent --token"}, {"scheme", "Bearer"}}}}}};
  }
  card["skills"] = skills10();
  card["version"] = kVersion;
  return card;
}

json card03(const CardOptions& o) {
  const std::string url = o.base + "/v03/jsonrpc";
  json card;
  card["protocolVersion"] = "0.3.0";
  card["name"] = kName;
  card["description"] = kDescription;
  card["url"] = url;
  card["preferredTransport"] = "JSONRPC";
  // The JSON-RPC entry is written whatever o.bindings holds, because url and preferredTransport
  // above already name that endpoint. That is why the loop handles only the other two bindings.
  json interfaces = json::array({json{{"url", url}, {"transport", "JSONRPC"}}});
  for (const auto& b : o.bindings) {
    if (b == "rest") interfaces.push_back(json{{"url", o.base + "/v03/rest"}, {"transport", "HTTP+JSON"}});
    if (b == "grpc" && !o.grpcUrl.empty()) interfaces.push_back(json{{"url", o.grpcUrl}, {"transport", "GRPC"}});
  }
  card["additionalInterfaces"] = interfaces;
  card["provider"] = json{{"organization", "kivo"}, {"url", o.base}};
  card["version"] = kVersion;
  card["capabilities"] = json{{"streaming", o.streaming}, {"pushNotifications", o.pushNotifications}};
  if (o.bearer) {
    card["securitySchemes"] = json{{"bearer",
                                    {{"type", "http"},
                                     {"scheme", "bearer"},
                                     {"description", "The token given to kivo-testagent --token"}}}};
    // Here the scheme name maps straight to its list of scopes, empty in this case, where card10
    // nests the name under "schemes".
    card["security"] = json::array({json{{"bearer", json::array()}}});
  }
  card["defaultInputModes"] = {"text/plain"};
  card["defaultOutputModes"] = {"text/plain", "application/octet-stream"};
  json skills = json::array();
  for (const auto& s : kSkills)
    skills.push_back(json{{"id", s.id},
                          {"name", s.name},
                          {"description", s.description},
                          {"tags", {"test"}},
                          {"examples", {s.example}}});
  card["skills"] = skills;
  if (o.extended) card["supportsAuthenticatedExtendedCard"] = true;
  return card;
}

json extendedCard(const CardOptions& o) {
  // Works on its own copy of the 1.0 card; the push_back below relies on card10 having filled
  // "skills" with an array.
  json card = card10(o);
  card["description"] = std::string(kDescription) + " This extended card is shown to authenticated callers.";
  card["skills"].push_back(json{{"description", "A skill listed only on the extended card."},
                                {"id", "extended"},
                                {"name", "Extended skill"},
                                {"tags", {"test", "extended"}}});
  return card;
}

}  // namespace kivo::testagent
