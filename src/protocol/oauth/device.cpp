// The device authorization grant: starting it, polling for the token, and the Manager's device sign-in.
#include "protocol/oauth/device.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace kivo::protocol::oauth {

using nlohmann::json;

namespace {

// A missing member and a member of another type both read as an empty string, so callers test for
// empty alone: "user_code": 1234 ends up reported as missing.
std::string deviceText(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// C0 controls, DEL and the C1 controls as UTF-8 (U+0080 to U+009F): nothing a terminal should be sent
// from a server.
bool hasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

Error checkVerificationUri(const std::string& uri) {
  if (Error e = checkSecureUrl(uri)) return e;
  if (hasControlCharacter(uri)) return errorf("invalid URL {}: control character in URL", quote(uri));
  return {};
}

// A failure worth polling again for, a few times: the server is busy or unreachable for a moment.
bool isTransientFailure(const Error& err) {
  if (isResponseError(err, "temporarily_unavailable")) return true;
  // For a metadata status error the number settles it here, so a 404 returns false without
  // reaching the network checks below.
  if (const auto* status = as<MetadataStatusError>(err)) return status->status == 429 || status->status >= 500;
  return as<http::NetError>(err) != nullptr || is(err, http::errUnexpectedEOF()) || is(err, http::errTimeout());
}

// Turns the server's relative lifetime into a point in time counted from now. The object check
// comes first because value() throws on any other JSON type.
Result<DeviceAuthorization> readDeviceAnswer(const std::string& body, const std::string& endpoint, Timestamp now) {
  auto doc = parseJsonDocument(body);
  if (!doc.ok() || !doc->is_object()) {
    return errorf("parsing response from {}: {}", endpoint,
                  doc.ok() ? "the answer is not a JSON object" : "the answer is not JSON");
  }
  DeviceAuthorization out;
  out.deviceCode = deviceText(*doc, "device_code");
  out.code.userCode = deviceText(*doc, "user_code");
  out.code.verificationUri = deviceText(*doc, "verification_uri");
  // The second spelling is read when the first is absent, empty or not a string.
  if (out.code.verificationUri.empty()) out.code.verificationUri = deviceText(*doc, "verification_url");
  out.code.verificationUriComplete = deviceText(*doc, "verification_uri_complete");
  // The null default lets an absent member reach readSeconds as JSON null instead of throwing.
  auto expiresIn = readSeconds(doc->value("expires_in", json()));
  if (!expiresIn.ok()) return errorfWith(expiresIn.error(), "parsing response from {}: {}", endpoint, expiresIn.error());
  auto interval = readSeconds(doc->value("interval", json()));
  if (!interval.ok()) return errorfWith(interval.error(), "parsing response from {}: {}", endpoint, interval.error());
  if (out.deviceCode.empty() || out.code.userCode.empty() || out.code.verificationUri.empty()) {
    return Error::msg("device authorization response is missing device_code, user_code or verification_uri");
  }
  if (hasControlCharacter(out.code.userCode)) {
    return Error::msg("device authorization response has a user_code with control characters");
  }
  // The complete URI is optional and skipped when empty; the plain one was already required above.
  // Both are shown to the user, so both pass the same check.
  for (const std::string* uri : {&out.code.verificationUri, &out.code.verificationUriComplete}) {
    if (uri->empty()) continue;
    if (Error e = checkVerificationUri(*uri)) {
      return errorfWith(e, "device authorization response has an unusable verification URI: {}", e);
    }
  }
  // A zero interval keeps the default of 5 seconds, and a zero expires_in leaves expiresAt
  // untouched. With now at 12:00:00 and expires_in 600, the code expires at 12:10:00.
  if (*interval > 0) out.interval = std::chrono::seconds(*interval);
  if (*expiresIn > 0) out.code.expiresAt = now + std::chrono::seconds(*expiresIn);
  return out;
}

}  // namespace

// One shared instance for the life of the process, so that callers can recognise this error by
// identity instead of by its text.
const Error& errNoDeviceEndpoint() {
  static const Error e = sentinel("the authorization server has no device authorization endpoint");
  return e;
}

Result<DeviceAuthorization> startDeviceAuthorization(const Context& ctx, const http::Client& client,
                                                     const SignInTarget& target, const Endpoints& endpoints,
                                                     Timestamp now) {
  const GrantKey& key = target.key;
  // Checked before anything is posted, because the client id in the key belongs to the key's
  // issuer and must not be presented to another server.
  if (!sameIssuer(key.issuer, endpoints.issuer)) {
    return errorf("grant key for issuer {} used with authorization server {}", quote(key.issuer), endpoints.issuer);
  }
  if (endpoints.deviceAuthorization.empty()) {
    // The sentinel goes in as the cause, so adding the issuer to the message does not stop a
    // caller from matching it.
    return errorfWith(errNoDeviceEndpoint(), "{}: {}", errNoDeviceEndpoint(), endpoints.issuer);
  }
  QueryValues form;
  form.set("client_id", key.clientId);
  // The scopes travel as one space-separated parameter, which is left out entirely when there are
  // none.
  if (!key.scopes.empty()) form.set("scope", joinStrings(key.scopes, " "));
  if (!target.omitResource && !key.resource.empty()) form.set("resource", key.resource);
  auto body = postForm(ctx, client, endpoints.deviceAuthorization, form, true);
  if (!body.ok()) return wrap(body.error(), "starting the device authorization");
  auto started = readDeviceAnswer(*body, endpoints.deviceAuthorization, now);
  if (!started.ok()) return wrap(started.error(), "starting the device authorization");
  return started;
}

// Waits before each request, including the first, and repeats until a token, a final error, the
// code's expiry or the end of the caller's context. pollCtx derives from ctx, so both ending looks
// the same on pollCtx; that is why ctx is tested first wherever the two outcomes must be told
// apart.
Result<TokenResponse> pollDeviceToken(const Context& ctx, const http::Client& client, const SignInTarget& target,
                                      const Endpoints& endpoints, const DeviceAuthorization& started,
                                      const std::function<Timestamp()>& now, const SleepFunc& sleep) {
  const std::optional<Timestamp> expiresAt = started.code.expiresAt;
  // The requests share the code's lifetime, measured on the system's clock.
  auto [pollCtx, stopPolling] = expiresAt ? withTimeout(ctx, std::max(Duration(0), Duration(*expiresAt - now())))
                                          : withCancel(ctx);
  // Cancels the polling context on each way out of the function, so that its deadline does not
  // outlive the call.
  struct StopOnExit {
    CancelFunc stop;
    ~StopOnExit() { stop(); }
  } stopOnExit{stopPolling};
  auto expired = [](const Error& why) {
    return errorfWith(why, "the device code expired before the request was approved: {}", why);
  };
  auto gaveUp = [&] {
    Error why = ctx.cause();
    return errorfWith(why, "waiting for the device authorization: {}", why);
  };

  // Built once and sent unchanged with each poll; between polls just the wait varies.
  QueryValues form;
  form.set("grant_type", std::string(kDeviceCodeGrantType));
  form.set("client_id", target.key.clientId);
  if (!target.omitResource && !target.key.resource.empty()) form.set("resource", target.key.resource);
  form.set("device_code", started.deviceCode);

  Duration interval = started.interval;
  int transientInRow = 0;
  while (true) {
    Duration step = interval;
    bool reachesExpiry = false;
    // Recomputed each round because requests take time too. With 7 seconds left and an interval of
    // 5, the first round waits 5 and polls; the next finds 2 left, waits those 2 and ends without
    // another poll. A clock already past the expiry gives a wait of zero, not a negative one.
    if (expiresAt) {
      const Duration left = std::max(Duration(0), Duration(*expiresAt - now()));
      if (left <= interval) {
        step = left;
        reachesExpiry = true;
      }
    }
    // A failed wait while the caller's context is still live is reported as expiry of the code.
    if (Error waited = sleep(pollCtx, step)) return ctx.err() ? gaveUp() : expired(waited);
    // Covers a wait that reports success although the context ended meanwhile.
    if (ctx.err()) return gaveUp();
    if (reachesExpiry) return expired(errDeadlineExceeded());

    auto answer = requestToken(pollCtx, client, endpoints.token, form);
    if (answer.ok()) return answer;
    const Error& e = answer.error();
    // The request may have failed because a context ended, so both are tested before the error is
    // read as an answer from the server.
    if (ctx.err()) return gaveUp();
    if (pollCtx.err()) return expired(e);
    if (isResponseError(e, "authorization_pending")) {
      // A proper OAuth answer shows the server is reachable again, so the run of transient
      // failures starts over.
      transientInRow = 0;
    } else if (isResponseError(e, "slow_down")) {
      transientInRow = 0;
      interval += kSlowDownStep;
    } else if (isTransientFailure(e) && ++transientInRow <= kMaxTransientPollFailures) {
      // From an interval of 5 seconds, three failures in a row raise the wait to 10, 15 and 20;
      // the fourth fails the condition above and is returned as it is.
      interval += kSlowDownStep;
    } else {
      return e;
    }
  }
}

// Runs the whole grant in order: pick the client, start, show the code, poll, save. A failure at
// any step returns at once, so nothing is saved without a token.
Result<Grant> Manager::deviceSignIn(const Context& ctx, const Requirement& requirement, const SignInOptions& options) {
  auto target = chooseSignInTarget(clients, defaultClientId, requirement, options.scopes);
  if (!target.ok()) return target.error();
  log::from(ctx).debug("starting the device authorization grant", {{"resource", target->key.resource},
                                                                   {"issuer", target->key.issuer},
                                                                   {"client_id", target->key.clientId}});
  const Endpoints& endpoints = requirement.endpoints;
  auto started = startDeviceAuthorization(ctx, httpClient, *target, endpoints, currentTime());
  if (!started.ok()) return started.error();
  // Must come before polling, which blocks until the user has acted on this code.
  options.showCode(started->code);
  auto answer = pollDeviceToken(
      ctx, httpClient, *target, endpoints, *started, [this] { return currentTime(); },
      [this](const Context& waitCtx, Duration d) { return sleepFor(waitCtx, d); });
  if (!answer.ok()) return answer.error();
  // The clock is read again because the approval may have taken minutes since the start request.
  Grant grant = newGrant(*target, endpoints, *answer, currentTime());
  // If saving fails, the sign-in fails with it and the new grant is not handed to the caller.
  if (Error e = save(ctx, grant)) return e;
  return grant;
}

}  // namespace kivo::protocol::oauth
