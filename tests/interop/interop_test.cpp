// Interoperability: kivo against the server side of the official JavaScript A2A SDK (server.mjs in
// this folder, installed by install.sh into the build tree).
//
// Each kivo scenario runs against every (protocol version, binding) of the peer, with kivo connected
// directly to that one interface (-e URL --transport NAME), so a binding is never replaced silently
// by another one. Whether a scenario runs is decided by kKivoSupports, the fixed list of what kivo
// supports, never by what kivo happens to print: on a supported target every scenario must pass (a
// "no compatible transports found" there is a failure), and on any other target kivo must still say
// it has no transport, so that a transport that arrives is added to the list rather than skipped
// silently. To cover a new binding or version, add a row to kTargets; when kivo gains a transport, add
// it to kKivoSupports; to cover a new command, add a TEST_P.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "support/support.hpp"
#include "testagent/agent_process.hpp"

namespace {

using json = nlohmann::json;
using kivo::testing::RunResult;

struct Target {
  std::string peer;             // "sdk" (the JavaScript SDK's server) or "testagent" (kivo-testagent)
  std::string version;          // protocol version the peer speaks: "1.0" or "0.3"
  std::string transport;        // kivo's --transport name
  std::string protocolBinding;  // the binding name in the card
};

void PrintTo(const Target& t, std::ostream* os) {
  *os << t.protocolBinding << " " << t.version;
}

// The SDK's server is the interoperability peer proper. kivo-testagent runs the same scenarios: it is
// stricter about request shapes (unknown or misspelt keys are refused) where the SDK is lenient.
const std::vector<Target> kTargets{
    {"sdk", "1.0", "jsonrpc", "JSONRPC"},
    {"sdk", "1.0", "rest", "HTTP+JSON"},
    {"sdk", "1.0", "grpc", "GRPC"},
    {"sdk", "0.3", "jsonrpc", "JSONRPC"},
    {"sdk", "0.3", "rest", "HTTP+JSON"},
    {"sdk", "0.3", "grpc", "GRPC"},
    {"testagent", "1.0", "jsonrpc", "JSONRPC"},
    {"testagent", "1.0", "rest", "HTTP+JSON"},
    {"testagent", "1.0", "grpc", "GRPC"},
    {"testagent", "0.3", "jsonrpc", "JSONRPC"},
    {"testagent", "0.3", "rest", "HTTP+JSON"},
    {"testagent", "0.3", "grpc", "GRPC"},
};

// The (protocol version, binding) pairs kivo has a transport for. Scenarios on these never skip.
const std::vector<std::pair<std::string, std::string>> kKivoSupports{
    {"1.0", "JSONRPC"},
    {"1.0", "HTTP+JSON"},
    {"1.0", "GRPC"},
    {"0.3", "JSONRPC"},
    {"0.3", "HTTP+JSON"},
    {"0.3", "GRPC"},
};

bool kivoSupports(const std::string& version, const std::string& protocolBinding) {
  return std::find(kKivoSupports.begin(), kKivoSupports.end(), std::make_pair(version, protocolBinding)) !=
         kKivoSupports.end();
}

bool kivoSupportsVersion(const std::string& version) {
  return std::any_of(kKivoSupports.begin(), kKivoSupports.end(),
                     [&](const auto& s) { return s.first == version; });
}

constexpr std::string_view kNoTransport = "no compatible transports found";

bool saysNoTransport(const RunResult& r) {
  // (In the JSON output modes kivo reports its errors on standard output.)
  return r.exitCode != 0 && (r.out + r.err).find(kNoTransport) != std::string::npos;
}

std::optional<std::string> peerMissing() {
  if (!std::filesystem::exists(std::string(KIVO_INTEROP_DIR) + "/node_modules/@a2a-js/sdk/package.json"))
    return std::string("the interop peer is not installed; run tests/interop/install.sh ") + KIVO_INTEROP_DIR;
  return std::nullopt;
}

std::vector<std::string> peerArgv(const std::string& kind, const std::string& version) {
  if (kind == "testagent")
    return {kivo::testing::testAgentBinary(),
            "--exit-on-stdin-eof",
            "--bindings",
            "jsonrpc,rest,grpc",
            "--step-delay",
            "5"};
  return {"node", KIVO_INTEROP_SERVER, "--modules", KIVO_INTEROP_DIR, "--version", version};
}

// A running peer agent speaking one protocol version.
class Peer {
 public:
  explicit Peer(const std::string& version, const std::string& kind = "sdk")
      : kind_(kind), version_(version), process_(peerArgv(kind, version)) {
    // The card in its 1.0 form lists every interface (at the peer's version) with its URL.
    card_ = fetchCard({{"A2A-Version", "1.0"}});
  }

