// Sign-in against kivo-testauth: the browser flow driven by a test client that follows the authorization
// URL, submits the consent form and hits the loopback redirect (stray requests, wrong iss, denial, a
// rejected code, cancellation); the device flow's polling rules on an injected clock; refresh before
// expiry with rotation; revocation.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "protocol/oauth/auth_server.hpp"
#include "protocol/oauth/device.hpp"
#include "protocol/oauth/grant.hpp"
#include "protocol/oauth/oauth.hpp"
#include "protocol/oauth/signin.hpp"
#include "protocol/oauth/token.hpp"

namespace kivo::protocol::oauth {
namespace {

using nlohmann::json;
using testing::TestAuthServer;

// SetUp registers this id for the test server's base URL, and the browser flow test expects the
// same id back from introspection.
constexpr const char* kClientId = "kivo-test";

// An answer of a plain HTTP GET or POST.
struct Fetched {
  // Stays 0 when no HTTP answer arrived at all. The tests use that to tell a closed listener from
  // one that answers with an error.
  int status = 0;
  std::string body;
  std::string location;
};

// Splits "http://127.0.0.1:port/path?query" into the client base and the rest.
std::pair<std::string, std::string> splitUrl(const std::string& url) {
  size_t slash = url.find('/', url.find("://") + 3);
  return {url.substr(0, slash), slash == std::string::npos ? "/" : url.substr(slash)};
}

// Posts when a form is given, otherwise gets. httplib does not follow redirects by default, so a
// 302 comes back with its Location; consent() depends on that to hand the redirect target to the
// test.
Fetched fetch(const std::string& url, const httplib::Params* form = nullptr) {
  auto [base, rest] = splitUrl(url);
  httplib::Client client(base);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto res = form ? client.Post(rest, *form) : client.Get(rest);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Location")};
}

// What a person does in the browser: opens the authorization URL, presses a button of the consent
// page, and is redirected. Gives the redirect target (the loopback URL).
std::string consent(const std::string& authorizationUrl, const std::string& button) {
  Fetched page = fetch(authorizationUrl);
  // An EXPECT, because gtest's ASSERT macros return without a value and can't be used in a
  // function that returns a string.
  EXPECT_EQ(page.status, 200) << page.body;
  std::smatch action, request;
  // The matches point into page.body, so page has to outlive every use of action and request.
  if (!std::regex_search(page.body, action, std::regex("<form method=\"post\" action=\"([^\"]+)\"")) ||
      !std::regex_search(page.body, request, std::regex("name=\"request\" value=\"([^\"]+)\""))) {
    ADD_FAILURE() << "no consent form in " << page.body;
    return "";
  }
  EXPECT_NE(page.body.find(">Allow</button>"), std::string::npos);
  // The hidden request value goes back unchanged with the decision, as the page's own form would
  // send it.
  httplib::Params form{{"request", request[1]}, {"decision", button}};
  // The form's action is a path, so it is joined to the scheme, host and port of the authorization
  // URL.
  Fetched decided = fetch(splitUrl(authorizationUrl).first + action[1].str(), &form);
  EXPECT_EQ(decided.status, 302);
  return decided.location;
}

// The same URL with one query parameter replaced.
std::string withParam(const std::string& url, const std::string& key, const std::string& value) {
  const CutResult parts = cut(url, "?");
  // The query is decoded, changed and encoded again, so the value may hold characters that need
  // escaping. The other parameters keep their values.
  QueryValues q = parseQueryLenient(parts.after);
  q.set(key, value);
  return std::string(parts.before) + "?" + q.encode();
}

// Runs a Manager against one auth server shared by the suite, while the manager, store and clock
// are new for each test. Time is simulated: now reads clock and sleep advances it instead of
// waiting, so polling over many seconds takes no real time and the waits can be compared exactly.
class SignInFlows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<TestAuthServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // Puts the shared server back to its default entry, so settings of an earlier test don't carry
    // over.
    configure(json::object());
    // The authority has to equal the issuer that requirement() names, as the manager picks the
    // client id by it.
    manager.clients = {{.authority = server_->base(), .clientId = kClientId}};
    manager.store = store;
    manager.now = [this] { return clock; };
    // The order matters: the wait is recorded and the clock moved before onWait runs, so the hook
    // sees the current wait counted. The context is checked last, so a cancel from inside the hook
    // ends this very wait.
    manager.sleep = [this](const Context& waitCtx, Duration d) -> Error {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      clock += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      if (onWait) onWait();
      return waitCtx.err() ? waitCtx.cause() : Error();
    };
  }

