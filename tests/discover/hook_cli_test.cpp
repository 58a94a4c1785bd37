// `kivo hook` as a harness runs it: the built binary, an event on standard input, the output line or
// nothing, and always exit 0. The end-to-end case starts the real detached prober against a loopback
// site and waits for it with --discovery-wait.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "probe_fixture.hpp"
#include "support/support.hpp"

namespace kivo::discover {
namespace {

using kivo::testing::runKivo;

kivo::testing::RunResult hookRun(const std::string& event, std::vector<std::string> args = {},
                                 std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "hook");
  kivo::testing::RunOptions opts;
  opts.env = std::move(env);
  opts.stdinText = event;
  opts.timeoutSeconds = 30;
  return runKivo(args, opts);
}

TEST(HookCliTest, NeverFailsAndPrintsNothingForBadInput) {
  struct Case {
    std::string event;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"{not json", {}, {}},
      {"", {}, {}},
      {R"({"hook_event_name": "SessionStart", "source": "startup", "session_id": "x"})", {}, {}},
      {R"({"hook_event_name": "UserPromptSubmit", "prompt": "hi"})", {"--no-such-flag", "-q", "extra"}, {}},
      {R"({"hook_event_name": "UserPromptSubmit", "prompt": "hi"})", {"--discovery-wait", "bogus"}, {}},
      {R"({"hook_event_name": "UserPromptSubmit", "prompt": "hi"})", {"--config", "/nonexistent/kivo.yaml"}, {}},
      {R"({"hook_event_name": "UserPromptSubmit", "prompt": "hi"})", {}, {{"KIVOCLI_DISCOVERY", "maybe"}}},
  };
  for (const auto& c : cases) {
    auto r = hookRun(c.event, c.args, c.env);
    EXPECT_EQ(r.exitCode, 0) << c.event << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.event;
  }
  auto verbose = hookRun("{not json", {"--verbose"});
  EXPECT_EQ(verbose.exitCode, 0);
  EXPECT_NE(verbose.err.find("hook: parsing hook event:"), std::string::npos) << verbose.err;
}

// The hook makes no request, so it must not pay for loading libcurl and its dependencies.
TEST(HookCliTest, DoesNotLoadTheNetworkLibrary) {
  auto r = hookRun(R"({"hook_event_name": "UserPromptSubmit", "prompt": "see https://agent.example/"})",
                   {"--discovery=false"}, {{"LD_DEBUG", "libs"}});
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_NE(r.err.find("libc.so"), std::string::npos) << "the loader reported nothing: " << r.err;
  EXPECT_EQ(r.err.find("libcurl"), std::string::npos);
}

TEST(HookCliTest, IsHiddenFromHelp) {
  auto help = runKivo({"--help"});
  EXPECT_EQ(help.out.find("hook"), std::string::npos);
  auto own = runKivo({"hook", "--help"});
  EXPECT_NE(own.out.find("Reads an agent harness hook event (JSON) on stdin"), std::string::npos) << own.out << own.err;
}

TEST(HookCliTest, ProbesInTheBackgroundAndReportsWithinTheWait) {
  testing::Site site;
  site.set("/.well-known/agent-card.json", {.body = testing::cardJson("Loopback \\u001b[31magent", "Echoes")});
  std::string event = nlohmann::json{{"hook_event_name", "UserPromptSubmit"},
                                     {"session_id", "cli-session"},
                                     {"prompt", "please read " + site.origin() + "/docs."}}
                          .dump();
  auto r = hookRun(event, {"--discovery-wait", "3s"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_FALSE(r.out.empty()) << r.err;
  EXPECT_EQ(r.out.back(), '\n');
  for (unsigned char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  std::string text = doc["hookSpecificOutput"]["additionalContext"];
  EXPECT_NE(text.find("- " + site.origin() + " — Loopback [31magent: Echoes"), std::string::npos) << text;

  // Reported once per session; the cached result is reused without a new probe.
  int requests = site.requests();
  auto again = hookRun(event);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(site.requests(), requests);
}

TEST(HookCliTest, DiscoveryCanBeTurnedOffButNotFromADiscoveredDotEnv) {
  testing::Site site;
  site.set("/.well-known/agent-card.json", {.body = testing::cardJson("Env agent")});
  std::string event = nlohmann::json{{"hook_event_name", "UserPromptSubmit"},
                                     {"session_id", "env-session"},
                                     {"prompt", site.origin()}}
                          .dump();
  auto off = hookRun(event, {"--discovery-wait", "1s"}, {{"KIVOCLI_DISCOVERY", "false"}});
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(site.requests(), 0);

  kivo::testing::TempDir work;
  work.write(".env", "KIVOCLI_DISCOVERY=false\n");
  kivo::testing::RunOptions opts;
  opts.stdinText = event;
  opts.cwd = work.path();
  opts.timeoutSeconds = 30;
  auto r = runKivo({"hook", "--discovery-wait", "3s"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Env agent"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace kivo::discover
