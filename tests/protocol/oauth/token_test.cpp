// Form posts and token answers against an in-test server on 127.0.0.1: redirects not followed, OAuth
// error bodies, status errors, size limit, number forms, token types, refresh and revocation.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/strings.hpp"
#include "protocol/http/test_server.hpp"
#include "protocol/oauth/signin.hpp"
#include "protocol/oauth/token.hpp"

namespace kivo::protocol::oauth {
namespace {

using nlohmann::json;

// A token endpoint whose answer per path is set by the test; it keeps the last form it was sent.
class TokenEndpoint {
 public:
  // An aggregate, so the tables can write just {status, body} and leave the content type as JSON.
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  TokenEndpoint() {
    // One handler takes posts to every path and looks the answer up at request time, so a test can
    // change answers while the server runs. It runs on a server thread, hence the lock.
    server_.svr.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Kept before the lookup, so the form is recorded even when the path has no answer.
      lastForm_ = req.body;
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      // Gives the client somewhere to go. "/elsewhere" has no answer, so a client that followed
      // the redirect would report 404 instead of 302.
      if (res.status == 302) res.set_header("Location", "/elsewhere");
      res.set_content(it->second.body, it->second.contentType);
    });
    // Started last, once the handler is registered.
    server_.start();
  }

  // Sets or replaces the answer of a path and returns its full URL, whose port is known only once
  // the server has started.
  std::string answer(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
    return server_.url(path);
  }
  // Parsed from the raw body of the latest post. Before any post it is empty, which the tests use
  // to show that no request was made.
  QueryValues lastForm() {
    std::lock_guard lock(mu_);
    return parseQueryLenient(lastForm_);
  }

 private:
  testing::TestServer server_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::string lastForm_;
};

// Servers send lifetimes as numbers, strings or not at all, and all those forms go through
// readSeconds.
TEST(ReadSeconds, NumberForms) {
  struct Case {
    const char* json;
    int64_t want;
    bool ok;
  };
  // Null and the empty string count as 0, fractions are cut off (12.7 gives 12), and values above
  // kMaxSecondsValue are held at that limit instead of overflowing. Text with a unit, booleans and
  // arrays are errors.
  const Case cases[] = {
      {"3600", 3600, true},   {"\"3600\"", 3600, true},   {"\"\"", 0, true},   {"null", 0, true},
      {"1e12", kMaxSecondsValue, true}, {"\"99999999999\"", kMaxSecondsValue, true}, {"12.7", 12, true},
      {"\"soon\"", 0, false}, {"true", 0, false}, {"[1]", 0, false}, {"\"12s\"", 0, false},
  };
  for (const auto& c : cases) {
    auto got = readSeconds(json::parse(c.json));
    ASSERT_EQ(got.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    } else {
      // dump() writes the value back as JSON, so a string appears in the message with its quotes.
      EXPECT_EQ(got.error().message(), std::string("invalid number ") + json::parse(c.json).dump());
    }
  }
}

// Each case has a path of its own, so the error text can be tied to exactly one endpoint URL.
TEST(RequestToken, AnswersAndFailures) {
  TokenEndpoint server;
  const http::Client client;
  const Context ctx = Context::background();
  struct Case {
    std::string path;
    TokenEndpoint::Answer answer;
    std::string want;  // the error message, "{url}" standing for the endpoint; empty for success
  };
  // A body with an OAuth error wins over the status, even a 200; a 400 without one is reported by
  // its status. A body of white space counts as empty. The huge one is white space too, one byte
  // over the limit, so its message shows that the size is checked first.
  const Case cases[] = {
      {"/string", {200, R"({"access_token":"t","token_type":"Bearer","expires_in":"3600"})"}, ""},
      {"/mac", {200, R"({"access_token":"t","token_type":"mac"})"},
       "token endpoint {url} returned unsupported token type \"mac\""},
      {"/none", {200, R"({"token_type":"bearer"})"}, "token endpoint {url} returned no access_token"},
      {"/number", {200, R"({"access_token":"t","expires_in":"soon"})"},
       "parsing response from {url}: invalid number \"soon\""},
      {"/oauth-400", {400, R"({"error":"invalid_grant","error_description":"expired"})"}, "invalid_grant: expired"},
      {"/html-400", {400, "<html>no</html>", "text/html"}, "POST {url}: HTTP 400"},
      {"/error-200", {200, R"({"error":"access_denied"})"}, "access_denied"},
      {"/moved", {302, ""}, "POST {url}: HTTP 302 redirect not followed"},
      {"/empty", {200, " \n "}, "POST {url}: empty response"},
      {"/huge", {200, std::string(kMaxMetadataBytes + 1, ' ')}, "response from {url} is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    const std::string url = server.answer(c.path, c.answer);
    auto got = requestToken(ctx, client, url, QueryValues());
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
      // The table has a single success case, whose expires_in is the string "3600", so the
      // expected number can stand here.
      EXPECT_EQ(got->expiresIn, 3600);
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().message(), replaceAll(c.want, "{url}", url));
  }
  // Callers tell OAuth errors apart by code and not by message text, so the code has to survive in
  // the error itself.
  EXPECT_TRUE(isResponseError(requestToken(ctx, client, server.answer("/oauth", {400, R"({"error":"invalid_grant"})"}),
                                           QueryValues())
                                  .error(),
                              "invalid_grant"));
  EXPECT_EQ(requestToken(ctx, client, "http://as.example/token", QueryValues()).error().message(),
            "refusing non-https URL \"http://as.example/token\"");
}

