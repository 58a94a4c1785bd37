// The call plugin against kivo-testauth (metadata, and token answers served as documents) with a
// scripted agent behind it: explicit credentials untouched, sign-in required before any call, optional
// OAuth, refresh and one retry on invalid_token, more scopes on insufficient_scope, discovery from a
// challenge, no retry after the first event, and the plain-HTTP rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "protocol/model/errors.hpp"
#include "protocol/oauth/auth_server.hpp"
#include "protocol/oauth/grant.hpp"
#include "protocol/oauth/plugin.hpp"

namespace kivo::protocol::oauth {
namespace {

using client::Payload;
using client::Request;
using nlohmann::json;
using testing::TestAuthServer;

// One answer of the scripted agent: results in order, the last may be an error.
using Answer = std::vector<Result<Payload>>;

Error unauthenticated(const std::string& challenge) {
  model::ProtocolError pe(model::kUnauthenticated, "unauthorized");
  if (!challenge.empty()) pe.withServiceParams(model::ServiceParams{{"WWW-Authenticate", {challenge}}});
  return pe.toError();
}

Error permissionDenied(const std::string& challenge) {
  model::ProtocolError pe(model::kUnauthorized, "forbidden");
  pe.withServiceParams(model::ServiceParams{{"www-authenticate", {challenge}}});
  return pe.toError();
}

Payload task(const std::string& id) {
  model::Task t;
  t.id = id;
  return t;
}

class CallPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<TestAuthServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    manager->store = store;
    manager->locker = store;
    auth().configure({{"servers", {{{"path", "/tenant"}}}},
                      {"resources", {{{"path", "/agent"}, {"authorizationServers", {"{base}/tenant"}}}}},
                      {"documents",
                       {{{"path", "/tenant/token2"},
                         {"body", {{"access_token", "fresh"}, {"token_type", "Bearer"}, {"expires_in", 3600}}}}}}});
    manager->clients = {{.authority = url("/tenant"), .clientId = "kivo"}};
  }

  TestAuthServer& auth() { return *server_; }
  std::string url(const std::string& path) { return server_->url(path); }

  // A card that names an authorization-code flow of /tenant, required alone or beside an API key.
  model::AgentCard card(bool alsoApiKey) {
    model::AuthorizationCodeOAuthFlow flow;
    flow.authorizationUrl = url("/tenant/authorize");
    flow.tokenUrl = url("/tenant/token");
    model::OAuth2SecurityScheme oauthScheme;
    oauthScheme.flows = flow;
    model::AgentCard c;
    c.name = "Test agent";
    c.securitySchemes["oauth"] = oauthScheme;
    c.securityRequirements.push_back({{"oauth", model::SecuritySchemeScopes(std::vector<std::string>{"read"})}});
    if (alsoApiKey) {
      model::APIKeySecurityScheme key;
      key.location = "header";
      key.name = "X-Key";
      c.securitySchemes["key"] = key;
      c.securityRequirements.push_back({{"key", model::SecuritySchemeScopes(std::vector<std::string>{})}});
    }
    return c;
  }

  // A stored grant for the agent with a refresh token, refreshed at /tenant/token2.
  Grant storeGrant(std::vector<std::string> scopes = {"read"}) {
    Grant g;
    g.issuer = url("/tenant");
    g.clientId = "kivo";
    g.resource = normalizeResource(url("/agent"));
    g.scopes = std::move(scopes);
    g.accessToken = "stale";
    g.refreshToken = "refresh-1";
    g.refreshable = true;
    g.tokenType = "Bearer";
    g.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    g.endpoints = {.issuer = url("/tenant"), .authorization = url("/tenant/authorize"),
                   .token = url("/tenant/token2")};
    EXPECT_FALSE(store->put(ctx, g));
    return g;
  }

  // Runs one call through the plugin; the scripted agent gives the queued answers in turn.
  std::vector<Result<Payload>> call(Request req) {
    client::CallHandler agent = [this](Context, Request r) {
      sentAuthorization.push_back(joinStrings(r.serviceParams.get("authorization"), ","));
      Answer answer = answers.empty() ? Answer{task("t")} : answers.front();
      if (!answers.empty()) answers.pop_front();
      return Stream<Payload>::fromItems(std::move(answer));
    };
    auto handler = newCallPlugin(manager)->wrapCall(agent);
    std::vector<Result<Payload>> out;
    Stream<Payload> results = handler(ctx, std::move(req));
    while (auto item = results.next()) out.push_back(std::move(*item));
    return out;
  }