  // The test server with these members in its one authorization server entry.
  void configure(const json& serverMembers) {
    // Defaults that the given members override by key. With {"deviceDecision", "allow"} the entry
    // still has device and revocation switched on.
    json s = {{"path", ""}, {"device", true}, {"revocation", true}};
    s.update(serverMembers);
    // json::array makes the one-entry list explicit; plain braces around a single json value can
    // be taken for a copy of that value.
    server_->configure({{"servers", json::array({s})}});
  }

  // Built by hand, so these tests run without any metadata discovery. Tests change the returned
  // copy to drop an endpoint or prefer a flow.
  Requirement requirement() const {
    const std::string base = server_->base();
    return Requirement{.endpoints = {.issuer = base,
                                     .authorization = base + "/authorize",
                                     .token = base + "/token",
                                     .deviceAuthorization = base + "/device",
                                     .revocation = base + "/revoke"},
                       .resource = base + "/agent",
                       .scopes = {"read"}};
  }

  // Reads the store itself, not the manager, so the tests see what was really persisted.
  std::vector<Grant> stored() { return store->list(ctx).take(); }

  TestAuthServer& auth() { return *server_; }

  static inline std::unique_ptr<TestAuthServer> server_;
  const Context ctx = Context::background();
  // Moves only when sleep or a test adds to it. That lets expiry times be compared for equality
  // instead of within a tolerance.
  Timestamp clock = std::chrono::system_clock::now();
  // Whole seconds of each wait, in order. It grows across several sign-ins in one test unless the
  // test clears it.
  std::vector<int64_t> waits;
  // Lets a test act as the user during a wait. waits.size() is then the number of the wait in
  // progress, counted from 1.
  std::function<void()> onWait;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Manager manager;
};

// The showUrl callback plays the whole browser side while signIn has not returned yet, so the
// loopback listener must already be answering when the callback starts.
TEST_F(SignInFlows, BrowserFlowThroughTheConsentPage) {
  std::string redirectUri;
  SignInOptions options;
  options.redirectPath = "/oauth/callback";
  options.showUrl = [&](const std::string& url) {
    auto q = parseQueryLenient(cut(url, "?").after);
    redirectUri = q.get("redirect_uri");
    // The port is the listener's choice and differs from run to run, so only its form is checked.
    EXPECT_TRUE(std::regex_match(redirectUri, std::regex("http://127\\.0\\.0\\.1:[0-9]+/oauth/callback")))
        << redirectUri;
    EXPECT_EQ(q.get("resource"), auth().url("/agent"));
    // Before the real redirect: a stray request with a wrong state, another path and another method.
    Fetched stray = fetch(redirectUri + "?state=WRONG&code=x");
    // A refused request must not end the flow: the real redirect further down still has to succeed
    // on the same listener.
    EXPECT_EQ(stray.status, 400);
    EXPECT_EQ(stray.body,
              "Authorization failed: authorization response has an unexpected state. You can close this tab.\n");
    // Carries the right state, so the 404 can only come from the path.
    EXPECT_EQ(fetch(splitUrl(redirectUri).first + "/other?state=" + q.get("state")).status, 404);
    httplib::Params empty;
    // A non-null form makes fetch post, even with no fields in it.
    EXPECT_EQ(fetch(redirectUri, &empty).status, 405);

    const std::string back = consent(url, "allow");
    // Only the query may be added to the redirect URI; the server must send the browser back to
    // the same address and path.
    EXPECT_TRUE(startsWith(back, redirectUri + "?")) << back;
    Fetched page = fetch(back);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "Authorized. You can close this tab.\n");
  };
  auto grant = manager.signIn(ctx, requirement(), options);
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_FALSE(grant->refreshToken.empty());
  EXPECT_EQ(grant->resource, auth().url("/agent"));
  EXPECT_EQ(grant->scopes, (std::vector<std::string>{"read"}));
  // Exact equality holds because the expiry is counted from the injected clock, which stands still
  // during this flow.
  EXPECT_EQ(grant->expiresAt, clock + std::chrono::seconds(3600));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored().front().accessToken, grant->accessToken);

  // Asks the server what it knows of the token. The audience shows that the resource parameter
  // took effect, not just that it was sent.
  const json seen = auth().introspect(grant->accessToken);
  EXPECT_EQ(seen["active"], true);
  EXPECT_EQ(seen["client_id"], kClientId);
  EXPECT_EQ(seen["aud"], auth().url("/agent"));
  // One exchange in all: the code "x" of the stray request never got as far as the token endpoint.
  EXPECT_EQ(auth().counts()["authorization_code"], 1);

  // The listener is gone once the sign-in returned.
  EXPECT_EQ(fetch(redirectUri + "?state=x").status, 0);
}

