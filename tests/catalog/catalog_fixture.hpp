// The fixture of the catalog command tests: a loopback catalog server, a store directory of the test's
// own, and kivo run as the built binary against that store.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aicatalog/catalog_server.hpp"
#include "support/support.hpp"

namespace kivo::testing {

// A 1.0 Agent Card named `name` with one JSON-RPC interface.
inline CatalogJson agentCard(const std::string& name) {
  return CatalogJson{{"name", name},
                     {"description", "an agent"},
                     {"version", "1.0.0"},
                     {"supportedInterfaces",
                      {{{"url", "http://127.0.0.1:9/rpc"}, {"protocolBinding", "JSONRPC"}, {"protocolVersion", "1.0"}}}},
                     {"capabilities", CatalogJson::object()},
                     {"defaultInputModes", {"text/plain"}},
                     {"defaultOutputModes", {"text/plain"}},
                     {"skills", CatalogJson::array()}};
}

// An A2A agent entry whose card is embedded.
inline CatalogJson embeddedAgent(const std::string& identifier, const std::string& cardName,
                                 const std::string& version = "") {
  CatalogJson e = {{"identifier", identifier}, {"type", "application/a2a-agent-card+json"}, {"data", agentCard(cardName)}};
  if (!version.empty()) e["version"] = version;
  return e;
}

// The first line of a text (an error message without what follows it).
inline std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The text of the "hint: " line of kivo's standard error, or "".
inline std::string hintOf(const std::string& err) {
  size_t at = err.find("hint: ");
  return at == std::string::npos ? "" : firstLine(err.substr(at + 6));
}

class CatalogCli : public ::testing::Test {
 protected:
  std::string storeDir() const { return tmp.file("store"); }

  RunResult kivo(const std::vector<std::string>& args, RunOptions opts = {}) {
    opts.env["AI_CATALOG_CACHE_DIR"] = storeDir();
    return runKivo(args, opts);
  }
  // Runs kivo and expects success; returns standard output.
  std::string ok(const std::vector<std::string>& args) {
    RunResult r = kivo(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  TempDir tmp;
  CatalogServer server;
};

}  // namespace kivo::testing