  Request request(const model::AgentCard* withCard, const std::string& baseUrl = "") {
    Request r;
    r.method = std::string(client::kGetTask);
    r.baseUrl = baseUrl.empty() ? url("/agent") : baseUrl;
    r.protocolBinding = "JSONRPC";
    if (withCard) r.card = std::make_shared<const model::AgentCard>(*withCard);
    model::GetTaskRequest getTask;
    getTask.id = "t";
    r.payload = getTask;
    return r;
  }

  const Context ctx = Context::background();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<Manager> manager = std::make_shared<Manager>();
  std::deque<Answer> answers;
  std::vector<std::string> sentAuthorization;

  static std::unique_ptr<TestAuthServer> server_;
};
std::unique_ptr<TestAuthServer> CallPluginTest::server_;

int countPath(const std::vector<std::string>& paths, const std::string& want) {
  return static_cast<int>(std::count(paths.begin(), paths.end(), want));
}

TEST_F(CallPluginTest, ExplicitAuthorizationIsNeverTouched) {
  auto oauthOnly = card(false);
  Request req = request(&oauthOnly);
  req.serviceParams.append("Authorization", "Bearer mine");
  answers.push_back({unauthenticated("Bearer error=\"invalid_token\"")});
  auto out = call(req);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(is(out[0].error(), model::kUnauthenticated));
  EXPECT_FALSE(as<SignInRequiredError>(out[0].error()));
  EXPECT_EQ(sentAuthorization, (std::vector<std::string>{"Bearer mine"}));
  EXPECT_TRUE(auth().requestedPaths().empty());
}

TEST_F(CallPluginTest, WithoutGrantRequiredOAuthStopsBeforeTheCallOptionalOAuthGoesWithoutToken) {
  auto oauthOnly = card(false);
  auto out = call(request(&oauthOnly));
  ASSERT_EQ(out.size(), 1u);
  const auto* signIn = as<SignInRequiredError>(out[0].error());
  ASSERT_TRUE(signIn) << out[0].error().message();
  ASSERT_TRUE(signIn->requirement);
  EXPECT_EQ(signIn->requirement->endpoints.issuer, url("/tenant"));
  EXPECT_TRUE(sentAuthorization.empty());

  auto withKey = card(true);
  out = call(request(&withKey));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].ok());
  EXPECT_EQ(sentAuthorization, (std::vector<std::string>{""}));
}

TEST_F(CallPluginTest, InvalidTokenRefreshesOnceAndRetriesOnce) {
  auto oauthOnly = card(false);
  storeGrant();
  answers.push_back({unauthenticated("Bearer error=\"invalid_token\"")});
  auto out = call(request(&oauthOnly));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].ok()) << out[0].error().message();
  EXPECT_EQ(sentAuthorization, (std::vector<std::string>{"Bearer stale", "Bearer fresh"}));
  EXPECT_EQ(countPath(auth().requestedPaths(), "/tenant/token2"), 1);

  // Rejected again after the retry: no second refresh, no third call.
  auth().clearRequests();
  sentAuthorization.clear();
  answers.push_back({unauthenticated("Bearer error=\"invalid_token\"")});
  answers.push_back({unauthenticated("Bearer error=\"invalid_token\"")});
  out = call(request(&oauthOnly));
  ASSERT_EQ(out.size(), 1u);
  const auto* signIn = as<SignInRequiredError>(out[0].error());
  ASSERT_TRUE(signIn) << out[0].error().message();
  EXPECT_EQ(signIn->reason, "the agent rejected the stored grant");
  EXPECT_TRUE(is(out[0].error(), model::kUnauthenticated));
  EXPECT_EQ(sentAuthorization.size(), 2u);
  EXPECT_EQ(countPath(auth().requestedPaths(), "/tenant/token2"), 1);
}