  const std::string& cardUrl() const { return process_.readyLine(); }
  std::string origin() const { return cardUrl().substr(0, cardUrl().find("/.well-known/")); }
  const json& card() const { return card_; }

  json fetchCard(const httplib::Headers& headers) const {
    httplib::Client c(origin());
    c.set_read_timeout(10, 0);
    auto res = c.Get("/.well-known/agent-card.json", headers);
    if (!res || res->status != 200) throw std::runtime_error("the peer did not serve its card");
    return json::parse(res->body);
  }

  std::string interfaceUrl(const std::string& protocolBinding) const {
    // kivo-testagent's 0.3 face has its own HTTP paths; its gRPC port serves both generations.
    if (kind_ == "testagent" && version_ == "0.3" && protocolBinding == "JSONRPC") return origin() + "/v03/jsonrpc";
    if (kind_ == "testagent" && version_ == "0.3" && protocolBinding == "HTTP+JSON") return origin() + "/v03/rest";
    for (const auto& i : card_["supportedInterfaces"])
      if (i["protocolBinding"] == protocolBinding) return i["url"];
    throw std::runtime_error("the peer's card lists no " + protocolBinding + " interface");
  }

 private:
  std::string kind_, version_;
  kivo::testing::ServerProcess process_;
  json card_;
};

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Whether the built kivo has a command: its help shows the command's own usage line (the help of
// an unknown command falls back to the root's).
bool kivoHas(const std::vector<std::string>& command) {
  static std::map<std::vector<std::string>, bool> known;
  auto it = known.find(command);
  if (it != known.end()) return it->second;
  std::vector<std::string> args = command;
  args.push_back("--help");
  RunResult r = kivo::testing::runKivo(args);
  return known[command] =
             r.exitCode == 0 && r.out.find("Usage:\n  kivo " + joined(command)) != std::string::npos;
}

// Each line of a JSON-lines output as one value.
std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> values;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (!line.empty()) values.push_back(json::parse(line));
    pos = end + 1;
  }
  return values;
}

std::string textOf(const json& parts) {
  std::string s;
  for (const auto& p : parts)
    if (p.contains("text")) s += p["text"].get<std::string>();
  return s;
}

std::string kindOf(const json& event) {
  return event.begin().key();
}

// kivo has every command these scenarios use; a command that goes missing fails them.
#define REQUIRE_KIVO_COMMAND(...) \
  ASSERT_TRUE(kivoHas({__VA_ARGS__})) << "kivo has no `" << joined({__VA_ARGS__}) << "` command"

class KivoInterop : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    if (GetParam().peer == "sdk")
      if (auto why = peerMissing()) GTEST_SKIP() << *why;
  }

  // The peer starts on first use, so scenarios that skip cost no peer.
  Peer& peer() {
    if (!peer_) peer_ = std::make_unique<Peer>(GetParam().version, GetParam().peer);
    return *peer_;
  }

  // kivo's options that connect it to exactly this interface.
  std::vector<std::string> targetArgs() {
    const Target& t = GetParam();
    std::vector<std::string> a{
        "-e", peer().interfaceUrl(t.protocolBinding), "--transport", t.transport, "-o", "jsonl"};
    if (t.version == "0.3") a.insert(a.end(), {"--a2a-version", "0.3"});
    if (t.transport == "grpc") a.push_back("--insecure");
    return a;
  }

  RunResult runOnTarget(std::vector<std::string> command) {
    std::vector<std::string> args = command;
    for (const auto& a : targetArgs()) args.push_back(a);
    RunResult r = kivo::testing::runKivo(args);
    lastCommand_ = "kivo " + joined(args);
    lastRun_ = r;
    return r;
  }

  bool supported() const { return kivoSupports(GetParam().version, GetParam().protocolBinding); }

  // The message for a failed expectation on a run.
  std::string explain(const RunResult& r) const {
    return lastCommand_ + "\nexit " + std::to_string(r.exitCode) + "\nstdout:\n" + r.out + "\nstderr:\n" +
           r.err;
  }

  // Sends a message and returns the single event kivo printed for it.
  json sendOne(const std::vector<std::string>& extra, const std::string& text, RunResult& r) {
    std::vector<std::string> cmd{"send"};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back(text);
    r = runOnTarget(cmd);
    if (r.exitCode != 0) return json();
    auto lines = jsonLines(r.out);
    return lines.size() == 1 ? lines[0] : json();
  }

  std::unique_ptr<Peer> peer_;
  std::string lastCommand_;
  RunResult lastRun_;
};

