// kivo against a hostile agent on 127.0.0.1: documents nested a hundred thousand levels deep in every
// place kivo reads JSON (cards, answers, stream items, error bodies, files), and answers that never end
// (a unary body, a card, the data lines of one event). kivo must end with its classified error naming
// the limit, never crash, and keep its memory bounded while it refuses a flood.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/http/test_server.hpp"
#include "support/support.hpp"

namespace kivo::testing {
namespace {

using nlohmann::json;

// About 200 KB of arrays nested a hundred thousand levels deep.
const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');

// An agent message whose metadata holds the deep value.
std::string deepMessage() {
  return R"({"messageId": "m1", "role": "ROLE_AGENT", "parts": [{"text": "hi"}], "metadata": {"deep": )" + kDeep +
         "}}";
}

std::string deepCard() {
  return R"({"name": "Deep", "description": "d", "version": "1",
    "supportedInterfaces": [{"url": "http://127.0.0.1:1/rpc", "protocolBinding": "JSONRPC", "protocolVersion": "1.0"}],
    "capabilities": {"extensions": [{"uri": "urn:deep", "params": {"deep": )" +
         kDeep + R"(}}]}, "defaultInputModes": [], "defaultOutputModes": [], "skills": []})";
}

// The id of a JSON-RPC request, echoed in its answer.
json requestId(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  return body.is_object() && body.contains("id") ? body["id"] : json("1");
}

// Sends `head` and then `line` again and again until `total` bytes went out or kivo hung up.
void flood(httplib::Response& res, const char* type, std::string head, std::string line, size_t total) {
  res.set_chunked_content_provider(type, [head, line, total, sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
    const std::string& piece = sent == 0 ? head : line;
    if (sent >= total) {
      sink.done();
      return true;
    }
    if (!sink.write(piece.data(), piece.size())) return false;
    sent += piece.size();
    return true;
  });
}

class HostileAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& svr = server.svr;
    svr.Get("/deep-card.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(deepCard(), "application/json");
    });
    svr.Post("/deep/rpc", [](const httplib::Request& req, httplib::Response& res) {
      std::string envelope = R"({"jsonrpc": "2.0", "id": )" + requestId(req).dump() + R"(, "result": {"message": )" +
                             deepMessage() + "}}";
      if (req.body.find("SendStreamingMessage") != std::string::npos) {
        res.set_content("data: " + envelope + "\n\n", "text/event-stream");
      } else {
        res.set_content(envelope, "application/json");
      }
    });
    svr.Post("/deep/rest/message:send", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"message": )" + deepMessage() + "}", "application/json");
    });
    svr.Post("/deep/rest/message:stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("data: {\"message\": " + deepMessage() + "}\n\n", "text/event-stream");
    });
    svr.Post("/deep-error/rpc", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 500;
      res.set_content(R"({"jsonrpc": "2.0", "id": )" + requestId(req).dump() +
                          R"(, "error": {"code": -32603, "message": "m", "data": )" + kDeep + "}}",
                      "application/json");
    });
    svr.Post("/deep-error/rest/message:send", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content(R"({"error": {"code": 400, "status": "INVALID_ARGUMENT", "message": "m", "details": )" + kDeep +
                          "}}",
                      "application/json");
    });

    // Floods: four times the limit they meet, so that kivo holding all of it shows in its memory.
    const std::string x(64 * 1024, 'x');
    svr.Post("/flood/rpc", [x](const httplib::Request& req, httplib::Response& res) {
      if (req.body.find("SendStreamingMessage") != std::string::npos) {
        flood(res, "text/event-stream", "data: {\n", "data: " + x + "\n", kEventFlood);
      } else {
        flood(res, "application/json", R"({"jsonrpc": "2.0", "id": )" + requestId(req).dump() + R"(, "result": ")",
              x, kBodyFlood);
      }
    });
    svr.Post("/flood/rest/message:send", [x](const httplib::Request&, httplib::Response& res) {
      flood(res, "application/json", R"({"message": ")", x, kBodyFlood);
    });
    svr.Post("/flood/rest/message:stream", [x](const httplib::Request&, httplib::Response& res) {
      flood(res, "text/event-stream", "data: {\n", "data: " + x + "\n", kEventFlood);
    });
    svr.Get("/flood-card.json", [x](const httplib::Request&, httplib::Response& res) {
      flood(res, "application/json", R"({"name": ")", x, kBodyFlood);
    });
    server.start();
  }

  std::string url(const std::string& path) const { return server.url(path); }

  static constexpr size_t kEventFlood = 40u << 20;
  static constexpr size_t kBodyFlood = 128u << 20;

  TestServer server;
  TempDir dir;
};

