// `kivo card get` against a loopback HTTP server and card files, run as the built binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/cardfetch/test_server.hpp"
#include "support/support.hpp"

namespace {

using kivo::testing::runKivo;
using kivo::testing::RunOptions;
using kivo::testing::TempDir;
using kivo::testing::TestServer;
using nlohmann::json;

const char* kCard10 = R"({
  "name": "Echo Agent", "description": "Repeats what it is told", "version": "1.4.0",
  "supportedInterfaces": [
    {"url": "http://127.0.0.1:7001/rpc", "protocolBinding": "JSONRPC", "protocolVersion": "0.3.0"},
    {"url": "127.0.0.1:7002", "protocolBinding": "GRPC", "protocolVersion": "0.3.0"}],
  "capabilities": {"streaming": true},
  "defaultInputModes": ["text/plain"], "defaultOutputModes": ["text/plain"],
  "skills": [{"id": "echo", "name": "Echo", "description": "echoes", "tags": ["demo"]}]
})";

// The same agent as published by a 0.3 agent.
const char* kCard03 = R"({
  "name": "Echo Agent", "description": "Repeats what it is told", "version": "1.4.0",
  "protocolVersion": "0.3.0", "url": "http://127.0.0.1:7001/rpc", "preferredTransport": "JSONRPC",
  "additionalInterfaces": [{"url": "http://127.0.0.1:7001/rpc", "transport": "JSONRPC"},
                           {"url": "127.0.0.1:7002", "transport": "GRPC"}],
  "capabilities": {"streaming": true},
  "defaultInputModes": ["text/plain"], "defaultOutputModes": ["text/plain"],
  "skills": [{"id": "echo", "name": "Echo", "description": "echoes", "tags": ["demo"]}]
})";

const char* kSummary =
    "Name:         Echo Agent\n"
    "Description:  Repeats what it is told\n"
    "Version:      1.4.0\n"
    "Interfaces:\n"
    "  JSONRPC (A2A v0.3.0)   http://127.0.0.1:7001/rpc\n"
    "  GRPC (A2A v0.3.0)      127.0.0.1:7002\n"
    "Streaming:    true\n"
    "Skills:\n"
    "  echo                 Echo\n";

const char* kSkillHint =
    "hint: if you are an agent, your kivo skill may be out of date \xE2\x80\x94 run `kivo skill` for the "
    "current "
    "commands and update your local copy\n";

class CardGet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto serve = [](const char* body) {
      return [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
      };
    };
    auto status = [](int code) {
      return [code](const httplib::Request&, httplib::Response& res) { res.status = code; };
    };
    server.server().Get("/.well-known/agent-card.json", serve(kCard10));
    server.server().Get("/v03/agent-card.json", serve(kCard03));
    server.server().Get("/forbidden.json", status(403));
    server.server().Get("/broken.json", status(502));
    server.server().Get("/not-a-card.json", serve(R"({"securitySchemes": {"x": {"type": "kerberos"}}})"));
    server.server().Get("/catalog.json", serve(R"({"specVersion": "1.0", "entries": []})"));
    server.start();
  }
  std::string host() const { return "localhost:" + std::to_string(server.port()); }
  std::string url(const std::string& path) const { return server.origin() + path; }

  TestServer server;
};