// After a scenario's first kivo run: on a target kivo does not support, the run must have said that
// kivo has no transport for it, and the scenario skips; on a supported target it goes on (and a
// missing transport fails it like any other failed run).
#define SKIP_IF_UNSUPPORTED()                                                                            \
  do {                                                                                                   \
    if (!supported()) {                                                                                  \
      ASSERT_TRUE(saysNoTransport(lastRun_))                                                             \
          << GetParam().protocolBinding << " " << GetParam().version                                     \
          << " is not in kKivoSupports, yet kivo did not refuse it as unsupported; if kivo has a "       \
             "transport for it now, add it to kKivoSupports\n"                                           \
          << explain(lastRun_);                                                                          \
      GTEST_SKIP() << "kivo has no " << GetParam().protocolBinding << " " << GetParam().version          \
                   << " transport yet";                                                                  \
    }                                                                                                    \
    ASSERT_FALSE(saysNoTransport(lastRun_)) << "kivo lost its " << GetParam().protocolBinding << " "    \
                                            << GetParam().version << " transport\n"                      \
                                            << explain(lastRun_);                                        \
  } while (0)

TEST_P(KivoInterop, SendBlockingGetsMessagesAndFinishedTasks) {
  REQUIRE_KIVO_COMMAND("send");
  RunResult r;
  json echo = sendOne({}, "echo hello from kivo", r);
  SKIP_IF_UNSUPPORTED();
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  ASSERT_TRUE(echo.contains("message")) << explain(r);
  EXPECT_EQ(echo["message"]["role"], "ROLE_AGENT");
  EXPECT_EQ(textOf(echo["message"]["parts"]), "hello from kivo");

  json task = sendOne({}, "task go", r);
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  ASSERT_TRUE(task.contains("task")) << explain(r);
  EXPECT_EQ(task["task"]["status"]["state"], "TASK_STATE_COMPLETED") << explain(r);
  EXPECT_EQ(textOf(task["task"]["artifacts"][0]["parts"]), "Result for: go. Done.\n") << explain(r);

  json failed = sendOne({}, "fail", r);
  ASSERT_EQ(r.exitCode, 0) << explain(r);  // an exchange that worked exits 0 whatever the task's state
  EXPECT_EQ(failed["task"]["status"]["state"], "TASK_STATE_FAILED") << explain(r);
}

TEST_P(KivoInterop, SendStreamingPrintsEveryEvent) {
  REQUIRE_KIVO_COMMAND("send");
  RunResult r = runOnTarget({"send", "--stream", "task streamed"});
  SKIP_IF_UNSUPPORTED();
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  auto events = jsonLines(r.out);
  ASSERT_GE(events.size(), 5u) << explain(r);
  EXPECT_EQ(kindOf(events.front()), "task") << explain(r);
  EXPECT_EQ(kindOf(events.back()), "statusUpdate") << explain(r);
  EXPECT_EQ(events.back()["statusUpdate"]["status"]["state"], "TASK_STATE_COMPLETED") << explain(r);
  std::string artifact;
  int chunks = 0;
  for (const auto& e : events)
    if (e.contains("artifactUpdate")) {
      artifact += textOf(e["artifactUpdate"]["artifact"]["parts"]);
      EXPECT_EQ(e["artifactUpdate"].value("append", false), chunks > 0) << explain(r);
      ++chunks;
    }
  EXPECT_EQ(chunks, 3) << explain(r);
  EXPECT_EQ(artifact, "Result for: streamed. Done.\n");
}

TEST_P(KivoInterop, ReplyOnTaskContinuesInputRequired) {
  REQUIRE_KIVO_COMMAND("send");
  RunResult r;
  json asked = sendOne({}, "input", r);
  SKIP_IF_UNSUPPORTED();
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  ASSERT_EQ(asked["task"]["status"]["state"], "TASK_STATE_INPUT_REQUIRED") << explain(r);
  const std::string id = asked["task"]["id"];

  json done = sendOne({"--task-id", id}, "blue", r);
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  EXPECT_EQ(done["task"]["id"], id);
  EXPECT_EQ(done["task"]["status"]["state"], "TASK_STATE_COMPLETED") << explain(r);
}