struct RefusalCase {
  std::string name;
  std::vector<std::string> args;
  int exit;
  std::string error;  // a part of the error line on standard error
};

void expectRefusals(const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runKivo(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err.substr(0, 400);
    EXPECT_EQ(r.out, "");
  }
}

std::vector<std::string> send(const std::string& endpoint, const std::string& transport, bool stream = false) {
  std::vector<std::string> args = {"send", "--endpoint", endpoint, "--transport", transport};
  if (stream) args.push_back("--stream");
  args.push_back("hi");
  return args;
}

TEST_F(HostileAgent, DocumentsNestedPastTheLimitAreRefusedWhereverKivoReadsJson) {
  dir.write("deep.json", "{\"deep\": " + kDeep + "}");
  const std::string tooDeep = "invalid JSON: nested deeper than 256 levels";
  expectRefusals({
      {"card", {"card", "get", url("/deep-card.json")}, 4, "nested deeper than 256 levels"},
      {"JSON-RPC answer", send(url("/deep/rpc"), "jsonrpc"), 1, "failed to decode response: " + tooDeep},
      {"JSON-RPC stream item", send(url("/deep/rpc"), "jsonrpc", true), 1, "failed to parse SSE data: " + tooDeep},
      {"HTTP+JSON answer", send(url("/deep/rest"), "rest"), 1, tooDeep},
      {"HTTP+JSON stream item", send(url("/deep/rest"), "rest", true), 1, tooDeep},
      // An error body that cannot be read falls back to the HTTP status.
      {"JSON-RPC error body", send(url("/deep-error/rpc"), "jsonrpc"), 1, "unexpected HTTP status: 500"},
      {"HTTP+JSON error body", send(url("/deep-error/rest"), "rest"), 1, "unexpected HTTP status 400"},
      {"data part file", {"send", "--endpoint", url("/deep/rpc"), "--transport", "jsonrpc", "--data-part",
                          dir.file("deep.json")}, 2, tooDeep},
      {"configuration file", {"--config", dir.file("deep.json"), "version"}, 2,
       "parsing JSON config: nested deeper than 256 levels"},
  });
}

TEST_F(HostileAgent, AnswersWithoutEndAreRefusedAtTheirLimitWithMemoryBounded) {
  expectRefusals({
      {"JSON-RPC answer", send(url("/flood/rpc"), "jsonrpc"), 1, "response body larger than 32 MiB"},
      {"HTTP+JSON answer", send(url("/flood/rest"), "rest"), 1, "response body larger than 32 MiB"},
      {"card", {"card", "get", url("/flood-card.json")}, 4, "response body larger than 32 MiB"},
      {"JSON-RPC event", send(url("/flood/rpc"), "jsonrpc", true), 1, "event data larger than 10 MiB"},
      {"HTTP+JSON event", send(url("/flood/rest"), "rest", true), 1, "event data larger than 10 MiB"},
  });
  // The largest resident size any kivo of this test reached: the 32 MiB body limit and what kivo needs
  // besides, well under the 128 MiB each unary flood offered.
  // Under AddressSanitizer (scripts/sanitize) freed memory is held back and shadowed, so the bound only
  // holds for the normal build.
#ifndef __SANITIZE_ADDRESS__
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 100 * 1024) << "peak resident size in KiB";
#endif
}

}  // namespace
}  // namespace kivo::testing