TEST_F(CardGet, FetchesTheWellKnownCardOfALoopbackHost) {
  auto r = runKivo({"card", "get", host()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kSummary);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(server.seen().empty());
  EXPECT_EQ(server.seen().back().path, "/.well-known/agent-card.json");

  // The same through --agent-card, and through the environment.
  EXPECT_EQ(runKivo({"card", "get", "-a", host()}).out, kSummary);
  RunOptions env;
  env.env["KIVOCLI_AGENT_CARD"] = host();
  EXPECT_EQ(runKivo({"card", "get"}, env).out, kSummary);
}

TEST_F(CardGet, BothCardGenerationsPrintTheSameSummary) {
  auto v10 = runKivo({"card", "get", url("/")});
  auto v03 = runKivo({"card", "get", url("/v03/agent-card.json")});
  ASSERT_EQ(v10.exitCode, 0) << v10.err;
  ASSERT_EQ(v03.exitCode, 0) << v03.err;
  EXPECT_EQ(v03.out, v10.out);

  // -o json prints the 1.0 form, whatever generation the agent published.
  auto j = runKivo({"card", "get", url("/v03/agent-card.json"), "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j.err;
  json card = json::parse(j.out);
  EXPECT_EQ(card, json::parse(runKivo({"card", "get", host(), "-o", "jsonl"}).out));
  EXPECT_FALSE(card.contains("url"));
  EXPECT_FALSE(card.contains("preferredTransport"));
  ASSERT_EQ(card["supportedInterfaces"].size(), 2u);
  EXPECT_EQ(card["supportedInterfaces"][1]["protocolBinding"], "GRPC");
  EXPECT_EQ(j.out.rfind("{\n  \"supportedInterfaces\": [", 0), 0u) << j.out;
}

TEST_F(CardGet, ReadsCardFiles) {
  TempDir dir;
  dir.write("agent-card.json", kCard03);
  RunOptions in;
  in.cwd = dir.path();
  auto relative = runKivo({"card", "get", "./agent-card.json"}, in);
  ASSERT_EQ(relative.exitCode, 0) << relative.err;
  EXPECT_EQ(relative.out, kSummary);
  auto absolute = runKivo({"card", "get", dir.file("agent-card.json")});
  EXPECT_EQ(absolute.out, kSummary);
}

TEST_F(CardGet, SendsServiceParametersWithTheFetch) {
  auto r = runKivo({"card", "get", host(), "--svc-param", "X-Api-Key=k1", "--svc-param", "x-api-key:k2",
                    "--auth", "Bearer tok"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto headers = server.seen().back().headers;
  ASSERT_EQ(headers.count("X-Api-Key"), 1u);
  EXPECT_EQ(headers.find("X-Api-Key")->second, "k1, k2");
  EXPECT_EQ(headers.find("Authorization")->second, "Bearer tok");
}

TEST_F(CardGet, ClassifiedFailures) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string errText;  // expected on standard error
  };
  const Case cases[] = {
      {{"card", "get", url("/forbidden.json")},
       4,
       "Error: failed to resolve agent card: card request failed, status: 403 Forbidden\n"
       "hint: pass or check credentials (--auth, --svc-param or --credential-helper); if the agent uses "
       "OAuth, run `kivo auth login` and retry with --oauth auto\n"},
      {{"card", "get", url("/broken.json")},
       4,
       "Error: failed to resolve agent card: card request failed, status: 502 Bad Gateway\n"
       "hint: the agent failed to serve its card, check its logs or retry\n"},
      {{"card", "get", url("/not-a-card.json")},
       4,
       "Error: failed to resolve agent card: card parsing failed: unknown security scheme type \"kerberos\"\n"
       "hint: check the --agent-card reference (host, full card URL, or local file path)\n"},
  };
  for (const auto& c : cases) {
    auto r = runKivo(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << c.args[2];
    EXPECT_EQ(r.err, c.errText) << c.args[2];
    EXPECT_EQ(r.out, "");
  }

  auto catalog = runKivo({"card", "get", url("/catalog.json")});
  EXPECT_EQ(catalog.exitCode, 4);
  EXPECT_NE(catalog.err.find("is an AI Catalog"), std::string::npos) << catalog.err;

  auto j = runKivo({"card", "get", url("/forbidden.json"), "-o", "json"});
  EXPECT_EQ(j.exitCode, 4);
  json e = json::parse(j.out)["error"];
  EXPECT_EQ(e["code"], "KIVOCLI_ERR_CARD_INVALID");
  EXPECT_EQ(e["message"], "failed to resolve agent card: card request failed, status: 403 Forbidden");

  server.stop();
  auto refused = runKivo({"card", "get", host()});
  EXPECT_EQ(refused.exitCode, 3) << refused.err;
  EXPECT_NE(refused.err.find("hint: check the agent is running and the --agent-card reference is correct\n"),
            std::string::npos)
      << refused.err;
}

// A card URL that carries a password and a query key is never printed whole, whatever fails and
// whichever command resolves the card: the password shows as "***" and the query is dropped.
TEST_F(CardGet, CredentialsInTheCardURLAreNeverPrinted) {
  TestServer gone;  // a loopback port that refuses connections
  gone.start();
  const std::string refusedAuthority = "127.0.0.1:" + std::to_string(gone.port());
  gone.stop();
  const std::string refused = "http://user:pw-SECRET@" + refusedAuthority + "/card.json?key=q-SECRET";
  const std::string refusedShown = "http://user:***@" + refusedAuthority + "/card.json";
  const std::string forbidden =
      "http://user:pw-SECRET@127.0.0.1:" + std::to_string(server.port()) + "/forbidden.json?key=q-SECRET";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string shown;  // expected in the output, where kivo names the URL
  };
  const Case cases[] = {
      {{"card", "get", refused, "-v"}, 3, refusedShown},
      {{"card", "get", refused, "-o", "json"}, 3, refusedShown},
      {{"send", "-a", refused, "-v", "hi"}, 3, refusedShown},
      {{"send", "-a", refused, "-o", "jsonl", "hi"}, 3, refusedShown},
      {{"card", "get", forbidden, "-v"}, 4, "status: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    auto r = runKivo(c.args);
    const std::string all = r.out + r.err;
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    EXPECT_EQ(r.exitCode, c.exit) << all;
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
    EXPECT_NE(all.find(c.shown), std::string::npos) << all;
  }
}

TEST_F(CardGet, UsageErrorsComeBeforeAnyRequest) {
  TempDir dir;
  dir.write("empty.pem", "no certificates here\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"card", "get"}, "specify the agent card URL as an argument or with --agent-card"},
      {{"card", "get", host(), "extra"}, "accepts at most 1 arg(s), received 2"},
      {{"card", "get", "https://"}, "invalid agent card reference \"https://\": missing host"},
      {{"card", "get", dir.file("missing.json")},
       "agent card file \"" + dir.file("missing.json") + "\": stat " + dir.file("missing.json") +
           ": no such file or directory"},
      {{"card", "get", host(), "--ca-cert", dir.file("empty.pem")},
       "reading --ca-cert \"" + dir.file("empty.pem") + "\": no PEM certificates found"},
      {{"card", "get", host(), "--svc-param", "novalue"},
       "invalid argument \"novalue\" for \"--svc-param\" flag: expected key=value or key:value, got "
       "\"novalue\""},
  };
  for (const auto& c : cases) {
    auto r = runKivo(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + kSkillHint);
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(CardGetUnixSocket, FetchesOverTheSocketWhateverTheHost) {
  TempDir dir;
  TestServer server;
  server.server().Get("/.well-known/agent-card.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kCard10, "application/json");
  });
  server.startUnix(dir.file("agent.sock"));
  // No proxy from the environment is used for the socket either.
  RunOptions opts;
  opts.env["HTTP_PROXY"] = "http://127.0.0.1:9";
  opts.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
  auto r =
      runKivo({"card", "get", "http://agent.invalid:8080", "--unix-socket", dir.file("agent.sock")}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kSummary);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].path, "/.well-known/agent-card.json");
}

}  // namespace
