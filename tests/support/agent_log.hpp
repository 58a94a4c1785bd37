// Shared pieces of the tests that run kivo's messaging commands (send, task, push-config) against the
// test agent: the requests the agent received, and kivo's JSON-lines output.
//
// Reading the agent's request log never quietly gives an empty list: when the log cannot be read the
// current test fails, so "the agent was never contacted" is only ever concluded from a log that was read.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "testagent/agent_process.hpp"

namespace kivo::testing {

using json = nlohmann::json;

// The calls the agent received (card fetches included), oldest first. A log that cannot be read fails
// the current test (and gives an empty list).
inline std::vector<json> agentRequests(const AgentProcess& agent) {
  httplib::Client http("127.0.0.1", agent.port());
  auto res = http.Get("/_testagent/requests");
  if (!res) {
    ADD_FAILURE() << "cannot read the test agent's request log: " << httplib::to_string(res.error());
    return {};
  }
  if (res->status != 200) {
    ADD_FAILURE() << "the test agent's request log answered " << res->status << ": " << res->body;
    return {};
  }
  json log = json::parse(res->body, nullptr, false);
  if (!log.is_array()) {
    ADD_FAILURE() << "the test agent's request log is not a JSON array: " << res->body;
    return {};
  }
  return log.get<std::vector<json>>();
}

inline void clearRequests(const AgentProcess& agent) {
  httplib::Client http("127.0.0.1", agent.port());
  auto res = http.Delete("/_testagent/requests");
  if (!res || res->status / 100 != 2) ADD_FAILURE() << "cannot clear the test agent's request log";
}

// The calls of one operation ("SendMessage", "GetTask"...).
inline std::vector<json> callsOf(const AgentProcess& agent, const std::string& operation) {
  std::vector<json> out;
  for (auto& r : agentRequests(agent)) {
    if (r.value("operation", "") == operation) out.push_back(r);
  }
  return out;
}

// One JSON value per non-empty line.
inline std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty()) out.push_back(json::parse(line));
    pos = end + 1;
  }
  return out;
}

inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A task started with `send --async` on the agent's card; its id.
inline std::string startTask(const AgentProcess& agent, const std::string& text) {
  RunResult r = runKivo({"send", "-a", agent.origin(), "--async", "-o", "json", text});
  if (r.exitCode != 0) return {};
  return json::parse(r.out)["task"]["id"].get<std::string>();
}

}  // namespace kivo::testing
