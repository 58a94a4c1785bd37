// kivo with transport plugins on its PATH: the example plugin kivo-transport-loopback carries `send`
// (streaming and not) to the test agent and is gone when kivo exits; a plugin named after a card's
// binding takes that binding over; `transport list` in every output mode; and the plugin failures as
// the command reports them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.hpp"
#include "support/agent_log.hpp"
#include "transportplugin/plugin_fixture.hpp"

namespace kivo::testing {
namespace {

// A PATH directory whose kivo-transport-<name> runs the example plugin and first writes its process id
// (the plugin's own, through exec) to <name>.pid beside it.
std::string installLoopback(const TempDir& dir, const std::string& name) {
  return writePlugin(dir, "kivo-transport-" + name,
                     "[ \"$1\" = serve ] && echo $$ > '" + dir.file(name + ".pid") +
                         "'\nexec '" KIVO_LOOPBACK_PLUGIN "' \"$@\"\n");
}

RunOptions withPath(const TempDir& dir) {
  RunOptions opts;
  opts.env["PATH"] = dir.path() + ":/usr/bin:/bin";
  return opts;
}

pid_t pluginPid(const TempDir& dir, const std::string& name) {
  std::string text = readFile(dir.file(name + ".pid"));
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

TEST(KivoTransportPlugin, SendThroughTheLoopbackPlugin) {
  struct Case {
    std::string name;
    std::vector<std::string> sendOptions;
    std::string transport;  // as typed: the plugin file is named in lower case
    std::string operation;
    std::string pluginBinding;  // what the loopback plugin announces
  };
  const Case cases[] = {
      {"streaming", {"--stream"}, "loopback", "SendStreamingMessage", "JSONRPC"},
      {"not streaming, mixed-case name", {}, "LoopBack", "SendMessage", "JSONRPC"},
      {"streaming over HTTP+JSON", {"--stream"}, "loopback", "SendStreamingMessage", "HTTP+JSON"},
  };
  for (const auto& c : cases) {
    AgentProcess agent;
    TempDir dir;
    installLoopback(dir, "loopback");
    const bool rest = c.pluginBinding == "HTTP+JSON";
    std::vector<std::string> args = {"--endpoint",  rest ? agent.restUrl() : agent.jsonrpcUrl(),
                                     "--transport", c.transport,
                                     "--svc-param", "X-Kivo-Test=1",
                                     "-o",          "jsonl",
                                     "send"};
    args.insert(args.end(), c.sendOptions.begin(), c.sendOptions.end());
    args.push_back("echo hi");
    RunOptions opts = withPath(dir);
    opts.env["KIVO_LOOPBACK_BINDING"] = c.pluginBinding;
    auto start = std::chrono::steady_clock::now();
    RunResult r = runKivo(args, opts);
    // The plugin exits as soon as kivo closes its input: kivo never waits out the grace period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << c.name;
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(contains(r.out, "hi")) << r.out;
    pid_t pid = pluginPid(dir, "loopback");
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_TRUE(processGone(pid, std::chrono::milliseconds(0))) << c.name << ": the plugin outlived kivo";

    // The call reached the agent through the plugin (which refuses calls without the token), with the
    // caller's own parameters; the token stays between kivo and the plugin.
    auto calls = callsOf(agent, c.operation);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0]["headers"].value("x-kivo-test", ""), "1") << calls[0].dump();
    EXPECT_FALSE(calls[0]["headers"].contains("kivo-plugin-token")) << calls[0].dump();
  }
}

TEST(KivoTransportPlugin, LoopbackRefusesCallsWithoutTheToken) {
  AgentProcess agent;
  // The handshake announces the address; a call without the token is refused there.
  ServerProcess plugin({KIVO_LOOPBACK_PLUGIN, "serve", "--endpoint", agent.jsonrpcUrl()});
  auto hs = nlohmann::json::parse(plugin.readyLine());
  ASSERT_TRUE(hs["success"].get<bool>()) << plugin.readyLine();
  std::string address = hs["payload"]["address"];
  std::string hostPort = address.substr(7, address.find('/', 7) - 7);
  httplib::Client http("127.0.0.1", std::stoi(hostPort.substr(hostPort.find(':') + 1)));
  auto refused = http.Post("/jsonrpc", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(callsOf(agent, "SendMessage").empty());
  // Closing its standard input stops it.
  plugin.closeInput();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (plugin.running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(plugin.running());
}

TEST(KivoTransportPlugin, PluginNamedAfterACardBindingCarriesIt) {
  AgentProcess agent;
  TempDir dir;
  installLoopback(dir, "jsonrpc");
  RunResult r =
      runKivo({"send", "-a", agent.origin(), "--transport", "jsonrpc", "echo via card"}, withPath(dir));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "via card")) << r.out;
  pid_t pid = pluginPid(dir, "jsonrpc");
  ASSERT_GT(pid, 0) << "the card's JSONRPC binding did not go through the plugin";
  EXPECT_TRUE(processGone(pid, std::chrono::milliseconds(0)));
}

TEST(KivoTransportPlugin, PluginFailuresFailTheCommand) {
  AgentProcess agent;
  TempDir dir;
  installLoopback(dir, "loopback");
  writePlugin(dir, "kivo-transport-broken", handshakeEcho(R"({"success":false})"));
  writePlugin(dir, "kivo-transport-noexec", "exit 0\n", 0644);
  // The plugin's environment holds the configuration file's values that kivo's own does not set.
  writePlugin(dir, "kivo-transport-env",
              "printf '{\"success\":false,\"error\":\"%s\"}\\n' \"$KIVO_PLUGIN_SEEN\"\n");
  const std::string configDir = std::string(std::getenv("HOME")) + "/.config/kivo-cli";
  std::filesystem::create_directories(configDir);
  std::ofstream(configDir + "/.env") << "KIVO_PLUGIN_SEEN=from-config\n";
  struct Case {
    std::string transport;
    std::string wantInError;
  };
  const Case cases[] = {
      {"env", "launching transport plugin \"env\": plugin failed to start: from-config"},
      {"broken", "launching transport plugin \"broken\": plugin failed to start: unknown error"},
      {"noexec",
       "no transport plugin \"noexec\" found on PATH (expected a \"kivo-transport-noexec\" binary); "
       "available "
       "plugins: [broken, env, loopback]"},
  };
  for (const auto& c : cases) {
    RunResult r =
        runKivo({"--endpoint", agent.jsonrpcUrl(), "--transport", c.transport, "send", "hi"}, withPath(dir));
    EXPECT_NE(r.exitCode, 0) << c.transport;
    EXPECT_TRUE(contains(r.err, c.wantInError)) << r.err;
  }
  EXPECT_TRUE(callsOf(agent, "SendMessage").empty());
  EXPECT_TRUE(callsOf(agent, "SendStreamingMessage").empty());
}

TEST(KivoTransportPlugin, TransportList) {
  TempDir dir, later;
  installLoopback(dir, "loopback");
  writePlugin(dir, "kivo-transport-broken", "echo oops >&2; exit 1\n");
  writePlugin(dir, "kivo-transport-noexec", "exit 0\n", 0644);
  writePlugin(later, "kivo-transport-loopback", "echo '{\"name\":\"shadowed\",\"version\":\"9\"}'\n");
  RunOptions opts;
  opts.env["PATH"] = dir.path() + ":" + later.path() + ":/usr/bin:/bin";

  RunResult text = runKivo({"transport", "list"}, opts);
  ASSERT_EQ(text.exitCode, 0) << text.err;
  std::string brokenError = "running " + quote(dir.file("kivo-transport-broken")) + " info: exit status 1";
  std::vector<std::string> rows = split(text.out, "\n");
  ASSERT_EQ(rows.size(), 4u) << text.out;
  EXPECT_TRUE(startsWith(rows[0], "NAME")) << text.out;
  EXPECT_TRUE(contains(rows[0], "VERSION") && contains(rows[0], "PROTOCOL") &&
              contains(rows[0], "DESCRIPTION") && contains(rows[0], "PATH"));
  EXPECT_TRUE(startsWith(rows[1], "broken ")) << text.out;
  EXPECT_TRUE(contains(rows[1], "(error: " + brokenError + ")")) << text.out;
  EXPECT_TRUE(startsWith(rows[2], "loopback ")) << text.out;
  EXPECT_TRUE(contains(rows[2], " 0.1.0 ") && contains(rows[2], " 1.0 ")) << text.out;
  EXPECT_TRUE(contains(rows[2], dir.file("kivo-transport-loopback"))) << text.out;

  RunResult js = runKivo({"transport", "list", "-o", "json"}, opts);
  ASSERT_EQ(js.exitCode, 0) << js.err;
  auto list = json::parse(js.out);
  ASSERT_EQ(list.size(), 2u) << js.out;
  EXPECT_EQ(list[0],
            (json{{"name", "broken"}, {"path", dir.file("kivo-transport-broken")}, {"error", brokenError}}));
  EXPECT_EQ(list[1]["name"], "loopback");
  EXPECT_EQ(list[1]["version"], "0.1.0");
  EXPECT_EQ(list[1]["path"], dir.file("kivo-transport-loopback"));
  EXPECT_FALSE(list[1].contains("error"));
  RunResult jl = runKivo({"transport", "list", "-o", "jsonl"}, opts);
  ASSERT_EQ(jl.exitCode, 0) << jl.err;
  EXPECT_EQ(json::parse(jl.out), list);
  EXPECT_EQ(countOf(jl.out, "\n"), 1u);

  TempDir empty;
  RunOptions none;
  none.env["PATH"] = empty.path();
  RunResult noText = runKivo({"transport", "list"}, none);
  EXPECT_EQ(noText.exitCode, 0) << noText.err;
  EXPECT_EQ(noText.out,
            "No transport plugins found on PATH.\nInstall one by placing an \"kivo-transport-<name>\" binary "
            "on your "
            "PATH.\n");
  RunResult noJson = runKivo({"transport", "list", "-o", "json"}, none);
  EXPECT_EQ(json::parse(noJson.out), json::array());
}

// The one test that waits the real 15 seconds of the handshake limit.
TEST(KivoTransportPlugin, PluginThatNeverAnswersFailsAfterFifteenSeconds) {
  TempDir dir;
  writePlugin(dir, "kivo-transport-mute", kWaitForStdinClose);
  auto start = std::chrono::steady_clock::now();
  RunResult r = runKivo(
      {"--endpoint", "http://127.0.0.1:9/jsonrpc", "--transport", "mute", "--timeout", "60s", "send", "hi"},
      withPath(dir));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(r.exitCode, 0);
  EXPECT_TRUE(contains(
      r.err, "launching transport plugin \"mute\": timed out waiting for plugin handshake after 15s"))
      << r.err;
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(25));
}

}  // namespace
}  // namespace kivo::testing