TEST_P(KivoInterop, TaskCommandsGetListAndCancel) {
  REQUIRE_KIVO_COMMAND("send");
  REQUIRE_KIVO_COMMAND("task", "get");
  REQUIRE_KIVO_COMMAND("task", "list");
  REQUIRE_KIVO_COMMAND("task", "cancel");
  RunResult r;
  json started = sendOne({"--async"}, "cancelme", r);
  SKIP_IF_UNSUPPORTED();
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  const std::string id = started["task"]["id"];

  r = runOnTarget({"task", "get", id});
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  auto got = jsonLines(r.out);
  ASSERT_EQ(got.size(), 1u) << explain(r);
  EXPECT_EQ(got[0]["task"]["id"], id);

  if (GetParam().version == "1.0") {
    // Listing tasks came with protocol 1.0; 0.3 agents have no such operation.
    r = runOnTarget({"task", "list"});
    ASSERT_EQ(r.exitCode, 0) << explain(r);
    auto listed = jsonLines(r.out);
    ASSERT_EQ(listed.size(), 1u) << explain(r);
    bool found = false;
    for (const auto& t : listed[0]["tasks"]) found = found || t["id"] == id;
    EXPECT_TRUE(found) << explain(r);
  }

  r = runOnTarget({"task", "cancel", id});
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  auto cancelled = jsonLines(r.out);
  ASSERT_EQ(cancelled.size(), 1u) << explain(r);
  json task = cancelled[0].contains("task") ? cancelled[0]["task"] : cancelled[0];
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_CANCELED") << explain(r);
}

TEST_P(KivoInterop, SubscribeFollowsARunningTask) {
  REQUIRE_KIVO_COMMAND("send");
  REQUIRE_KIVO_COMMAND("task", "subscribe");
  RunResult r;
  json started = sendOne({"--async"}, "slow 2", r);
  SKIP_IF_UNSUPPORTED();
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  const std::string id = started["task"]["id"];

  r = runOnTarget({"task", "subscribe", id});
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  auto events = jsonLines(r.out);
  ASSERT_GE(events.size(), 2u) << explain(r);
  EXPECT_EQ(kindOf(events.back()), "statusUpdate") << explain(r);
  EXPECT_EQ(events.back()["statusUpdate"]["taskId"], id);
  EXPECT_EQ(events.back()["statusUpdate"]["status"]["state"], "TASK_STATE_COMPLETED") << explain(r);
}

TEST_P(KivoInterop, PushConfigCreateGetListDelete) {
  REQUIRE_KIVO_COMMAND("send");
  for (const char* sub : {"create", "get", "list", "delete"})
    REQUIRE_KIVO_COMMAND("task", "push-config", sub);
  RunResult r;
  json asked = sendOne({}, "input", r);  // a task that stays open
  SKIP_IF_UNSUPPORTED();
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  const std::string id = asked["task"]["id"];
  // A loopback URL that nothing listens on: the peer stores it and never posts to it.
  const std::string hook = "http://127.0.0.1:9/hook";

  r = runOnTarget({"task", "push-config", "create", id, "--url", hook, "--id", "h1", "--token", "tok-1"});
  // Over HTTP+JSON the SDK peer answers this create with 201 Created; kivo takes it as done.
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  auto created = jsonLines(r.out);
  ASSERT_EQ(created.size(), 1u) << explain(r);
  EXPECT_EQ(created[0]["taskId"], id);
  EXPECT_EQ(created[0]["id"], "h1");
  EXPECT_EQ(created[0]["url"], hook);

  r = runOnTarget({"task", "push-config", "get", id, "h1"});
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  EXPECT_EQ(jsonLines(r.out).at(0)["url"], hook) << explain(r);

  r = runOnTarget({"task", "push-config", "list", id});
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  auto listed = jsonLines(r.out);
  ASSERT_EQ(listed.size(), 1u) << explain(r);
  ASSERT_EQ(listed[0].size(), 1u) << explain(r);
  EXPECT_EQ(listed[0][0]["id"], "h1");

  r = runOnTarget({"task", "push-config", "delete", id, "h1"});
  // Likewise the delete is answered 204 No Content over HTTP+JSON.
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  EXPECT_EQ(jsonLines(r.out).at(0), (json{{"deleted", true}, {"id", "h1"}, {"taskId", id}})) << explain(r);
  r = runOnTarget({"task", "push-config", "list", id});
  ASSERT_EQ(r.exitCode, 0) << explain(r);
  EXPECT_EQ(jsonLines(r.out).at(0), json::array()) << explain(r);
}

std::string targetName(const ::testing::TestParamInfo<Target>& info) {
  std::string v = info.param.version == "1.0" ? "v10" : "v03";
  return info.param.peer + "_" + v + "_" + info.param.transport;
}

INSTANTIATE_TEST_SUITE_P(Bindings, KivoInterop, ::testing::ValuesIn(kTargets), targetName);

// ---- checks of the peer itself (they need no kivo command) and of card resolution ----

class PeerCard : public ::testing::TestWithParam<std::string> {};

