// The command line's OAuth pieces that need no server: reading Bearer challenges, the hint under
// --oauth off, the login reference, and the classification of OAuth failures.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/oauth_calls.hpp"
#include "clierr/card_resolution.hpp"
#include "clierr/clierr.hpp"
#include "protocol/cardfetch/cardfetch.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::cli {
namespace {

namespace oauth = protocol::oauth;

// The scheme name must match as a whole word, in any letter case, at the start of a challenge. A
// header may hold several challenges separated by commas and may be sent more than once, so the
// whole list of values is searched.
TEST(OAuthCalls, HasBearerChallenge) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  };
  const Case cases[] = {
      {{"Bearer"}, true},
      {{"bearer realm=\"x\""}, true},
      {{"BEARER error=\"invalid_token\""}, true},
      {{"Basic realm=\"a, Bearer b\""}, false},           // inside quotes
      {{"Basic realm=\"a\\\", Bearer b\""}, false},       // an escaped quote keeps the quotes open
      {{"Basic realm=\"x\", Bearer"}, true},
      {{"Basic realm=\"x\"", "  Bearer scope=\"a\""}, true},
      {{"Bearerish"}, false},
      {{"DPoP algs=\"ES256\""}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // The failing case is named by its last value; the empty list needs its own branch because
    // back() on an empty vector is undefined.
    EXPECT_EQ(hasBearerChallenge(c.values), c.want) << (c.values.empty() ? "" : c.values.back());
  }
}

// Shared state for the hint tests. Normal and diagnostic output go to the same stream, and out
// must stay declared above gc, because members are built in declaration order and gc is given out
// at construction.
class OAuthHints : public ::testing::Test {
 protected:
  std::ostringstream out;
  GlobalConfig gc{out, &out};
};

// The reference becomes the part of the login command that names the agent: the placeholder when
// nothing is configured, the endpoint with one --transport per entry in list order, or the card
// reference.
TEST_F(OAuthHints, LoginReference) {
  EXPECT_EQ(loginRef(gc, "<agent>"), "<agent>");
  gc.url = "https://agent.example/a2a";
  gc.transports = {"jsonrpc", "rest"};
  EXPECT_EQ(loginRef(gc, "<agent>"), "-e https://agent.example/a2a --transport jsonrpc --transport rest");
  // The setter returns an Error, which is false on success. The url and transports are still set
  // here, so this also shows that a card reference takes precedence over them.
  ASSERT_FALSE(gc.agentCard.set("weather"));
  EXPECT_EQ(loginRef(gc, "<agent>"), "weather");
}

TEST_F(OAuthHints, OffHintOnlyAfterABearerChallenge) {
  ASSERT_FALSE(gc.agentCard.set("https://agent.example"));
  const Error unauthenticated = protocol::model::newProtocolError(protocol::model::kUnauthenticated);
  const std::string hint =
      "the agent asks for an OAuth token: run `kivo auth login https://agent.example`, then retry with --oauth auto "
      "(or set oauth: auto in ~/.config/kivo-cli/config.yaml)";

  // With bearerChallenged still false the very same error comes back, so a plain unauthenticated
  // failure gains no advice about OAuth.
  EXPECT_EQ(oauthOffHint(gc, unauthenticated), unauthenticated);  // no challenge seen
  gc.bearerChallenged = true;
  auto c = clierr::classify(oauthOffHint(gc, unauthenticated));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hint, hint);
  EXPECT_EQ(c->code, clierr::kProtocol);

  // A card answered 401 gets the hint in place of the credentials hint; another status keeps its own.
  const Error card401 = clierr::cardResolution(makeError<protocol::cardfetch::StatusNotOkError>(401, "401 Unauthorized"));
  // The flag stays true for the rest of the test, so from here on the outcome depends on the error
  // alone: 401 takes the OAuth hint, 404 does not.
  EXPECT_EQ(clierr::classify(oauthOffHint(gc, card401))->hint, hint);
  const Error card404 = clierr::cardResolution(makeError<protocol::cardfetch::StatusNotOkError>(404, "404 Not Found"));
  EXPECT_EQ(clierr::classify(oauthOffHint(gc, card404))->hint, clierr::kCardReferenceHint);
  // An error that has a hint of its own keeps it.
  const Error usage = clierr::usage("bad input");
  EXPECT_EQ(clierr::classify(oauthOffHint(gc, usage))->hint, clierr::kSkillHint);
}

// Ambiguous client entries are a configuration mistake and exit with 2, while a needed sign-in or
// a failed refresh exits with 4. The second case is wrapped, so the classification must look
// through the wrapping and still keep the "failed to send message: " prefix in the text.
TEST_F(OAuthHints, OAuthFailuresAreClassified) {
  struct Case {
    Error err;
    std::string_view code;
    int exit;
    std::string message;
  };
  const Case cases[] = {
      {makeError<oauth::AmbiguousClientError>("https://login.example", std::vector<std::string>{"a", "b"}),
       clierr::kUsage, 2,
       "oauth-clients has several entries for the authorization server https://login.example (client IDs a, b); keep "
       "one"},
      {wrap(makeError<oauth::SignInRequiredError>(std::nullopt, "", Error()), "failed to send message"),
       clierr::kAuthFailed, 4, "failed to send message: sign-in required"},
      {oauth::asFailure(Error::msg("refreshing failed")), clierr::kAuthFailed, 4, "refreshing failed"},
  };
  for (const auto& c : cases) {
    auto classified = clierr::classify(oauthError(gc, c.err));
    ASSERT_TRUE(classified);
    EXPECT_EQ(classified->code, c.code) << c.message;
    EXPECT_EQ(classified->exitCode, c.exit) << c.message;
    EXPECT_EQ(classified->text, c.message);
    // Callers can still test for the original error after classification, because it stays in the
    // chain.
    EXPECT_TRUE(is(oauthError(gc, c.err), c.err)) << "the cause is kept";
  }
  // Errors from elsewhere pass through unchanged, and an empty Error stays empty, so oauthError
  // can be applied to any result, success included.
  const Error other = Error::msg("not OAuth");
  EXPECT_EQ(oauthError(gc, other), other);
  EXPECT_FALSE(oauthError(gc, Error()));
}

}  // namespace
}  // namespace kivo::cli