// Each case runs the full flow and spoils one thing. Whatever the failure, no grant may be stored,
// the page may not show the code, and the listener has to be closed afterwards.
TEST_F(SignInFlows, BrowserFlowFailures) {
  struct Case {
    const char* name;
    json server;          // members of the server entry
    std::string button;   // pressed on the consent page
    // Changes the redirect before the loopback server gets it; empty: sent as it is.
    std::function<std::string(const std::string&)> tamper;
    int status;           // of the loopback's answer
    std::string want;     // the sign-in's error
  };
  // The loopback's status doesn't depend on the code exchange: the forged code gets 200 and fails
  // later at the token endpoint. A wrong or missing iss gets 400 and leaves the sign-in waiting,
  // so the error seen there is that of the cancellation.
  const Case cases[] = {
      {"denied", json::object(), "deny", nullptr, 403, "access_denied: the user denied the request"},
      {"forged code", json::object(), "allow",
       [](const std::string& back) { return withParam(back, "code", "code_forged"); }, 200,
       "invalid_grant: unknown or expired code"},
      {"iss of another server", {{"iss", true}, {"redirectIss", "https://evil.example"}}, "allow", nullptr, 400,
       "waiting for authorization: context canceled"},
      {"iss announced but missing", {{"iss", true}}, "allow",
       [](const std::string& back) {
         // Takes out the iss that the server did send, which leaves a redirect with valid state
         // and code but without the announced parameter.
         QueryValues q = parseQueryLenient(cut(back, "?").after);
         q.del("iss");
         return std::string(cut(back, "?").before) + "?" + q.encode();
       },
       400, "waiting for authorization: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.server);
    Requirement r = requirement();
    // Tells the client that the server announces iss. Without this flag, a redirect that lacks iss
    // would not be refused.
    r.endpoints.authorizationResponseIss = c.server.value("iss", false);
    const auto [signInCtx, cancelSignIn] = withCancel(ctx);
    // An ordinary variable for the lambda below to capture; before C++20 a lambda can't capture a
    // structured binding.
    const CancelFunc cancel = cancelSignIn;
    std::string redirectUri;
    Fetched page;
    SignInOptions options;
    options.showUrl = [&](const std::string& url) {
      redirectUri = parseQueryLenient(cut(url, "?").after).get("redirect_uri");
      std::string back = consent(url, c.button);
      // An empty std::function converts to false, so cases with nullptr send the redirect
      // unchanged.
      page = fetch(c.tamper ? c.tamper(back) : back);
      if (page.status == 400) cancel();  // the flow keeps waiting after a refused redirect: the user gives up
    };
    auto grant = manager.signIn(signInCtx, r, options);
    // Ends the context for the cases that didn't cancel. The two iss cases have cancelled already,
    // so a second call has to do no harm.
    cancel();
    ASSERT_FALSE(grant.ok());
    EXPECT_EQ(grant.error().message(), c.want);
    EXPECT_EQ(page.status, c.status) << page.body;
    // The forged code also starts with "code_", so a page that echoed it would be caught as well.
    EXPECT_FALSE(contains(page.body, "code_")) << page.body;
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(fetch(redirectUri + "?state=x").status, 0) << "the listener is still open";
  }
}

// A bad redirect path must be refused before the user is shown anything; showUrl here only records
// that it was called.
TEST_F(SignInFlows, OptionsRefusedBeforeAnyListener) {
  struct Case {
    std::string path;
    std::string want;
  };
  // One case for each kind of refusal: no leading slash, a query, a space, braces and bytes
  // outside ASCII. The message quotes the path as it was given.
  const Case cases[] = {
      {"callback", "redirect path \"callback\" does not start with a slash"},
      {"/cb?x=1", "redirect path \"/cb?x=1\" is not a plain URL path"},
      {"/a b", "redirect path \"/a b\" is not a plain URL path"},
      {"/{x}", "redirect path \"/{x}\" is not a plain URL path"},
      {"/caf\xc3\xa9", "redirect path \"/caf\xc3\xa9\" is not a plain URL path"},
  };
  // Shared by all cases and checked once after the loop, so a call in any of them fails the test.
  bool shown = false;
  for (const auto& c : cases) {
    SignInOptions options;
    options.redirectPath = c.path;
    options.showUrl = [&](const std::string&) { shown = true; };
    auto grant = manager.signIn(ctx, requirement(), options);
    ASSERT_FALSE(grant.ok()) << c.path;
    EXPECT_EQ(grant.error().message(), c.want);
  }
  EXPECT_FALSE(shown);
  // The requirement has endpoints for both flows, so this error comes from the options alone: with
  // neither callback there is no way to reach the user.
  EXPECT_EQ(manager.signIn(ctx, requirement(), SignInOptions{}).error().message(),
            "SignInOptions sets neither ShowURL nor ShowCode");
}

TEST_F(SignInFlows, ChoiceOfFlow) {
  // The server approves the device request by itself, so no verification page has to be visited.
  configure({{"deviceDecision", "allow"}});
  Requirement preferring = requirement();
  preferring.preferDevice = true;
  std::vector<std::string> shown;
  SignInOptions both;
  // Only records the call. Nothing would follow the URL, so the browser flow, if wrongly chosen,
  // could not finish with a grant.
  both.showUrl = [&](const std::string&) { shown.push_back("url"); };
  both.showCode = [&](const DeviceCode&) { shown.push_back("code"); };
  ASSERT_TRUE(manager.signIn(ctx, preferring, both).ok());
  EXPECT_EQ(shown, (std::vector<std::string>{"code"}));

  // Without showCode the browser flow runs although the device flow is preferred; the user gives up.
  shown.clear();
  const auto [gaveUp, giveUp] = withCancel(ctx);
  SignInOptions urlOnly;
  // Cancelling inside showUrl stands in for the user giving up: signIn then finds its context
  // cancelled when it starts to wait for the redirect.
  urlOnly.showUrl = [&shown, cancel = giveUp](const std::string&) {
    shown.push_back("url");
    cancel();
  };
  EXPECT_EQ(manager.signIn(gaveUp, preferring, urlOnly).error().message(),
            "waiting for authorization: context canceled");
  EXPECT_EQ(shown, (std::vector<std::string>{"url"}));

  // A server without authorization endpoint leaves only the device flow.
  shown.clear();
  Requirement deviceOnly = requirement();
  // preferDevice is not set here, so the device flow is chosen only because there is no
  // authorization endpoint.
  deviceOnly.endpoints.authorization.clear();
  ASSERT_TRUE(manager.signIn(ctx, deviceOnly, both).ok());
  EXPECT_EQ(shown, (std::vector<std::string>{"code"}));
}

// Compares the exact waits between polls with those expected for each server behaviour. The waits
// come from the injected sleep, so no case takes real time.
TEST_F(SignInFlows, DeviceFlowPolling) {
  struct Case {
    const char* name;
    json server;
    std::vector<int64_t> waits;  // seconds waited before each poll
    std::string want;            // the error; empty for success
  };
  // Each slow_down adds 5 seconds for good: 5, 10, 15, then 15 again after a pending answer. Each
  // transient failure adds 5 as well, and the fourth in a row ends the flow. An interval of 0
  // becomes 5. With a lifetime of 12 seconds, two waits of 5 leave 2, so the third wait is cut to
  // 2.
  const Case cases[] = {
      {"slow_down twice", {{"deviceSlowDown", 2}, {"devicePending", 1}, {"deviceDecision", "allow"}},
       {5, 10, 15, 15}, ""},
      {"interval from the server", {{"deviceInterval", 2}, {"devicePending", 2}, {"deviceDecision", "allow"}},
       {2, 2, 2}, ""},
      {"no interval", {{"deviceInterval", 0}, {"deviceDecision", "allow"}}, {5}, ""},
      {"three transient failures", {{"tokenFailures", 3}, {"deviceDecision", "allow"}}, {5, 10, 15, 20}, ""},
      {"a fourth transient failure", {{"tokenFailures", 4}, {"deviceDecision", "allow"}}, {5, 10, 15, 20},
       "POST {base}/token: HTTP 503"},
      {"denied", {{"devicePending", 1}, {"deviceDecision", "deny"}}, {5, 5},
       "access_denied: the user denied the request"},
      {"expired", {{"deviceExpiresIn", 12}}, {5, 5, 2},
       "the device code expired before the request was approved: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.server);
    // All cases share one fixture, so the waits of the case before would otherwise be compared
    // too.
    waits.clear();
    std::vector<DeviceCode> shown;
    SignInOptions options;
    options.showCode = [&](const DeviceCode& code) { shown.push_back(code); };
    auto grant = manager.signIn(ctx, requirement(), options);
    EXPECT_EQ(waits, c.waits);
    // The code is shown once, not again on each poll. This has to be an ASSERT since the next
    // lines index the first element.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(std::regex_match(shown[0].userCode, std::regex("[A-Z]{4}-[A-Z]{4}"))) << shown[0].userCode;
    EXPECT_EQ(shown[0].verificationUri, auth().url("/device/verify"));
    EXPECT_EQ(shown[0].verificationUriComplete, auth().url("/device/verify?user_code=" + shown[0].userCode));
    if (c.want.empty()) {
      ASSERT_TRUE(grant.ok()) << grant.error().message();
      EXPECT_EQ(auth().introspect(grant->accessToken)["active"], true);
    } else {
      ASSERT_FALSE(grant.ok());
      // The server's port is known only at run time, so the table holds "{base}" in its place.
      EXPECT_EQ(grant.error().message(), replaceAll(c.want, "{base}", auth().base()));
    }
  }
}

TEST_F(SignInFlows, DeviceFlowApprovedOnTheVerificationPageOrAbandoned) {
  SignInOptions options;
  std::string userCode;
  options.showCode = [&](const DeviceCode& code) { userCode = code.userCode; };
  onWait = [&] {
    // Approves during the second wait. The first poll still finds the request pending and the
    // second gets the token, hence the two waits of 5.
    if (waits.size() != 2) return;
    EXPECT_EQ(fetch(auth().url("/device/verify?user_code=" + userCode)).status, 200);
    httplib::Params form{{"user_code", userCode}, {"decision", "allow"}};
    EXPECT_EQ(fetch(auth().url("/device/verify"), &form).status, 200);
  };
  auto grant = manager.signIn(ctx, requirement(), options);
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 5}));

  const auto [abandoned, abandon] = withCancel(ctx);
  onWait = [this, cancel = abandon] {
    // waits still holds the 2 entries of the first sign-in, so a size of 4 means the second wait
    // of this one.
    if (waits.size() == 4) cancel();
  };
  auto none = manager.signIn(abandoned, requirement(), options);
  ASSERT_FALSE(none.ok());
  // The error comes from the wait itself, as sleep returns the cause of the cancelled context. No
  // poll follows it.
  EXPECT_EQ(none.error().message(), "waiting for the device authorization: context canceled");
}

