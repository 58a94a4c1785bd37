// OAuth client registrations as users configure them: the JSON texts of --oauth-clients, the value
// behind that option (ClientsFlag), and the message that tells a user which client to add.
//
//   ClientsFlag clients;                              // behind --oauth-clients
//   clients.set(R"({"authority":"https://as.example","client_id":"kivo"})");
//   clients.set(R"([{"authority":"https://b.example","client_id":"x","scopes":["read"]}])");
//   manager.clients = clients.registrations();        // two registrations, in that order
//
// Registrations are decoded strictly: a member kivo does not know ("tenant") or anything after the JSON
// value is refused rather than ignored, so that a typing mistake never silently changes which client
// signs the user in. Every change of a ClientsFlag is all or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "clicfg/clicfg.hpp"
#include "command/command.hpp"
#include "protocol/oauth/oauth.hpp"

namespace kivo::oauthstore {

using protocol::oauth::Registration;

// The registrations of option texts: each trimmed text (empty ones skipped) is a JSON object or, when it
// begins with "[", a JSON list of objects, with "authority" and "client_id" required and the authority
// secure. "invalid oauth-clients value %q: ..." / "invalid oauth-clients entry ...".
Result<std::vector<Registration>> parseRegistrations(const std::vector<std::string>& texts);

// A registration as compact JSON: "authority", "client_id", then "scopes" when not empty and
// "omit_resource" when true.
std::string registrationToJson(const Registration& registration);

// The value behind --oauth-clients: an ordered list of registrations. Each occurrence on the command line
// appends; configuration (a text, or a list of {authority, client_id, scopes, omit_resource} mappings)
// replaces the list.
class ClientsFlag final : public command::Value, public command::SliceValue, public clicfg::ConfigValue {
 public:
  Error set(std::string_view text) override { return append(text); }
  // authority=client_id of each registration, joined by ",".
  std::string string() const override;
  std::string type() const override { return "json"; }

  Error append(std::string_view text) override;
  Error replace(const std::vector<std::string>& items) override;
  // Each registration as compact JSON (registrationToJson).
  std::vector<std::string> getSlice() const override;

  Error setConfig(const clicfg::Value& value) override;

  const std::vector<Registration>& registrations() const { return registrations_; }

 private:
  std::vector<Registration> registrations_;
};

// For an error that is or wraps a NoClientError: "no client in oauth-clients matches the authorization
// server <issuers>; add {"authority":"<issuer>","client_id":"<client id or CIMD URL>"} to oauth-clients".
// Nothing for any other error.
std::optional<std::string> noClientMessage(const Error& err);

}  // namespace kivo::oauthstore
