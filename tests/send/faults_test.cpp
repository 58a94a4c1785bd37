// kivo against a test agent told to fail (--fault-error, --fault-status, --fault-close): the exit
// code, the error line and hint on standard error in text mode, and the error object in JSON mode.
#include <gtest/gtest.h>

#include <map>

#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

const std::string kIOHint = "check connectivity or whether the agent is running";

struct FaultCase {
  std::string fault;                   // key into the agents started below
  std::vector<std::string> transport;  // how kivo reaches the agent's card interface
  bool stream;
  int exit;
  std::string message;  // the error's message: the text after "Error: "
  std::string code;
  std::string a2aCode;  // empty: no "a2aCode"
  std::string hint;     // empty: no hint
};

std::string describe(const FaultCase& c) {
  std::string s = c.fault;
  for (const auto& a : c.transport) s += " " + a;
  return s + (c.stream ? " --stream" : "");
}

TEST(SendToAFaultyAgent, ExitCodeMessageAndClassification) {
  const std::vector<std::string> grpc = {"--transport", "grpc", "--insecure"};
  const std::vector<std::string> rest = {"--transport", "rest"};
  const std::vector<std::string> jsonrpc = {"--transport", "jsonrpc"};
  const std::string bindings = "jsonrpc,rest,grpc";
  std::map<std::string, std::unique_ptr<AgentProcess>> agents;
  for (const auto& [name, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"task-not-found", {"--fault-error", "TASK_NOT_FOUND"}},
           {"content-type", {"--fault-error", "CONTENT_TYPE_NOT_SUPPORTED"}},
           {"invalid-response", {"--fault-error", "INVALID_AGENT_RESPONSE"}},
           {"status-503", {"--fault-status", "503"}},
           {"close", {"--fault-close"}},
       }) {
    std::vector<std::string> argv = options;
    argv.insert(argv.end(), {"--bindings", bindings, "--step-delay", "5"});
    agents[name] = std::make_unique<AgentProcess>(argv);
  }
  const std::string page =
      "<html><body><h1>Injected failure</h1><p>kivo-testagent was told to fail.</p></body></html>";
  const std::string cut = "transfer closed with outstanding read data remaining: unexpected EOF";
  const std::vector<FaultCase> cases = {
      // A protocol error answered by the agent: its reason, on every binding, blocking and streamed.
      {"task-not-found", jsonrpc, false, 1, "failed to send message: injected fault: TASK_NOT_FOUND",
       "KIVOCLI_ERR_PROTOCOL", "TASK_NOT_FOUND", ""},
      {"task-not-found", jsonrpc, true, 1, "streaming error: injected fault: TASK_NOT_FOUND",
       "KIVOCLI_ERR_PROTOCOL", "TASK_NOT_FOUND", ""},
      {"task-not-found", rest, false, 1, "failed to send message: injected fault: TASK_NOT_FOUND",
       "KIVOCLI_ERR_PROTOCOL", "TASK_NOT_FOUND", ""},
      {"task-not-found", rest, true, 1, "streaming error: injected fault: TASK_NOT_FOUND",
       "KIVOCLI_ERR_PROTOCOL", "TASK_NOT_FOUND", ""},
      {"task-not-found", grpc, false, 1, "failed to send message: injected fault: TASK_NOT_FOUND",
       "KIVOCLI_ERR_PROTOCOL", "TASK_NOT_FOUND", ""},
      {"task-not-found", grpc, true, 1, "streaming error: injected fault: TASK_NOT_FOUND",
       "KIVOCLI_ERR_PROTOCOL", "TASK_NOT_FOUND", ""},
      // Over JSON-RPC the reason comes from the error code alone (-32005, -32006).
      {"content-type", jsonrpc, false, 1, "failed to send message: injected fault: CONTENT_TYPE_NOT_SUPPORTED",
       "KIVOCLI_ERR_PROTOCOL", "CONTENT_TYPE_NOT_SUPPORTED", ""},
      {"invalid-response", jsonrpc, false, 1, "failed to send message: injected fault: INVALID_AGENT_RESPONSE",
       "KIVOCLI_ERR_PROTOCOL", "INVALID_AGENT_RESPONSE", ""},
      {"content-type", rest, true, 1, "streaming error: injected fault: CONTENT_TYPE_NOT_SUPPORTED",
       "KIVOCLI_ERR_PROTOCOL", "CONTENT_TYPE_NOT_SUPPORTED", ""},
      {"invalid-response", grpc, false, 1, "failed to send message: injected fault: INVALID_AGENT_RESPONSE",
       "KIVOCLI_ERR_PROTOCOL", "INVALID_AGENT_RESPONSE", ""},
      // An HTTP error status with an HTML page: a server error of the binding.
      {"status-503", jsonrpc, false, 1, "failed to send message: unexpected HTTP status: 503 Service Unavailable",
       "KIVOCLI_ERR_PROTOCOL", "SERVER_ERROR", ""},
      {"status-503", jsonrpc, true, 1, "streaming error: unexpected HTTP status: 503 Service Unavailable",
       "KIVOCLI_ERR_PROTOCOL", "SERVER_ERROR", ""},
      {"status-503", rest, false, 1, "failed to send message: unexpected HTTP status 503: " + page,
       "KIVOCLI_ERR_PROTOCOL", "SERVER_ERROR", ""},
      {"status-503", rest, true, 1, "streaming error: unexpected HTTP status 503: " + page,
       "KIVOCLI_ERR_PROTOCOL", "SERVER_ERROR", ""},
      // gRPC reports it as UNAVAILABLE, which has no reason of its own.
      {"status-503", grpc, false, 1, "failed to send message: injected failure (HTTP status 503)",
       "KIVOCLI_ERR_PROTOCOL", "INTERNAL_ERROR", ""},
      // A connection closed in the middle of an answer: an I/O error.
      {"close", jsonrpc, false, 3, "failed to send message: failed to decode response: " + cut, "KIVOCLI_ERR_IO",
       "", kIOHint},
      {"close", jsonrpc, true, 3, "streaming error: SSE stream error: " + cut, "KIVOCLI_ERR_IO", "", kIOHint},
      {"close", rest, false, 3, "failed to send message: failed to decode response: " + cut, "KIVOCLI_ERR_IO", "",
       kIOHint},
      {"close", rest, true, 3, "streaming error: SSE stream error: " + cut, "KIVOCLI_ERR_IO", "", kIOHint},
      {"close", grpc, true, 1, "streaming error: stream cut short as asked", "KIVOCLI_ERR_PROTOCOL",
       "INTERNAL_ERROR", ""},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(describe(c));
    std::vector<std::string> args = {"send", "-a", agents.at(c.fault)->origin()};
    args.insert(args.end(), c.transport.begin(), c.transport.end());
    if (c.stream) args.push_back("--stream");
    args.push_back("task faulty");

    RunResult text = runKivo(args);
    EXPECT_EQ(text.exitCode, c.exit) << text.err;
    EXPECT_EQ(text.err, "Error: " + c.message + "\n" + (c.hint.empty() ? "" : "hint: " + c.hint + "\n"));

    args.insert(args.end() - 1, {"-o", "jsonl"});
    RunResult js = runKivo(args);
    EXPECT_EQ(js.exitCode, c.exit) << js.err;
    auto lines = jsonLines(js.out);
    ASSERT_FALSE(lines.empty()) << js.out;
    // A stream cut after its first event prints that event before the error.
    EXPECT_EQ(lines.size(), c.fault == "close" && c.stream ? 2u : 1u) << js.out;
    json expected = {{"code", c.code}, {"message", c.message}};
    if (!c.a2aCode.empty()) expected["a2aCode"] = c.a2aCode;
    if (!c.hint.empty()) expected["hint"] = c.hint;
    EXPECT_EQ(lines.back(), json({{"error", expected}}));
  }
}

}  // namespace
}  // namespace kivo::testing