TEST_F(CallPluginTest, AnswersToAFirstErrorThatDoNotRetry) {
  struct Case {
    const char* name;
    Error agentError;
    bool wantSignIn;
    std::vector<std::string> wantScopes;  // of the sign-in asked for
  };
  const Case cases[] = {
      {"insufficient scope on 403 asks for both scopes",
       permissionDenied("Bearer error=\"insufficient_scope\", scope=\"write\""), true, {"read", "write"}},
      {"another named error is the agent's", unauthenticated("Bearer error=\"invalid_request\""), false, {}},
      {"401 without Bearer challenge is the agent's", unauthenticated("Basic realm=\"x\""), false, {}},
      {"an error not about authentication is the agent's", model::newProtocolError(model::kTaskNotFound), false, {}},
  };
  auto oauthOnly = card(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeGrant();
    auth().clearRequests();
    sentAuthorization.clear();
    answers = {Answer{c.agentError}};
    auto out = call(request(&oauthOnly));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_FALSE(out[0].ok());
    EXPECT_EQ(sentAuthorization.size(), 1u);
    const auto* signIn = as<SignInRequiredError>(out[0].error());
    EXPECT_EQ(signIn != nullptr, c.wantSignIn) << out[0].error().message();
    if (signIn) {
      EXPECT_EQ(signIn->requirement->scopes, c.wantScopes);
      EXPECT_EQ(signIn->reason, "the agent asked for more scopes than the stored grant has");
    } else {
      EXPECT_EQ(out[0].error(), c.agentError);
    }
    EXPECT_EQ(countPath(auth().requestedPaths(), "/tenant/token2"), 0);
  }
}

TEST_F(CallPluginTest, ChallengeWithoutCardLeadsToDiscoveryAndOneRetry) {
  const std::string challenge =
      "Bearer resource_metadata=\"" + url("/.well-known/oauth-protected-resource/agent") + "\"";
  // No stored grant: the discovered requirement is what the sign-in needs.
  answers.push_back({unauthenticated(challenge)});
  auto out = call(request(nullptr));
  ASSERT_EQ(out.size(), 1u);
  const auto* signIn = as<SignInRequiredError>(out[0].error());
  ASSERT_TRUE(signIn) << out[0].error().message();
  EXPECT_EQ(signIn->requirement->endpoints.issuer, url("/tenant"));
  EXPECT_EQ(signIn->requirement->resource, normalizeResource(url("/agent")));

  // A grant for that requirement (no scopes: the challenge names none) is used for one retry. Two
  // more grants with other scopes leave no widest grant for the URL alone, so the first call goes
  // without token.
  sentAuthorization.clear();
  storeGrant({"a"});
  storeGrant({"b"});
  storeGrant({});
  answers.push_back({unauthenticated(challenge)});
  out = call(request(nullptr));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].ok()) << out[0].error().message();
  EXPECT_EQ(sentAuthorization, (std::vector<std::string>{"", "Bearer stale"}));
}

TEST_F(CallPluginTest, StreamThatFailsAfterTheFirstEventIsNotRetried) {
  auto oauthOnly = card(false);
  storeGrant();
  answers.push_back({task("t1"), unauthenticated("Bearer error=\"invalid_token\"")});
  auto out = call(request(&oauthOnly));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].ok());
  EXPECT_TRUE(is(out[1].error(), model::kUnauthenticated));
  EXPECT_FALSE(as<SignInRequiredError>(out[1].error()));
  EXPECT_EQ(sentAuthorization.size(), 1u);
}

TEST_F(CallPluginTest, NoTokenOverPlainHttpToAnotherHost) {
  auto oauthOnly = card(false);
  storeGrant();
  // A numeric host that is not a plain IP address may resolve to loopback, so its card may name a
  // loopback authorization server; but it is not a loopback address a token may go to in the clear.
  const std::string plain = "http://0x7f.1/a2a";
  auto out = call(request(&oauthOnly, plain));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_FALSE(out[0].ok());
  EXPECT_TRUE(as<FailureError>(out[0].error()));
  EXPECT_EQ(out[0].error().message(), "refusing to send an OAuth token to http://0x7f.1/a2a over plain HTTP");
  EXPECT_TRUE(sentAuthorization.empty());

  // gRPC is not subject to that rule: the grant lookup runs (and finds none for that host).
  Request grpc = request(&oauthOnly, plain);
  grpc.protocolBinding = "GRPC";
  out = call(grpc);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(as<SignInRequiredError>(out[0].error())) << out[0].error().message();
}

}  // namespace
}  // namespace kivo::protocol::oauth