TEST_F(SignInFlows, DeviceAnswersThatAreRefused) {
  struct Case {
    json response;  // members replacing those of the device authorization answer
    std::string want;
  };
  // A null member counts as missing. The complete URI is nulled in the second case so that only
  // the plain one is judged. The escape byte in the third would start a control sequence if the
  // code were printed on a terminal.
  const Case cases[] = {
      {{{"user_code", nullptr}},
       "starting the device authorization: device authorization response is missing device_code, user_code or "
       "verification_uri"},
      {{{"verification_uri", "http://verify.example/device"}, {"verification_uri_complete", nullptr}},
       "starting the device authorization: device authorization response has an unusable verification URI: "
       "refusing non-https URL \"http://verify.example/device\""},
      {{{"user_code", "AB\x1b[31mCD"}},
       "starting the device authorization: device authorization response has a user_code with control characters"},
      {{{"interval", "soon"}}, "starting the device authorization: parsing response from {base}/device: invalid "
                               "number \"soon\""},
  };
  for (const auto& c : cases) {
    configure({{"deviceResponse", c.response}});
    bool shown = false;
    SignInOptions options;
    options.showCode = [&](const DeviceCode&) { shown = true; };
    auto grant = manager.signIn(ctx, requirement(), options);
    ASSERT_FALSE(grant.ok()) << c.response.dump();
    EXPECT_EQ(grant.error().message(), replaceAll(c.want, "{base}", auth().base()));
    // The answer is checked as a whole before showCode, so nothing from a refused answer reaches
    // the user.
    EXPECT_FALSE(shown);
  }
}