TEST(RequestToken, UnreadableAnswersNeverShowTheirText) {
  TokenEndpoint server;
  // The body breaks off being JSON right after the token. Messages of nlohmann's parser quote the
  // input near the fault, so passing them on as they are could put the token into a log.
  const std::string url = server.answer("/broken", {200, R"({"access_token":"secret-token-value" oops})"});
  auto got = requestToken(Context::background(), http::Client(), url, QueryValues());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(startsWith(got.error().message(), "parsing response from " + url + ": ")) << got.error().message();
  EXPECT_FALSE(contains(got.error().message(), "secret-token")) << got.error().message();
}

// Only the token URL leads to a real server; the issuer and the resource are names that are
// compared or sent but not contacted. The resource ends in a slash on purpose, so tests can see it
// normalized.
Grant refreshableGrant(const std::string& tokenUrl) {
  Grant g;
  g.issuer = "https://as.example";
  g.clientId = "kivo";
  g.resource = "https://agent.example/a2a/";
  g.accessToken = "old-access";
  g.refreshToken = "old-refresh";
  g.refreshable = true;
  g.grantedScopes = {"a"};
  g.endpoints.token = tokenUrl;
  return g;
}

// Covers a refresh answer that leaves members out, then one that replaces them, and last a grant
// that can't be refreshed.
TEST(RefreshGrantRequest, KeepsWhatTheAnswerLeavesOut) {
  TokenEndpoint server;
  const Context ctx = Context::background();
  const Timestamp now = std::chrono::system_clock::now();
  // Has neither refresh_token nor scope, so both must be taken over from the old grant.
  const std::string url = server.answer("/token", {200, R"({"access_token":"new-access","expires_in":0})"});
  auto refreshed = refreshGrantRequest(ctx, http::Client(), refreshableGrant(url), now);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message();
  EXPECT_EQ(refreshed->accessToken, "new-access");
  EXPECT_EQ(refreshed->refreshToken, "old-refresh");
  EXPECT_EQ(refreshed->grantedScopes, (std::vector<std::string>{"a"}));
  // An expires_in of 0 means that no expiry is known. Read as "expires now", it would force a
  // refresh on each use.
  EXPECT_FALSE(refreshed->expiresAt);
  const QueryValues form = server.lastForm();
  EXPECT_EQ(form.get("grant_type"), "refresh_token");
  EXPECT_EQ(form.get("refresh_token"), "old-refresh");
  EXPECT_EQ(form.get("resource"), "https://agent.example/a2a");
  EXPECT_EQ(form.get("client_id"), "kivo");

  server.answer("/token", {200, R"({"access_token":"n","refresh_token":"r2","scope":"b a b","expires_in":60})"});
  Grant omitting = refreshableGrant(url);
  // For servers that don't accept the resource parameter; the check below shows that it is then
  // left out altogether, not sent empty.
  omitting.omitResource = true;
  auto rotated = refreshGrantRequest(ctx, http::Client(), omitting, now);
  ASSERT_TRUE(rotated.ok()) << rotated.error().message();
  EXPECT_EQ(rotated->refreshToken, "r2");
  // "b a b" is sorted and freed of duplicates, so scope lists can be compared as plain vectors.
  EXPECT_EQ(rotated->grantedScopes, (std::vector<std::string>{"a", "b"}));
  // Counted from the time passed in, not from the system clock, which makes the equality exact.
  EXPECT_EQ(rotated->expiresAt, now + std::chrono::seconds(60));
  EXPECT_FALSE(server.lastForm().has("resource"));

  Grant spent = refreshableGrant(url);
  spent.refreshToken.clear();
  EXPECT_EQ(refreshGrantRequest(ctx, http::Client(), spent, now).error().message(), "the grant has no refresh token");
}

