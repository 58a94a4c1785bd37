// The transport-plugin library against real plugin processes (shell scripts): discovery on a PATH,
// the info query, every way a handshake can go wrong, draining and stopping a plugin, and the token
// that the forwarding transport adds to every call.
#include "transportplugin/transportplugin.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "transportplugin/plugin_fixture.hpp"

namespace kivo::transportplugin {
namespace {

using testing::handshakeEcho;
using testing::kWaitForStdinClose;
using testing::processGone;
using testing::TempDir;
using testing::writePlugin;
namespace model = protocol::model;

// The JSON holds no single quote, so handshakeEcho can wrap it in a quoted shell word unchanged.
// The tests compare its token and binding; the proxy test sends its calls to a recording base, so
// nothing has to listen at the address.
constexpr const char* kGoodHandshake =
    R"({"success":true,"payload":{"address":"http://127.0.0.1:9/rpc","binding":"JSONRPC","protocol":"1.0","token":"t0k"}})";

// Sets PATH for the scope of a test.
class ScopedPath {
 public:
  // Copies the old value before setenv changes the environment, since the pointer from getenv may
  // stop being valid then. The null check covers an unset PATH, which is saved as an empty string.
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  // Also runs when an ASSERT leaves the test early, so a temporary PATH does not leak into the
  // next test.
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Limits short enough for tests, long enough for a shell script on a busy machine.
LaunchLimits shortLimits() {
  // HandshakeFailures expects "after 2s" in its timeout message, so that text must change together
  // with the handshake limit.
  return {.handshake = std::chrono::seconds(2), .closeGrace = std::chrono::milliseconds(300)};
}

// ---- discovery -------------------------------------------------------------------------------------

TEST(TransportPluginDiscovery, ExecutablesOnThePathEarlierDirectoriesWin) {
  // Checks discover() on an explicit PATH string and findPlugin() on the environment's PATH
  // against the same two directories, so both must agree on which files count as plugins and which
  // directory wins.
  TempDir first, second;
  writePlugin(first, "kivo-transport-zeta", "exit 0\n");
  writePlugin(first, "kivo-transport-foo", "exit 0\n");
  writePlugin(second, "kivo-transport-foo", "exit 0\n");  // shadowed by the first directory
  writePlugin(second, "kivo-transport-bar", "exit 0\n");
  writePlugin(first, "kivo-transport-noexec", "exit 0\n", 0644);  // no execute bit
  writePlugin(first, "kivo-transport-", "exit 0\n");              // no name
  writePlugin(first, "kivo-other", "exit 0\n");                   // another kind of plugin
  ::mkdir(second.file("kivo-transport-dir").c_str(), 0755);       // a directory
  // The relative entry, the empty entry between the two colons and the missing directory must add
  // no result and must not stop the search, because the second directory comes after them.
  std::string path = "relative/dir::" + first.path() + ":/nonexistent:" + second.path();

  std::vector<Discovered> found = discover(path);
  std::vector<std::string> seen;
  for (const auto& d : found) seen.push_back(d.name + "=" + d.path);
  // The result is sorted by name, not by directory: bar comes first although it lies in the second
  // directory. foo shows up once, with its path in the first.
  EXPECT_EQ(seen, (std::vector<std::string>{"bar=" + second.file("kivo-transport-bar"),
                                            "foo=" + first.file("kivo-transport-foo"),
                                            "zeta=" + first.file("kivo-transport-zeta")}));

  // findPlugin() takes no path argument and searches the PATH of the process, so the same string
  // has to be set there.
  ScopedPath scoped(path);
  // The lower-cased name is looked up, and the earlier directory wins there too.
  auto foo = findPlugin("FoO");
  ASSERT_TRUE(foo) << foo.error().message();
  EXPECT_EQ(*foo, first.file("kivo-transport-foo"));
  // A file without the execute bit, a directory, and a name with slashes that spells out a real
  // plugin's path must each fail as not found. The message quotes the name as given but
  // lower-cases it in the expected binary name, hence toLower() for a temporary path that may hold
  // capitals.
  for (const std::string& name :
       std::vector<std::string>{"noexec", "dir", "../" + second.path() + "/kivo-transport-bar"}) {
    auto missing = findPlugin(name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().message(),
              "no transport plugin " + quote(name) + " found on PATH (expected a " +
                  quote("kivo-transport-" + toLower(name)) + " binary); available plugins: [bar, foo, zeta]");
  }
}

// list() keeps failures per plugin: a bad one stays in the list with its own infoErr, so the good
// one is still reported.
TEST(TransportPluginDiscovery, InfoQuery) {
  TempDir dir;
  // Exits 9 unless it gets exactly one argument, info, so a filled info also proves the command
  // line.
  writePlugin(dir, "kivo-transport-good",
              "[ \"$1\" = info ] && [ $# -eq 1 ] || exit 9\n"
              "echo '{\"name\":\"good\",\"version\":\"1.2\",\"description\":\"d\",\"protocol\":\"1.0\"}'\n");
  // Prints before it fails, to show that the exit status decides and the output is not parsed.
  writePlugin(dir, "kivo-transport-fails", "echo nope; exit 3\n");
  writePlugin(dir, "kivo-transport-garbage", "echo 'not json'\n");
  // exec puts head in place of the shell, so the started process is itself the writer. 3000000
  // bytes is well over the 1048576 allowed.
  writePlugin(dir, "kivo-transport-flood", "exec head -c 3000000 /dev/zero\n");
  // The flood script needs head from the system directories. These are searched for plugins too,
  // so the count of four below holds as long as no other kivo-transport- binary is installed
  // there.
  ScopedPath scoped(dir.path() + ":/usr/bin:/bin");

  std::vector<Discovered> all = list(Context::background());
  ASSERT_EQ(all.size(), 4u);
  std::map<std::string, Discovered> by;
  for (auto& d : all) by[d.name] = d;
  ASSERT_TRUE(by["good"].info) << by["good"].infoErr.message();
  EXPECT_EQ(by["good"].info->version, "1.2");
  EXPECT_EQ(by["good"].info->protocol, "1.0");
  EXPECT_EQ(by["fails"].infoErr.message(),
            "running " + quote(dir.file("kivo-transport-fails")) + " info: exit status 3");
  // Just the prefix is compared, as the JSON parser's own wording follows it.
  EXPECT_TRUE(startsWith(by["garbage"].infoErr.message(),
                         "parsing info from " + quote(dir.file("kivo-transport-garbage")) + ": "))
      << by["garbage"].infoErr.message();
  EXPECT_EQ(by["flood"].infoErr.message(),
            "running " + quote(dir.file("kivo-transport-flood")) + " info: output larger than 1048576 bytes");
}

// ---- launching and the handshake ---------------------------------------------------------------------

TEST(TransportPluginLaunch, HandshakeFailures) {
  struct Case {
    std::string name;
    std::string script;
    std::string wantMessage;  // the whole message, or its start when it ends with "*"
  };
  // Makes one line of 70000 x characters: tr turns each zero byte from head into an x and the
  // final echo adds the line feed. That is 4464 bytes over the limit of 65536, so reading must
  // stop on length before any parsing.
  const std::string bigLine = "head -c 70000 /dev/zero | tr '\\0' x; echo\n";
  const Case cases[] = {
      {"success false without error", handshakeEcho(R"({"success":false})"),
       "plugin failed to start: unknown error"},
      {"success false with error", handshakeEcho(R"({"success":false,"error":"agent unreachable"})"),
       "plugin failed to start: agent unreachable"},
      {"no binding, token kept out of the message",
       handshakeEcho(R"({"success":true,"payload":{"address":"http://127.0.0.1:9","token":"s3cr3t"}})"),
       R"(plugin handshake missing connection details: "{\"success\":true,\"payload\":{\"address\":\"http://127.0.0.1:9\",\"token\":\"<redacted>\"}}")"},
      {"no payload", handshakeEcho(R"({"success":true})"),
       R"(plugin handshake missing connection details: "{\"success\":true}")"},
      {"not JSON", "echo hello\n", "parsing handshake \"hello\": *"},
      {"exits without a word", "exit 0\n", "reading handshake: EOF"},
      {"endless line", bigLine, "reading handshake: line longer than 65536 bytes"},
      {"never answers", kWaitForStdinClose, "timed out waiting for plugin handshake after 2s"},
  };
  // Each case gets its own directory, so the shared plugin name cannot run an earlier script. The
  // plugin that does not answer costs the full 2 s limit.
  for (const auto& c : cases) {
    TempDir dir;
    std::string plugin = writePlugin(dir, "kivo-transport-x", c.script);
    // The scripts get the test's own environment, because head and tr in the long-line case are
    // looked up on PATH.
    auto s = launch(Context::background(), plugin, "http://agent", process::currentEnviron(), shortLimits());
    ASSERT_FALSE(s) << c.name;
    std::string msg = s.error().message();
    // The star is cut off and the rest compared as a prefix, which leaves the JSON parser's text
    // open in the "hello" case. back() needs a non-empty wantMessage.
    if (c.wantMessage.back() == '*') {
      EXPECT_TRUE(startsWith(msg, c.wantMessage.substr(0, c.wantMessage.size() - 1)))
          << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.wantMessage) << c.name;
    }
  }
}

// The script's printf writes no line feed, so the handshake line ends with the plugin's exit.
// launch() must still parse such a line, unlike no output at all, which is reported as EOF.
TEST(TransportPluginLaunch, ArgumentsEnvironmentAndLastLineWithoutLineFeed) {
  TempDir dir;
  // The plugin reports what it was given through the error of its handshake.
  std::string plugin = writePlugin(dir, "kivo-transport-echo",
                                   "printf '{\"success\":false,\"error\":\"%s|%s|%s|%s|%s\"}' \"$#\" \"$1\" "
                                   "\"$2\" \"$3\" \"$KIVO_PLUGIN_TEST\"\n");
  // The environment handed over lists one variable and no PATH. That is enough, as the script uses
  // nothing but printf, a builtin in common shells.
  auto s = launch(Context::background(), plugin, "http://agent.example/a2a", {"KIVO_PLUGIN_TEST=from-env"},
                  shortLimits());
  ASSERT_FALSE(s);
  // The fields are the argument count, the three arguments and the variable, so a missing or extra
  // argument changes the leading 3.
  EXPECT_EQ(s.error().message(),
            "plugin failed to start: 3|serve|--endpoint|http://agent.example/a2a|from-env");
}

TEST(TransportPluginLaunch, ExtraOutputIsDrainedAndStderrEscaped) {
  TempDir dir;
  // After its handshake the plugin writes far more than a pipe holds, then leaves a mark: it gets
  // there only when kivo keeps reading.
  std::string plugin = writePlugin(dir, "kivo-transport-chatty",
                                   handshakeEcho(kGoodHandshake) + "echo second line\n" +
                                       "head -c 2000000 /dev/zero\n"
                                       "printf 'warn \\033]0;title\\007\\n' >&2\n"
                                       "touch '" +
                                       dir.file("mark") + "'\n" + kWaitForStdinClose);
  // The callback may run on another thread while the test goes on, so the text is guarded. Both
  // variables are declared before the session and so outlive it, which keeps the callback's
  // references valid.
  std::mutex mu;
  std::string stderrText;
  auto s = launch(Context::background(), plugin, "http://agent", process::currentEnviron(), shortLimits(),
                  [&](std::string_view t) {
                    std::lock_guard lk(mu);
                    stderrText += t;
                  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->endpoint().token, "t0k");
  EXPECT_EQ((*s)->endpoint().binding, "JSONRPC");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the touch that follows the 2000000 bytes in the script. If the plugin is stuck on a
  // full pipe, the 10 s limit makes the check below fail instead of hanging the test.
  while (::access(dir.file("mark").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(::access(dir.file("mark").c_str(), F_OK), 0) << "the plugin blocked on its output";
  pid_t pid = (*s)->pid();
  // An Error is true when it holds a failure, so this expects none. Once its input is closed, the
  // script's read loop ends by itself.
  EXPECT_FALSE((*s)->close());
  // A zero limit allows a single check without waiting. As kill(pid, 0) also succeeds for a
  // zombie, close() must have reaped the child before it returned.
  EXPECT_TRUE(processGone(pid, std::chrono::milliseconds(0)));
  std::lock_guard lk(mu);
  // The escape byte, octal 033, becomes \x1b and the bell, octal 007, becomes \x07, while the line
  // feed passes unchanged. Printed raw, the sequence would set the terminal's title.
  EXPECT_EQ(stderrText, "warn \\x1b]0;title\\x07\n");
}

// The first plugin leaves once its input closes, and close() must not report its status 3. The
// second neither reads its input nor reacts to SIGTERM, so ending it takes SIGKILL.
TEST(TransportPluginLaunch, CloseKillsAPluginThatStaysAndIgnoresItsExitStatus) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string afterHandshake;
  };
  const Case cases[] = {
      {"exits 3 when its input closes", std::string(kWaitForStdinClose) + "exit 3\n"},
      {"ignores its input and TERM", "trap '' TERM\nwhile :; do sleep 1; done\n"},
  };
  for (const auto& c : cases) {
    std::string plugin =
        writePlugin(dir, "kivo-transport-stay", handshakeEcho(kGoodHandshake) + c.afterHandshake);
    auto s = launch(Context::background(), plugin, "http://agent", process::currentEnviron(), shortLimits());
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    pid_t pid = (*s)->pid();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE((*s)->close()) << c.name;
    // Leaves wide room over the 300 ms grace for a slow machine, yet fails if close() keeps
    // waiting for the endless loop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_TRUE(processGone(pid, std::chrono::milliseconds(0))) << c.name;
    // A second close() must find nothing left to do and report no error.
    EXPECT_FALSE((*s)->close()) << "closing again: " << c.name;
  }
}

// The plugin stays silent and the handshake limit is 20 s, so a return within 5 s points to the
// cancellation after about 100 ms, not to the timeout.
TEST(TransportPluginLaunch, CancelledContextStopsTheWait) {
  TempDir dir;
  std::string plugin = writePlugin(dir, "kivo-transport-slow", kWaitForStdinClose);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto s = launch(ctx, plugin, "http://agent", process::currentEnviron(),
                  {.handshake = std::chrono::seconds(20), .closeGrace = std::chrono::seconds(1)});
  // Joined before an ASSERT can leave the function: destroying a std::thread that is still
  // joinable terminates the whole program.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), errCanceled())) << s.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---- the forwarding transport ---------------------------------------------------------------------------

// A transport that records the service parameters of every call.
class RecordingTransport final : public protocol::client::Transport {
 public:
  // Holds copies in call order, so the parameters can be checked after the objects passed to the
  // call are gone.
  std::vector<std::pair<std::string, model::ServiceParams>> calls;
  bool destroyed = false;

  // Records the call and answers with an error, so no reply has to be built; the other request
  // methods work the same way.
  Result<model::SendMessageResult> sendMessage(const Context&, const model::ServiceParams& p,
                                               const model::SendMessageRequest&) override {
    return fail("sendMessage", p);
  }
  // Takes the parameters by value and moves them into the coroutine, whose frame must own them:
  // its body runs when the stream is pulled, after this call has returned.
  Stream<model::Event> sendStreamingMessage(Context, model::ServiceParams p,
                                            model::SendMessageRequest) override {
    return failStream("sendStreamingMessage", std::move(p));
  }
  Result<model::Task> getTask(const Context&, const model::ServiceParams& p,
                              const model::GetTaskRequest&) override {
    return fail("getTask", p);
  }
  Result<model::ListTasksResponse> listTasks(const Context&, const model::ServiceParams& p,
                                             const model::ListTasksRequest&) override {
    return fail("listTasks", p);
  }
  Result<model::Task> cancelTask(const Context&, const model::ServiceParams& p,
                                 const model::CancelTaskRequest&) override {
    return fail("cancelTask", p);
  }
  Stream<model::Event> subscribeToTask(Context, model::ServiceParams p,
                                       model::SubscribeToTaskRequest) override {
    return failStream("subscribeToTask", std::move(p));
  }
  Result<model::PushConfig> createTaskPushConfig(const Context&, const model::ServiceParams& p,
                                                 const model::PushConfig&) override {
    return fail("createTaskPushConfig", p);
  }
  Result<model::PushConfig> getTaskPushConfig(const Context&, const model::ServiceParams& p,
                                              const model::GetTaskPushConfigRequest&) override {
    return fail("getTaskPushConfig", p);
  }
  Result<std::vector<model::PushConfig>> listTaskPushConfigs(
      const Context&, const model::ServiceParams& p, const model::ListTaskPushConfigRequest&) override {
    return fail("listTaskPushConfigs", p);
  }
  Error deleteTaskPushConfig(const Context&, const model::ServiceParams& p,
                             const model::DeleteTaskPushConfigRequest&) override {
    return fail("deleteTaskPushConfig", p);
  }
  Result<model::AgentCard> getExtendedAgentCard(const Context&, const model::ServiceParams& p,
                                                const model::GetExtendedAgentCardRequest&) override {
    return fail("getExtendedAgentCard", p);
  }
  Error destroy() override {
    destroyed = true;
    return {};
  }

 private:
  // Returns a plain Error, which converts to the different Result types above, so one helper
  // serves them all.
  Error fail(const std::string& op, const model::ServiceParams& p) {
    calls.emplace_back(op, p);
    return Error::msg("recorded");
  }
  // The parameters are recorded when the stream is pulled, as a real binding sends them.
  Stream<model::Event> failStream(std::string op, model::ServiceParams p) { co_yield fail(op, p); }
};

// Runs a real plugin for its token but puts a recording transport under the proxy, so what the
// proxy adds can be read without a network.
TEST(TransportPluginProxy, EveryCallCarriesTheTokenAndTheCallersParametersStay) {
  TempDir dir;
  std::string plugin =
      writePlugin(dir, "kivo-transport-p", handshakeEcho(kGoodHandshake) + kWaitForStdinClose);
  auto session =
      launch(Context::background(), plugin, "http://agent", process::currentEnviron(), shortLimits());
  ASSERT_TRUE(session) << session.error().message();
  pid_t pid = (*session)->pid();
  // The test keeps its own reference, so the records can still be read after proxy->destroy().
  auto base = std::make_shared<RecordingTransport>();
  auto proxy = newProxyTransport(base, *session);

  const model::ServiceParams mine{{"Authorization", {"Bearer x"}}, {"X-Trace", {"1"}}};
  const model::ServiceParams before = mine;
  Context ctx = Context::background();
  (void)proxy->sendMessage(ctx, mine, {});
  // The loop is needed although the items are dropped: a stream that is not pulled records
  // nothing, and the count below would fall short.
  for (auto item : proxy->sendStreamingMessage(ctx, mine, {})) (void)item;
  (void)proxy->getTask(ctx, mine, {});
  (void)proxy->listTasks(ctx, mine, {});
  (void)proxy->cancelTask(ctx, mine, {});
  for (auto item : proxy->subscribeToTask(ctx, mine, {})) (void)item;
  (void)proxy->createTaskPushConfig(ctx, mine, {});
  (void)proxy->getTaskPushConfig(ctx, mine, {});
  (void)proxy->listTaskPushConfigs(ctx, mine, {});
  (void)proxy->deleteTaskPushConfig(ctx, mine, {});
  (void)proxy->getExtendedAgentCard(ctx, mine, {});

  EXPECT_EQ(mine, before);
  // Nine plain calls and two streams.
  ASSERT_EQ(base->calls.size(), 11u);
  for (const auto& [op, params] : base->calls) {
    EXPECT_EQ(params.get("kivo-plugin-token"), std::vector<std::string>{"t0k"}) << op;
    // The lower-case name finds the value stored under Authorization, so the lookup ignores case.
    EXPECT_EQ(params.get("authorization"), std::vector<std::string>{"Bearer x"}) << op;
    // The caller's two parameters plus the token: a larger count would mean an extra name, a
    // smaller one a lost parameter.
    EXPECT_EQ(params.size(), 3u) << op;
  }

  // Must stop both the base transport and the plugin. The test still holds the session, so the
  // process has to end through this call and not through a last reference going away.
  EXPECT_FALSE(proxy->destroy());
  EXPECT_TRUE(base->destroyed);
  EXPECT_TRUE(processGone(pid, std::chrono::milliseconds(0)));
}

// Each endpoint must be refused while the transport is built, before any call: an unknown binding,
// an address that does not parse, and a certificate that is not PEM, with an HTTPS and with a gRPC
// address.
TEST(TransportPluginProxy, EndpointsKivoCannotSpeak) {
  struct Case {
    clitransport::Endpoint endpoint;
    std::string wantMessage;
  };
  const Case cases[] = {
      {{.address = "http://127.0.0.1:1", .binding = "SOAP", .protocol = {}, .token = {}, .certPem = {}},
       "plugin advertised unsupported binding \"SOAP\""},
      {{.address = "::not a url", .binding = "HTTP+JSON", .protocol = {}, .token = {}, .certPem = {}},
       "failed to parse endpoint URL: *"},
      {{.address = "https://127.0.0.1:1",
        .binding = "JSONRPC",
        .protocol = {},
        .token = {},
        .certPem = "junk"},
       "no valid certificate found in PEM block"},
      {{.address = "127.0.0.1:1", .binding = "GRPC", .protocol = {}, .token = {}, .certPem = "junk"},
       "no valid certificate found in PEM block"},
  };
  for (const auto& c : cases) {
    auto t = newEndpointTransport(c.endpoint);
    ASSERT_FALSE(t) << c.wantMessage;
    std::string msg = t.error().message();
    if (c.wantMessage.back() == '*') {
      EXPECT_TRUE(startsWith(msg, c.wantMessage.substr(0, c.wantMessage.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.wantMessage);
    }
  }
  // The bindings kivo speaks give a transport without any network access.
  for (std::string binding : {"JSONRPC", "HTTP+JSON", "GRPC"}) {
    // GRPC gets host and port without a scheme, the other two bindings a full URL.
    std::string address = binding == "GRPC" ? "127.0.0.1:1" : "http://127.0.0.1:1/a2a";
    auto t = newEndpointTransport(
        {.address = address, .binding = binding, .protocol = {}, .token = {}, .certPem = {}});
    ASSERT_TRUE(t) << binding << ": " << t.error().message();
    EXPECT_FALSE((*t)->destroy());
  }
}

// A card whose bindings have plugins gets one registration per such binding; the rest stay kivo's.
TEST(TransportPluginLoad, OptionsForTheCardsBindingsWithPlugins) {
  TempDir dir;
  // The file name is the binding in lower case. The script prints no handshake, so loading cannot
  // depend on a running plugin.
  writePlugin(dir, "kivo-transport-jsonrpc", "exit 0\n");
  ScopedPath scoped(dir.path());
  model::AgentCard card;
  // JSONRPC is listed twice and has a plugin, the other two have none: four interfaces must give
  // one option, not two.
  for (std::string binding : {"JSONRPC", "HTTP+JSON", "JSONRPC", "GRPC"}) {
    model::AgentInterface iface;
    iface.url = "http://127.0.0.1:1";
    iface.protocolBinding = binding;
    iface.protocolVersion = "1.0";
    card.supportedInterfaces.push_back(iface);
  }
  auto options = loadForCard(card, {});
  ASSERT_EQ(options.size(), 1u);
  // Starts without the built-in transports, so the entry found after applying the option came from
  // the plugin.
  protocol::client::Factory factory({protocol::client::withoutDefaultTransports()});
  options[0](factory);
  ASSERT_EQ(factory.registry().size(), 1u);
  EXPECT_EQ(factory.registry()[0].binding, "JSONRPC");
  // The key is the interface's version, 1.0, with a v in front.
  EXPECT_EQ(factory.registry()[0].versionKey, "v1.0");

  auto missing = load("MyThing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no transport plugin \"MyThing\" found on PATH (expected a \"kivo-transport-mything\" binary); "
            "available plugins: [jsonrpc]");
}

}  // namespace
}  // namespace kivo::transportplugin
