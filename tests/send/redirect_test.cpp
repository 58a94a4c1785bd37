// `kivo send` to an agent that redirects its callers to another origin (another port on 127.0.0.1),
// where a recorder keeps every request: the caller's credentials never arrive there.
#include <gtest/gtest.h>

#include "protocol/cardfetch/test_server.hpp"
#include "support/support.hpp"

namespace kivo::testing {
namespace {

TEST(SendThroughARedirect, CredentialsNeverReachAnotherOrigin) {
  TestServer recorder;
  recorder.server().Post("/rpc", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  recorder.server().Get("/rpc", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  recorder.start();
  struct Case {
    int code;
    bool refused;  // true: nothing reaches the recorder and kivo says why
  };
  for (const Case c : {Case{307, true}, Case{308, true}, Case{302, false}, Case{303, false}}) {
    SCOPED_TRACE(c.code);
    TestServer agent;
    agent.server().Post("/rpc", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.code;
      res.set_header("Location", recorder.origin() + "/rpc");
    });
    agent.start();
    const size_t before = recorder.seen().size();
    RunResult r = runKivo({"send", "--endpoint", agent.origin() + "/rpc", "--transport", "jsonrpc",
                           "--svc-param", "X-Api-Key=secret-key", "--auth", "Bearer secret-token", "hi"});
    EXPECT_NE(r.exitCode, 0);
    // The agent itself was given the credentials.
    const std::vector<SeenRequest> asked = agent.seen();
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_EQ(asked[0].headers.count("X-Api-Key"), 1u);
    EXPECT_EQ(asked[0].headers.find("X-Api-Key")->second, "secret-key");

    std::vector<SeenRequest> arrived = recorder.seen();
    arrived.erase(arrived.begin(), arrived.begin() + static_cast<long>(before));
    if (c.refused) {
      EXPECT_TRUE(arrived.empty());
      EXPECT_NE(r.err.find("would repeat the POST request at another origin (" + recorder.origin() + ")"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("redirect refused"), std::string::npos) << r.err;
    } else {
      ASSERT_EQ(arrived.size(), 1u);
      EXPECT_EQ(arrived[0].method, "GET");
      for (const auto& [name, value] : arrived[0].headers)
        EXPECT_EQ(value.find("secret"), std::string::npos) << name << ": " << value;
    }
  }
}

}  // namespace
}  // namespace kivo::testing