// Walks down what a grant can offer: first the refresh token, then the access token when there is
// no other, and an error when there is neither.
TEST(RevokeGrantRequest, SendsTheRefreshTokenFirst) {
  TokenEndpoint server;
  const Context ctx = Context::background();
  Grant g = refreshableGrant("https://as.example/token");
  Error none = revokeGrantRequest(ctx, http::Client(), g);
  // refreshableGrant sets no revocation endpoint. The caller can recognize this case by the
  // error's identity, and the message adds the issuer.
  EXPECT_TRUE(is(none, errNoRevocationEndpoint()));
  EXPECT_EQ(none.message(), "the authorization server has no revocation endpoint: https://as.example");

  // An empty body is fine here, unlike at the token endpoint, where it is an error.
  g.endpoints.revocation = server.answer("/revoke", {200, ""});
  EXPECT_FALSE(revokeGrantRequest(ctx, http::Client(), g));
  EXPECT_EQ(server.lastForm().get("token"), "old-refresh");
  EXPECT_EQ(server.lastForm().get("token_type_hint"), "refresh_token");

  g.refreshToken.clear();
  EXPECT_FALSE(revokeGrantRequest(ctx, http::Client(), g));
  EXPECT_EQ(server.lastForm().get("token_type_hint"), "access_token");

  g.accessToken.clear();
  EXPECT_EQ(revokeGrantRequest(ctx, http::Client(), g).message(), "the grant has no token to revoke");
}

// A Manager over a memory store holding one refreshable grant for https://agent.example/a2a, whose
// token endpoint is the test's; its clock is the test's.
class ManagerRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    manager.store = store;
    manager.now = [this] { return clock; };
    // The default answer is a successful refresh. Tests that need a failure replace it under the
    // same path, so tokenUrl stays valid.
    tokenUrl = server.answer("/token", {200, R"({"access_token":"fresh","expires_in":3600})"});
  }

  // The expiry is relative to the test's clock. An empty refresh token makes a grant that can't be
  // refreshed, with refreshable set to match.
  Grant storeGrant(std::chrono::seconds expiresIn, std::string refreshToken = "old-refresh") {
    Grant g = refreshableGrant(tokenUrl);
    g.refreshToken = std::move(refreshToken);
    g.refreshable = !g.refreshToken.empty();
    g.expiresAt = clock + expiresIn;
    EXPECT_FALSE(store->put(ctx, g));
    return g;
  }
  // Looks the grant up by id, so it also shows that a refreshed grant replaced the old one. Any
  // failed lookup gives "<gone>", which lets tests compare plain strings.
  std::string storedAccessToken(const Grant& g) {
    auto again = store->get(ctx, g.id());
    return again.ok() ? again->accessToken : "<gone>";
  }

  TokenEndpoint server;
  std::string tokenUrl;
  const Context ctx = Context::background();
  Timestamp clock = std::chrono::system_clock::now();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Manager manager;
};

TEST_F(ManagerRefresh, RefreshesOnlyWithinSixtySecondsOfExpiry) {
  Grant g = storeGrant(std::chrono::seconds(120));
  auto token = manager.token(ctx, "https://agent.example/a2a/tasks");
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(*token, "old-access");
  // No form has reached the endpoint, so the token was used without a refresh.
  EXPECT_TRUE(server.lastForm().empty());

  clock += std::chrono::seconds(90);  // 30 seconds left
  token = manager.token(ctx, "https://agent.example/a2a/tasks");
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(*token, "fresh");
  // The refreshed token has to be written back under the same id; otherwise each later call would
  // refresh again.
  EXPECT_EQ(storedAccessToken(g), "fresh");
}

TEST_F(ManagerRefresh, FailedRefreshKeepsAValidTokenOnly) {
  // 50 seconds left is inside the 60-second window, so a refresh is tried although the token still
  // works.
  Grant g = storeGrant(std::chrono::seconds(50));
  server.answer("/token", {503, "<html>down</html>", "text/html"});
  auto stillValid = manager.grantForUrl(ctx, "https://agent.example/a2a");
  // The failed attempt is no error as long as the old token is valid; the call goes on with it.
  ASSERT_TRUE(stillValid.ok()) << stillValid.error().message();
  ASSERT_TRUE(*stillValid);
  EXPECT_EQ((*stillValid)->accessToken, "old-access");

  // One second past expiry. Now there is no usable token left, and the same 503 becomes the
  // caller's error.
  clock += std::chrono::seconds(51);
  auto expired = manager.grantForUrl(ctx, "https://agent.example/a2a");
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(as<FailureError>(expired.error()));
  EXPECT_EQ(expired.error().message(), "refreshing the access token for https://agent.example/a2a/: POST " + tokenUrl +
                                           ": HTTP 503");
}

