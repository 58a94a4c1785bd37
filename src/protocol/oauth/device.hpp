// The device authorization grant (RFC 8628) that Manager::signIn runs when there is no browser: the start
// request, and polling the token endpoint until the user approves.
//
//   auto started = oauth::startDeviceAuthorization(ctx, client, target, endpoints, now());
//   showCode(started->code);
//   auto answer = oauth::pollDeviceToken(ctx, client, target, endpoints, *started, now, sleep);
//
// Polling never runs faster than the server's interval: "slow_down" adds 5 seconds to it for good, and so
// does a transient failure ("temporarily_unavailable", HTTP 429 or 5xx without an OAuth error, a network
// failure), of which three in a row are tolerated. "authorization_pending" polls again; any other answer
// ("access_denied", "expired_token"...) ends the flow with that error. The clock and the wait are passed
// in, so that tests need not wait real seconds; the expiry is measured on that clock.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/time.hpp"
#include "protocol/http/http.hpp"
#include "protocol/oauth/oauth.hpp"
#include "protocol/oauth/signin.hpp"
#include "protocol/oauth/token.hpp"

namespace kivo::protocol::oauth {

inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(5);
inline constexpr Duration kSlowDownStep = std::chrono::seconds(5);
inline constexpr int kMaxTransientPollFailures = 3;

inline constexpr std::string_view kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// A started device authorization.
struct DeviceAuthorization {
  std::string deviceCode{};
  DeviceCode code{};  // what the user is shown
  Duration interval = kDefaultPollInterval;
};

// "the authorization server has no device authorization endpoint".
const Error& errNoDeviceEndpoint();

// Posts the start request ("client_id", "scope", "resource") to the device authorization endpoint and
// checks the answer: device code, a user code without control characters, and secure verification URIs.
Result<DeviceAuthorization> startDeviceAuthorization(const Context& ctx, const http::Client& client,
                                                     const SignInTarget& target, const Endpoints& endpoints,
                                                     Timestamp now);

// Polls the token endpoint until a token arrives: "the device code expired before the request was
// approved: <why>" when the expiry passes, "waiting for the device authorization: <why>" when the context
// ends first.
Result<TokenResponse> pollDeviceToken(const Context& ctx, const http::Client& client, const SignInTarget& target,
                                      const Endpoints& endpoints, const DeviceAuthorization& started,
                                      const std::function<Timestamp()>& now, const SleepFunc& sleep);

}  // namespace kivo::protocol::oauth
