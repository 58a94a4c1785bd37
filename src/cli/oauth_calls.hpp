// OAuth on the command line's side: the --oauth options and the Manager they build, the sign-in policy
// of the three modes around commands that call agents, the interactive sign-in, the classified errors
// and hints of OAuth failures, and the pieces client construction puts into every call (the
// "kivo-cli-oauth" plugin, the insecure-token warning, the challenge recorder, the token for a card).
//
// Modes: "off" (the default) sends no grant and only adds a hint when an agent asks for a Bearer
// token; "auto" sends stored grants, refreshes them, and signs the user in when standard error is a
// terminal; "cached" sends stored grants and never signs in. A command is run again at most once after
// a sign-in, and never once it has printed events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "cli/global_config.hpp"
#include "protocol/client/client.hpp"
#include "protocol/http/http.hpp"
#include "protocol/oauth/grant.hpp"
#include "protocol/oauth/oauth.hpp"

namespace kivo::cli {

inline constexpr std::string_view kOAuthPluginName = "kivo-cli-oauth";
inline constexpr std::string_view kRedirectPath = "/oauth/callback";
// The default of --oauth-default-client-id: the Client ID Metadata Document that describes kivo.
inline constexpr std::string_view kDefaultOAuthClientId = "https://a2a-protocol.org/clients/kivo-cli.json";

// Opens a URL with the program named by $BROWSER (its first entry when it lists several, separated by
// ":"; "%s" in its arguments stands for the URL, else the URL is appended), started detached with the URL
// as one argument, never through a shell. Empty when $BROWSER is not set.
std::function<void(const std::string&)> browserOpener();

// Pre-run: checks --oauth and --oauth-store, records how the Manager is built and builds it unless the
// mode is "off".
Error initOAuth(GlobalConfig& gc, const Deps& d);
// Builds the Manager when it is not there yet, whatever the mode (the `auth` commands); "OAuth is not
// set up" before the pre-run.
Error requireOAuth(GlobalConfig& gc);
// Whether agent calls carry OAuth: a Manager exists and the mode is not "off".
bool oauthOn(const GlobalConfig& gc);

// Wraps the run operation of every command annotated as an agent call with withSignIn. For chat this
// covers building its client; each of its turns runs under withSignIn of its own.
void wrapSignIn(Command& root, GlobalConfig& gc, std::shared_ptr<const Deps> d);
// Runs a command's agent work under the mode's sign-in policy.
Error withSignIn(const Context& ctx, GlobalConfig& gc, const Deps& d, const std::function<Error()>& run);
// Signs in for a requirement in the terminal, within the sign-in time limit and until Ctrl-C; prints
// "Authorized. Grant saved for <resource>." on success.
Result<protocol::oauth::Grant> signIn(const Context& ctx, GlobalConfig& gc, const Deps& d, const protocol::oauth::Requirement& requirement,
                                      bool device, const std::vector<std::string>& scopes);
// The sign-in requirement an error carries: a SignInRequiredError in it, or a card fetch answered 401
// without explicit authorization, whose URL is then probed. Nothing when there is none.
Result<std::optional<protocol::oauth::SignInRequiredError>> signInRequired(const Context& ctx, GlobalConfig& gc,
                                                                           const Error& err);

// OAuth failures as classified errors (usage errors for client settings, AUTH_FAILED for the rest);
// anything else unchanged.
Error oauthError(const GlobalConfig& gc, const Error& err);
// Under "off": the hint that the agent asks for an OAuth token, when the last response was a Bearer
// challenge to a request without credentials.
Error oauthOffHint(const GlobalConfig& gc, const Error& err);
// How to name the agent in a hint: the reference as given, else "-e <url> --transport <t>...", else
// `fallback`.
std::string loginRef(const GlobalConfig& gc, std::string_view fallback);

// The stored access token to fetch a card at `url` with, under OAuth on and when the card request
// carries no authorization of the user's own (gc.cardAuthorized); nothing otherwise (a failure is
// only logged).
std::optional<std::string> cardToken(const Context& ctx, GlobalConfig& gc, const std::string& url);

// The command line's plugin around the Manager's: other credentials win, and no token goes over
// plaintext gRPC that a discovered configuration file enabled.
protocol::client::PluginPtr oauthPlugin(GlobalConfig& gc);
// Warns once (the --insecure warning) when a call carries an "authorization" value.
protocol::client::CallInterceptorPtr insecureTokenWarning(GlobalConfig& gc);
// An HTTP transport that records in gc.bearerChallenged whether the last response was a 401 Bearer
// challenge to a request without Authorization.
protocol::http::TransportPtr challengeRecorder(GlobalConfig& gc, protocol::http::TransportPtr inner);
// Whether some WWW-Authenticate value holds a Bearer challenge.
bool hasBearerChallenge(const std::vector<std::string>& values);
// The base transport of the invocation as it is when a request is sent: gc.httpTransport when set
// (the Unix socket, the --ca-cert roots), else the default.
protocol::http::TransportPtr baseTransport(GlobalConfig& gc);

}  // namespace kivo::cli
