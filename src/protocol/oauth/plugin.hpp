// OAuth on every protocol call of a client: the Manager's call plugin, named "oauth".
//
//   auto manager = std::make_shared<oauth::Manager>();
//   auto made = client::newFromCard(ctx, card, {client::withPlugins({oauth::newCallPlugin(manager)})});
//   auto task = made->getTask(ctx, {.id = "t1"});
//   if (auto* signIn = as<oauth::SignInRequiredError>(task.error())) ...   // the user must sign in
//
// Before a call the plugin decides whether a bearer token goes with it, and which: the stored grant for
// the card's OAuth requirement, else (the card does not insist on OAuth) a stored grant for the call's
// URL. A call that already carries an "authorization" service parameter is never touched: explicit
// credentials win. When the agent's first answer is an error, it is held back: a 401 with a Bearer
// challenge makes the plugin refresh a rejected token, or discover the agent's authorization server from
// the challenge and use a stored grant for it, and send the call once more; there is never a second
// retry, and an error after the first event passes untouched. What no stored grant can satisfy ends
// the call with SignInRequiredError: the plugin never signs anyone in. Errors that are not about
// authentication reach the caller unchanged; no message or log line carries a token.
#pragma once

#include <memory>

#include "protocol/client/client.hpp"
#include "protocol/oauth/oauth.hpp"

namespace kivo::protocol::oauth {

inline constexpr std::string_view kCallPluginName = "oauth";

// The call plugin of `manager`, which it shares with every call (the Manager does its own locking).
client::PluginPtr newCallPlugin(std::shared_ptr<Manager> manager);

}  // namespace kivo::protocol::oauth