TEST_P(PeerCard, KivoReadsTheCard) {
  if (auto why = peerMissing()) GTEST_SKIP() << *why;
  REQUIRE_KIVO_COMMAND("card", "get");
  const std::string version = GetParam();
  Peer peer(version);
  RunResult r = kivo::testing::runKivo({"card", "get", peer.cardUrl(), "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  json card = json::parse(r.out);
  EXPECT_EQ(card["name"], "kivo interop peer");
  ASSERT_EQ(card["supportedInterfaces"].size(), 3u) << r.out;
  std::vector<std::string> bindings;
  for (const auto& i : card["supportedInterfaces"]) {
    bindings.push_back(i["protocolBinding"]);
    EXPECT_EQ(i["protocolVersion"].get<std::string>().substr(0, 3), version) << r.out;
  }
  EXPECT_EQ(bindings, (std::vector<std::string>{"JSONRPC", "HTTP+JSON", "GRPC"}));
}

TEST_P(PeerCard, SendThroughTheCardPicksAWorkingInterface) {
  if (auto why = peerMissing()) GTEST_SKIP() << *why;
  REQUIRE_KIVO_COMMAND("send");
  Peer peer(GetParam());
  RunResult r = kivo::testing::runKivo({"send", "-a", peer.cardUrl(), "-o", "jsonl", "echo via the card"});
  if (!kivoSupportsVersion(GetParam())) {
    ASSERT_TRUE(saysNoTransport(r)) << "protocol " << GetParam()
                                    << " is not in kKivoSupports, yet kivo did not refuse it as "
                                       "unsupported; if kivo has a transport for it now, add it\n"
                                    << r.out << r.err;
    GTEST_SKIP() << "kivo has no transport for protocol " << GetParam() << " yet";
  }
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(textOf(lines[0]["message"]["parts"]), "via the card");
}

INSTANTIATE_TEST_SUITE_P(Versions, PeerCard, ::testing::Values("1.0", "0.3"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "1.0" ? std::string("v10") : std::string("v03");
                         });

TEST(InteropPeer, ServesItsCardInTheFormOfItsVersion) {
  if (auto why = peerMissing()) GTEST_SKIP() << *why;
  for (const std::string version : {"1.0", "0.3"}) {
    SCOPED_TRACE(version);
    Peer peer(version);
    const json& modern = peer.card();
    ASSERT_EQ(modern["supportedInterfaces"].size(), 3u);
    for (const auto& i : modern["supportedInterfaces"]) {
      EXPECT_EQ(i["protocolVersion"], version);
      EXPECT_EQ(i["url"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
    }
    // A request without a version header gets the 0.3 form from a peer that speaks 0.3.
    json plain = peer.fetchCard({});
    EXPECT_EQ(plain.contains("preferredTransport"), version == "0.3") << plain.dump();
  }
}

// The peer refuses what a faulty client would send, so the scenarios above would catch it.
TEST(InteropPeer, RefusesCallsWithoutTheVersionHeaderOrWithWrongNames) {
  if (auto why = peerMissing()) GTEST_SKIP() << *why;
  Peer peer("1.0");
  httplib::Client c(peer.origin());
  c.set_read_timeout(10, 0);
  const std::string send =
      R"({"jsonrpc":"2.0","id":"1","method":"SendMessage","params":{"message":{"messageId":"m1","role":"ROLE_USER","parts":[{"text":"echo hi"}]}}})";
  struct Case {
    std::string name;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int httpStatus;
    int rpcCode;  // 0: a REST answer
  };
  const std::vector<Case> cases{
      {"valid call", "/a2a/jsonrpc", {{"A2A-Version", "1.0"}}, send, 200, 0},
      {"no version header", "/a2a/jsonrpc", {}, send, 200, -32009},
      {"0.3 method name",
       "/a2a/jsonrpc",
       {{"A2A-Version", "1.0"}},
       R"({"jsonrpc":"2.0","id":"1","method":"message/send","params":{}})",
       200,
       -32601},
      {"misspelt REST path",
       "/a2a/rest/messages:send",
       {{"A2A-Version", "1.0"}},
       R"({"message":{}})",
       404,
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = c.Post(tc.path, tc.headers, tc.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.httpStatus) << res->body;
    if (tc.rpcCode != 0) {
      EXPECT_EQ(json::parse(res->body)["error"]["code"], tc.rpcCode) << res->body;
    } else if (tc.httpStatus == 200) {
      EXPECT_EQ(json::parse(res->body)["result"]["message"]["parts"][0]["text"], "hi") << res->body;
    }
  }
}

}  // namespace