TEST_F(ManagerRefresh, RejectionsRemoveTheGrant) {
  Grant g = storeGrant(std::chrono::seconds(10));
  // Unlike a 503, invalid_grant is final: the server will not take this refresh token again, so
  // the grant is removed instead of kept for another try.
  server.answer("/token", {400, R"({"error":"invalid_grant"})"});
  auto rejected = manager.grantForUrl(ctx, "https://agent.example/a2a");
  ASSERT_TRUE(rejected.ok()) << rejected.error().message();
  // Success with nothing in it means that there is no grant, which callers must tell apart from a
  // failed lookup.
  EXPECT_FALSE(*rejected);
  EXPECT_EQ(storedAccessToken(g), "<gone>");
  auto token = manager.token(ctx, "https://agent.example/a2a");
  ASSERT_FALSE(token.ok());
  // token() has to give a string, so for the same missing grant it returns an error where
  // grantForUrl returned an empty result.
  EXPECT_TRUE(is(token.error(), errGrantNotFound()));
  EXPECT_EQ(token.error().message(), "grant not found for https://agent.example/a2a");

  // A rejected access token that can't be refreshed goes too; another one is kept.
  Grant plain = storeGrant(std::chrono::hours(1), "");
  // The rejected token is not the stored one, so the stored grant has been renewed since and is
  // returned as it is.
  auto other = manager.refresh(ctx, true, "some-other-token", plain.key());
  ASSERT_TRUE(other.ok() && *other);
  EXPECT_EQ((*other)->accessToken, "old-access");
  // Here the rejected token is the stored one and there is no refresh token to replace it, so the
  // grant is of no more use.
  auto dropped = manager.refresh(ctx, true, "old-access", plain.key());
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(*dropped);
  EXPECT_EQ(storedAccessToken(plain), "<gone>");
}

TEST_F(ManagerRefresh, GrantForARequirementAndUnsafeDestinations) {
  manager.clients = {{.authority = "https://as.example", .clientId = "kivo"}};
  Grant g = storeGrant(std::chrono::hours(1));
  // Written without the slash that the stored resource ends in; both forms have to lead to the
  // same grant.
  Requirement r{.endpoints = g.endpoints, .resource = "https://agent.example/a2a"};
  // The grant's endpoints hold only a token URL, so the issuer is filled in here for the lookup.
  r.endpoints.issuer = "https://as.example";
  auto found = manager.grantFor(ctx, r);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id(), g.id());

  r.scopes = {"admin"};  // more than the grant has
  auto narrower = manager.grantFor(ctx, r);
  ASSERT_TRUE(narrower.ok());
  // A grant with too few scopes is treated like no grant at all, not as an error, so that the
  // caller can ask for a new sign-in.
  EXPECT_FALSE(*narrower);

  auto plain = manager.token(ctx, "http://agent.example/a2a");
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(as<FailureError>(plain.error()));
  // The host differs from loopback and the scheme is plain HTTP, so the call is refused with a
  // failure of its own and not with "grant not found".
  EXPECT_EQ(plain.error().message(), "refusing to send an OAuth token to http://agent.example/a2a over plain HTTP");
}

TEST(AuthorizationCode, RedirectChecks) {
  const Endpoints plain{.issuer = "https://as.example", .token = "https://as.example/token"};
  // The same server, except that it promises an iss parameter. Only then is a redirect without one
  // refused.
  Endpoints announcing = plain;
  announcing.authorizationResponseIss = true;
  struct Case {
    std::string query;
    const Endpoints* endpoints;
    std::string want;  // the code, or the error message
    bool ok;
  };
  // An iss that is present is compared even when the server didn't announce it. Given twice, the
  // values are joined as "a, b" and so can't match. A missing state is handled like a wrong one.
  const Case cases[] = {
      {"state=s1&code=c1", &plain, "c1", true},
      {"state=s1&code=c1&iss=https%3A%2F%2Fas.example", &announcing, "c1", true},
      {"state=s2&code=c1", &plain, "authorization response has an unexpected state", false},
      {"code=c1", &plain, "authorization response has an unexpected state", false},
      {"state=s1&code=c1&iss=https%3A%2F%2Fevil.example", &plain,
       "authorization response is from issuer \"https://evil.example\", want \"https://as.example\"", false},
      {"state=s1&code=c1&iss=a&iss=b", &plain,
       "authorization response is from issuer \"a, b\", want \"https://as.example\"", false},
      {"state=s1&code=c1", &announcing, "authorization response from https://as.example has no iss parameter", false},
      {"state=s1&error=access_denied&error_description=no", &plain, "access_denied: no", false},
      {"state=s1", &plain, "authorization response has no code", false},
  };
  for (const auto& c : cases) {
    auto got = authorizationCode(parseQueryLenient(c.query), "s1", *c.endpoints);
    ASSERT_EQ(got.ok(), c.ok) << c.query;
    // One column serves both outcomes: the code on success, the message on failure.
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.query;
  }
  // Both states are empty and would compare equal, so an empty expected state has to be refused
  // before the comparison.
  EXPECT_EQ(authorizationCode(parseQueryLenient("state=&code=c"), "", plain).error().message(),
            "authorization request has no state");
}

