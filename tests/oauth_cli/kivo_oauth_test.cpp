// OAuth in the built kivo with the real parts: kivo-testagent requiring tokens that kivo-testauth's
// introspection reports active, and kivo-testauth signing the user in (device flow, a browser played
// by curl, and once headless Chromium clicking "Allow" on the consent page).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.hpp"
#include "protocol/oauth/auth_server.hpp"
#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

// SetUp registers this id with kivo through the environment, the direct /revoke call sends it
// again, and the grant listing must report it, so all of them have to use the same value.
constexpr const char* kClientId = "kivo-test-client";

// `command -v` exits with 0 when the shell finds the program. The name goes into the command text
// unquoted, so it must be a plain program name such as "curl", without spaces or shell characters.
bool onPath(const std::string& program) {
  return run("/bin/sh", {"-c", "command -v " + program}).exitCode == 0;
}

// Joins the three parts of each test: the authorization server issues tokens, the agent is started
// with that server as its issuer, and `env` tells every kivo run which client to use there. Tests
// sign in through kivo and then compare what kivo prints with what the server counted and the
// agent logged. GoogleTest builds a new fixture for each test, so servers and environment do not
// carry over.
class KivoOAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must be configured first, because the agent's start and kivo's environment both
    // take their issuer from it. `consent()` is virtual and called from SetUp, after construction,
    // so a derived fixture's override takes effect here. The interval of 1 keeps the wait between
    // device polls short.
    auth.configure({{"servers",
                     {{{"path", ""},
                       {"device", true},
                       {"revocation", true},
                       {"consent", consent()},
                       {"deviceInterval", 1},
                       {"deviceDecision", "allow"}}}}});
    agent = std::make_unique<AgentProcess>(std::vector<std::string>{"--oauth-issuer", auth.base()});
    // A single JSON object is enough here; the value need not be a list.
    env["KIVOCLI_OAUTH_CLIENTS"] =
        nlohmann::json{{"authority", auth.base()}, {"client_id", kClientId}}.dump();
  }

  virtual std::string consent() const { return "allow"; }

  // Each run gets its own copy of `env`, and an entry of `extraEnv` replaces one of the same name.
  // A variable such as BROWSER therefore lasts for one run only.
  RunResult kivo(std::vector<std::string> args, std::map<std::string, std::string> extraEnv = {}) {
    RunOptions opts;
    opts.env = env;
    for (auto& [k, v] : extraEnv) opts.env[k] = v;
    return runKivo(args, opts);
  }

  // Signs in with the device flow (the server approves the code at the first poll).
  void loginWithDevice() {
    // The code prompt and the confirmation are expected on standard error, not on standard output.
    RunResult r = kivo({"auth", "login", "--device", agent->origin()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Enter code: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Authorized. Grant saved for "), std::string::npos) << r.err;
  }

  // The access token of the one stored grant, read with --reveal.
  std::string storedAccessToken() {
    RunResult r = kivo({"auth", "get", "--reveal", "-o", "json", agent->origin()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Parsing without exceptions turns unreadable output into a value that is no object. That
    // case, a missing "oauth" member and an empty list all give "", so callers assert that the
    // token is not empty before they rely on it.
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (!doc.is_object() || doc["oauth"].empty()) return "";
    return doc["oauth"][0].value("accessToken", "");
  }

  TestAuthServer auth;
  // Held by pointer because the process can only start once `auth` is configured. Declared after
  // `auth`, it is destroyed before it, so the agent does not outlive the server it was pointed at.
  std::unique_ptr<AgentProcess> agent;
  std::map<std::string, std::string> env;
};

// With nothing stored, both modes must give up with exit code 4 before a message goes out:
// "cached" because it has no grant to use, "auto" because this run has no terminal to sign in
// from.
TEST_F(KivoOAuth, WithoutGrantCachedAndNonInteractiveAutoStopBeforeAnyAgentCall) {
  struct Case {
    const char* mode;
    const char* ending;
  };
  for (const Case& c : {Case{"cached", "no usable stored grant was found (--oauth cached)"},
                        Case{"auto", "signing in needs a terminal"}}) {
    SCOPED_TRACE(c.mode);
    // Empties the agent's log, so that the check for no SendMessage covers this round alone.
    clearRequests(*agent);
    RunResult r = kivo({"send", "--oauth", c.mode, "-a", agent->origin(), "hello"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    // The added newline makes the match fail if more text follows the ending on its line.
    EXPECT_NE(r.err.find(std::string(c.ending) + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("hint: run `kivo auth login " + agent->origin() +
                         "` (add --device on a machine without a browser)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(callsOf(*agent, "SendMessage").empty());
  }

  // JSON mode carries the code.
  RunResult json = kivo({"send", "--oauth", "cached", "-o", "json", "-a", agent->origin(), "hello"});
  EXPECT_EQ(json.exitCode, 4);
  // With `-o json` the error is read from standard output, as a document with the code under
  // "error".
  EXPECT_EQ(nlohmann::json::parse(json.out)["error"]["code"], "KIVOCLI_ERR_CREDENTIALS_MISSING");
}

TEST_F(KivoOAuth, OffModeNamesOAuthInTheHintOnlyWithoutOtherCredentials) {
  // No --oauth option is given, so this run shows the default mode: the call fails with exit code
  // 1 and the hint offers the sign-in.
  RunResult r = kivo({"send", "-a", agent->origin(), "hello"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("hint: the agent asks for an OAuth token: run `kivo auth login " + agent->origin() +
                       "`, then retry with --oauth auto"),
            std::string::npos)
      << r.err;

  // The user chose a credential here, so its rejection must not lead to the OAuth hint.
  RunResult withAuth = kivo({"send", "--auth", "Bearer not-a-token", "-a", agent->origin(), "hello"});
  EXPECT_NE(withAuth.exitCode, 0);
  EXPECT_EQ(withAuth.err.find("asks for an OAuth token"), std::string::npos) << withAuth.err;
}

TEST_F(KivoOAuth, DeviceLoginThenSendAutoAndGetNeverShowsTheTokenWithoutReveal) {
  loginWithDevice();
  RunResult sent = kivo({"send", "--oauth", "auto", "-a", agent->origin(), "hello"});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  auto calls = callsOf(*agent, "SendMessage");
  ASSERT_EQ(calls.size(), 1u);
  // The agent's log masks the value, so this shows that a bearer token was sent, not which one.
  EXPECT_EQ(calls[0]["headers"].value("authorization", ""), "Bearer <redacted>");

  // The real token has to be known first; the loop below then searches both output streams of
  // every command form for it.
  const std::string token = storedAccessToken();
  ASSERT_FALSE(token.empty());
  for (const auto& args : std::vector<std::vector<std::string>>{{"auth", "get", agent->origin()},
                                                                {"auth", "get", "-o", "json", agent->origin()},
                                                                {"auth", "list"},
                                                                {"auth", "list", "-o", "json"}}) {
    RunResult r = kivo(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find(token), std::string::npos) << joinStrings(args, " ");
    EXPECT_EQ(r.err.find(token), std::string::npos) << joinStrings(args, " ");
  }
  RunResult revealed = kivo({"auth", "get", "--reveal", agent->origin()});
  EXPECT_NE(revealed.out.find("access token for "), std::string::npos) << revealed.out;
  EXPECT_NE(revealed.out.find(token), std::string::npos);

  RunResult listed = kivo({"auth", "list", "-o", "json"});
  auto grants = nlohmann::json::parse(listed.out);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["issuer"], auth.base());
  EXPECT_EQ(grants[0]["clientId"], kClientId);
  EXPECT_EQ(grants[0]["refreshable"], true);
  // The member must be missing altogether; a masked value would fail too.
  EXPECT_FALSE(grants[0].contains("accessToken"));
}

// Revoking only the access token leaves kivo with a grant that looks usable until the agent
// refuses it. One send must then cost one refresh and one repeated call, and leave a new token in
// the store.
TEST_F(KivoOAuth, RejectedTokenIsRefreshedOnceAndTheCallRetriedOnce) {
  loginWithDevice();
  const std::string token = storedAccessToken();
  ASSERT_FALSE(token.empty());
  // The server revokes the access token (not its refresh token): the agent now answers 401 invalid_token.
  httplib::Client control(auth.base());
  auto revoked = control.Post("/revoke", httplib::Params{{"token", token}, {"client_id", kClientId}});
  ASSERT_TRUE(revoked && revoked->status == 200);
  // Confirms the starting point: if the token were still active, the first call could succeed and
  // no refresh would be tested.
  ASSERT_EQ(auth.introspect(token)["active"], false);
  // Taken after the sign-in and the revocation, so the difference below counts only the refreshes
  // of the send.
  auto before = auth.counts();
  clearRequests(*agent);

  RunResult r = kivo({"send", "--oauth", "cached", "-a", agent->origin(), "hello"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Two calls are the rejected one and its single retry; a third would mean that kivo keeps
  // retrying.
  EXPECT_EQ(callsOf(*agent, "SendMessage").size(), 2u);
  EXPECT_EQ(auth.counts()["refresh_token"].get<int>() - before["refresh_token"].get<int>(), 1);
  EXPECT_NE(storedAccessToken(), token);
}

TEST_F(KivoOAuth, LogoutRevokesAndDeletes) {
  loginWithDevice();
  // Read before the logout, since the grant it comes from is gone afterwards.
  const std::string token = storedAccessToken();
  RunResult r = kivo({"auth", "logout", agent->origin()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Logged out of "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(revoked)"), std::string::npos) << r.out;
  EXPECT_EQ(auth.introspect(token)["active"], false);
  // An empty store is no failure for either command: each prints its own sentence, and `--all`
  // reports that there was nothing to remove.
  EXPECT_EQ(kivo({"auth", "list"}).out, "No stored OAuth grants.\n");
  EXPECT_EQ(kivo({"auth", "logout", "--all"}).out, "No stored OAuth grants to remove.\n");
}

TEST_F(KivoOAuth, LogoutWithoutRevocationEndpointDeletesLocally) {
  // Replaces the SetUp configuration before signing in, this time without "revocation". Logout
  // must still succeed and delete the grant, but has to say that the server was not told.
  auth.configure({{"servers", {{{"path", ""}, {"device", true}, {"deviceInterval", 1}, {"deviceDecision", "allow"}}}}});
  loginWithDevice();
  RunResult r = kivo({"auth", "logout", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("(deleted locally; not revoked: the authorization server has no revocation endpoint: " +
                       auth.base() + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(kivo({"auth", "list", "-o", "json"}).out, "[]\n");
}

TEST_F(KivoOAuth, AuthCommandUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each command line breaks one usage rule. The agent addresses are only placeholders, since the
  // expected result is a usage error with exit code 2. The global options are tested with `auth
  // list`, which needs no agent URL.
  const Case cases[] = {
      {{"auth", "get", "ftp://agent.example"}, "auth get needs an http(s) agent URL, got \"ftp://agent.example\""},
      {{"auth", "logout"}, "pass either an agent URL or --all"},
      {{"auth", "logout", "--all", "https://agent.example"}, "pass either an agent URL or --all"},
      {{"auth", "login", "-e", "http://127.0.0.1:1/jsonrpc", "--transport", "jsonrpc", "http://127.0.0.1:1"},
       "pass the agent either as an argument or with --endpoint, not both"},
      {{"--oauth", "sometimes", "auth", "list"}, "invalid --oauth \"sometimes\" (want auto, cached or off)"},
      {{"--oauth-store", "vault", "auth", "list"}, "invalid --oauth-store \"vault\" (want file or keychain)"},
  };
  for (const auto& c : cases) {
    RunResult r = kivo(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find("Error: " + c.message + "\n"), std::string::npos) << r.err;
  }
  // The contrast to the table: this command is well formed but finds nothing stored, so it ends
  // with 4 instead of 2.
  RunResult none = kivo({"auth", "get", agent->origin()});
  EXPECT_EQ(none.exitCode, 4);
  EXPECT_NE(none.err.find("Error: no credential helper or OAuth grant for " + agent->origin()), std::string::npos)
      << none.err;
}

// The browser flow with a browser that kivo starts: $BROWSER names a program that gets the
// authorization URL as its argument.
TEST_F(KivoOAuth, BrowserLoginThroughBrowserVariable) {
  if (!onPath("curl")) GTEST_SKIP() << "curl is not installed";
  TempDir dir;
  // With consent "allow" the authorization endpoint redirects at once: curl following it is enough.
  dir.write("browser", "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n");
  ::chmod(dir.file("browser").c_str(), 0755);
  // Without --device, login takes the browser flow, and BROWSER points to the script written
  // above.
  RunResult r = kivo({"auth", "login", agent->origin()}, {{"BROWSER", dir.file("browser")}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("To authorize, open:\n" + auth.base() + "/authorize?"), std::string::npos) << r.err;
  // Exactly one code was exchanged, so the grant came from the browser flow and not from a device
  // code.
  EXPECT_EQ(auth.counts()["authorization_code"], 1);
  RunResult sent = kivo({"send", "--oauth", "cached", "-a", agent->origin(), "hello"});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
}

// Same setup, but the server shows a consent page instead of redirecting at once, so something has
// to click.
class KivoOAuthChromium : public KivoOAuth {
 protected:
  std::string consent() const override { return "page"; }
};

// One end-to-end sign-in with a real browser: headless Chromium, driven through chromedriver, opens the
// authorization URL, clicks "Allow" on the consent page and follows the redirect to kivo's loopback
// listener.
TEST_F(KivoOAuthChromium, BrowserLoginWithHeadlessChromium) {
  for (const char* program : {"chromium", "chromedriver", "node"}) {
    if (!onPath(program)) GTEST_SKIP() << program << " is not installed (Debian packages chromium, chromium-driver, nodejs)";
  }
  TempDir dir;
  const std::string script = std::string(KIVO_OAUTH_CLI_SOURCE_DIR) + "/headless_browser.js";
  // BROWSER holds a program and its argument here, so kivo has to split the value before it adds
  // the URL. The log path reaches the script through the environment that kivo passes on.
  RunResult r = kivo({"--timeout", "60s", "auth", "login", agent->origin()},
                     {{"BROWSER", "node " + script}, {"KIVO_TEST_BROWSER_LOG", dir.file("browser.log")}});
  // Read before the first assertion, so that a failed login can print it. The script may not have
  // written a log at all, hence the check for a readable file.
  const std::string browserLog = access(dir.file("browser.log").c_str(), R_OK) == 0 ? readFile(dir.file("browser.log")) : "";
  ASSERT_EQ(r.exitCode, 0) << r.err << "\nbrowser: " << browserLog;
  // Shows that the consent page was really reached, which a redirect without a click would not.
  EXPECT_NE(browserLog.find("consent page: "), std::string::npos) << browserLog;
  EXPECT_EQ(auth.counts()["authorization_code"], 1);
  RunResult sent = kivo({"send", "--oauth", "cached", "-a", agent->origin(), "hello"});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
}

}  // namespace
}  // namespace kivo::testing