TEST_F(SignInFlows, RefreshBeforeExpiryRotatesAndRevokeEndsTheGrant) {
  // With 90 seconds the token starts outside the 60-second refresh window, and moving the clock by
  // 40 puts it inside.
  configure({{"deviceDecision", "allow"}, {"tokenLifetime", 90}});
  SignInOptions options;
  // Does nothing, but has to be set: without it the options would offer no way to run the device
  // flow.
  options.showCode = [](const DeviceCode&) {};
  auto grant = manager.signIn(ctx, requirement(), options);
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  // A path below the grant's resource "/agent". The grant has to be found for it, although the
  // URLs differ.
  const std::string agent = auth().url("/agent/tasks");

  auto same = manager.token(ctx, agent);  // 90 seconds left: used as it is
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(*same, grant->accessToken);
  EXPECT_EQ(auth().counts()["refresh_token"], 0);

  clock += std::chrono::seconds(40);  // 50 seconds left: refreshed first
  auto fresh = manager.token(ctx, agent);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_NE(*fresh, grant->accessToken);
  EXPECT_EQ(auth().counts()["refresh_token"], 1);
  // A copy is needed, since the revocation below empties the store and the last check still uses
  // this refresh token.
  const Grant rotated = stored().front();
  EXPECT_NE(rotated.refreshToken, grant->refreshToken);
  EXPECT_EQ(auth().introspect(*fresh)["active"], true);
  // The old refresh token was retired by the rotation.
  auto old = refreshGrantRequest(ctx, manager.httpClient, *grant, clock);
  EXPECT_TRUE(isResponseError(old.error(), "invalid_grant"));

  // An Error converts to true when it holds an error, so EXPECT_FALSE means success. The grant
  // passed in is the outdated one, yet the token from the refresh must be dead afterwards.
  EXPECT_FALSE(manager.revoke(ctx, *grant));  // the stored, newer tokens are the ones revoked
  EXPECT_EQ(auth().introspect(*fresh)["active"], false);
  EXPECT_TRUE(stored().empty());
  // Revocation has to end the refresh token too, not only the access token; otherwise a new access
  // token could still be obtained.
  auto gone = refreshGrantRequest(ctx, manager.httpClient, rotated, clock);
  EXPECT_TRUE(isResponseError(gone.error(), "invalid_grant"));
}

}  // namespace
}  // namespace kivo::protocol::oauth