TEST_F(ManagerRefresh, SignInByRedirectThenRevoke) {
  manager.clients = {{.authority = "https://as.example", .clientId = "kivo"}};
  // The authorization endpoint has a query already, which must be kept when the parameters are
  // added. The scopes are given out of order to show that they are sent sorted.
  Requirement r{.endpoints = {.issuer = "https://as.example",
                              .authorization = "https://as.example/authorize?prompt=consent",
                              .token = tokenUrl},
                .resource = "https://agent.example/a2a",
                .scopes = {"b", "a"}};
  // Nothing listens on this redirect address; the test hands the redirect parameters to
  // completeSignIn itself.
  auto pending = manager.beginSignIn(ctx, r, "http://127.0.0.1:9/callback", {});
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  // 26 characters of the base32 alphabet carry 5 bits each, 130 in all, enough for 16 bytes
  // without padding.
  EXPECT_EQ(pending->state.size(), 26u);
  EXPECT_EQ(pending->state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  auto url = parseUrl(pending->url);
  ASSERT_TRUE(url.ok());
  const QueryValues q = parseQueryLenient(url->rawQuery);
  EXPECT_EQ(q.get("prompt"), "consent");
  EXPECT_EQ(q.get("response_type"), "code");
  EXPECT_EQ(q.get("client_id"), "kivo");
  EXPECT_EQ(q.get("redirect_uri"), "http://127.0.0.1:9/callback");
  EXPECT_EQ(q.get("state"), pending->state);
  EXPECT_EQ(q.get("code_challenge_method"), "S256");
  EXPECT_EQ(q.get("scope"), "a b");
  EXPECT_EQ(q.get("resource"), "https://agent.example/a2a");

  QueryValues stray;
  stray.set("state", "WRONG");
  stray.set("code", "c");
  // The wrong state fails the call but leaves the pending sign-in usable: the real redirect below
  // completes with the same object.
  EXPECT_FALSE(manager.completeSignIn(ctx, *pending, stray).ok());

  QueryValues redirect;
  redirect.set("state", pending->state);
  redirect.set("code", "the-code");
  auto grant = manager.completeSignIn(ctx, *pending, redirect);
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_EQ(grant->accessToken, "fresh");
  // The client id came from manager.clients, and the grant keeps note of that origin.
  EXPECT_EQ(grant->clientSource, kClientSourceConfig);
  const QueryValues form = server.lastForm();
  EXPECT_EQ(form.get("grant_type"), "authorization_code");
  EXPECT_EQ(form.get("code"), "the-code");
  // The URL carried only the challenge; the verifier shows up first in this form. Deriving the
  // challenge from it again proves that the two belong together.
  EXPECT_EQ(pkceChallenge(form.get("code_verifier")), q.get("code_challenge"));
  // PKCE allows verifiers of 43 to 128 characters, so 52 is within the range.
  EXPECT_EQ(form.get("code_verifier").size(), 52u);
  EXPECT_EQ(storedAccessToken(*grant), "fresh");

  // The server can't revoke (no endpoint); the grant is gone all the same.
  Error revoked = manager.revoke(ctx, *grant);
  EXPECT_TRUE(is(revoked, errNoRevocationEndpoint()));
  // A caller may thus see an error from revoke and still find the grant removed locally.
  EXPECT_EQ(storedAccessToken(*grant), "<gone>");
  // A default-constructed PendingSignIn has no state or verifier to check against, so it is
  // refused up front.
  EXPECT_EQ(manager.completeSignIn(ctx, PendingSignIn{}, redirect).error().message(),
            "CompleteSignIn needs a PendingSignIn from BeginSignIn");
}

}  // namespace
}  // namespace kivo::protocol::oauth
