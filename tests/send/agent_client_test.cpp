// Client construction in-process: the registrations per --a2a-version, the direct path's interface,
// and the HTTP transport that keeps an inactivity deadline alive while a body arrives.
#include "cli/agent_client.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "clierr/clierr.hpp"
#include "utils/utils.hpp"

namespace kivo::cli {
namespace {

namespace client = protocol::client;
namespace http = protocol::http;

// Builds a factory from gc and lists its registry as binding@versionKey strings. The checks are
// EXPECT because a fatal gtest assertion cannot be used in a function that returns a value; bad
// options give an empty list, which then fails the caller's comparison.
std::vector<std::string> registrations(GlobalConfig& gc) {
  auto opts = clientFactoryOpts(gc);
  EXPECT_TRUE(opts.ok()) << opts.error().message();
  if (!opts) return {};
  client::Factory f(*opts);
  EXPECT_FALSE(f.defaultTransports);
  std::vector<std::string> out;
  for (const auto& e : f.registry()) out.push_back(e.binding + "@" + e.versionKey);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClientFactoryOpts, RegistersTheGroupsThatA2AVersionAllows) {
  std::ostringstream out, err;
  GlobalConfig gc(out, &err);
  const std::vector<std::string> v10 = {"GRPC@v1.0", "HTTP+JSON@v1.0", "JSONRPC@v1.0"};
  const std::vector<std::string> v03 = {"GRPC@v0.3", "HTTP+JSON@v0.3", "JSONRPC@v0.3"};
  // With no version set, both groups are registered: three bindings times two versions, six
  // entries.
  EXPECT_EQ(registrations(gc), (std::vector<std::string>{"GRPC@v0.3", "GRPC@v1.0", "HTTP+JSON@v0.3",
                                                         "HTTP+JSON@v1.0", "JSONRPC@v0.3", "JSONRPC@v1.0"}));
  gc.a2aVersion = "1.0";
  EXPECT_EQ(registrations(gc), v10);
  gc.a2aVersion = "0.3";
  EXPECT_EQ(registrations(gc), v03);

  // The registry keys carry a leading v but the option does not, so "v1.0" is refused although
  // "1.0" is accepted.
  gc.a2aVersion = "v1.0";
  auto bad = clientFactoryOpts(gc);
  ASSERT_FALSE(bad.ok());
  // The error is looked up by type, and the null check must come before its fields are read.
  auto usage = as<clierr::ClassifiedError>(bad.error());
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->exitCode, 2);
  EXPECT_EQ(usage->text, "unsupported --a2a-version \"v1.0\" (want one of 1.0, 0.3)");
}

TEST(NewAgentClient, DirectPathBuildsOneInterfaceWithoutFetchingACard) {
  struct Case {
    std::string transport;
    std::string version;
    std::string binding;
  };
  // Transport names are matched whatever their case: "rest" selects HTTP+JSON, and both "JSONRPC"
  // and "grpc" find their binding. An empty version still gives an interface of protocol version
  // 1.0.
  for (const Case& c :
       {Case{"rest", "", "HTTP+JSON"}, Case{"JSONRPC", "", "JSONRPC"}, Case{"grpc", "1.0", "GRPC"}}) {
    std::ostringstream out, err;
    GlobalConfig gc(out, &err);
    gc.verbose = true;
    // The test starts no server at this address, so success means that building the client needs
    // no answer from an agent.
    gc.url = "http://127.0.0.1:9/a2a";
    gc.transports = {c.transport};
    gc.a2aVersion = c.version;
    auto made = newAgentClient(Context::background(), gc);
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(made->interface().protocolBinding, c.binding);
    EXPECT_EQ(made->interface().protocolVersion, "1.0");
    EXPECT_EQ(made->interface().url, gc.url);
    EXPECT_EQ(made->card(), nullptr);
    // This line is expected because verbose was set above; together with the null card it shows
    // that resolution was skipped.
    EXPECT_NE(err.str().find("# connecting directly to http://127.0.0.1:9/a2a via " + c.binding +
                             " (skipping card resolution)"),
              std::string::npos)
        << err.str();
    destroyClient(gc, *made);
  }
}

TEST(NewAgentClient, DirectPathNeedsExactlyOneTransport) {
  std::ostringstream out, err;
  GlobalConfig gc(out, &err);
  gc.url = "http://127.0.0.1:9/a2a";
  // None and two are the cases on either side of the single transport the direct path accepts.
  for (const std::vector<std::string>& transports :
       {std::vector<std::string>{}, std::vector<std::string>{"rest", "grpc"}}) {
    gc.transports = transports;
    auto made = newAgentClient(Context::background(), gc);
    ASSERT_FALSE(made.ok());
    ASSERT_NE(as<clierr::ClassifiedError>(made.error()), nullptr);
    EXPECT_EQ(as<clierr::ClassifiedError>(made.error())->exitCode, 2);
  }
}

TEST(WarnInsecure, PrintedOnceToTheErrorStream) {
  std::ostringstream out, err;
  GlobalConfig gc(out, &err);
  // The text is compared whole, so a second printing by any of the three calls would fail the
  // test.
  for (int i = 0; i < 3; ++i) warnInsecure(gc);
  EXPECT_EQ(err.str(),
            "warning: --insecure disables TLS for gRPC; a credential sent over gRPC may be exposed.\n");
}

// A body that gives one byte every `gap`, `count` times.
class TrickleBody final : public http::Body {
 public:
  TrickleBody(int count, Duration gap) : left_(count), gap_(gap) {}
  // Sleeps before handing over each byte, whatever size the buffer has, so 10 bytes at 60 ms take
  // about 600 ms. A return of zero means the end of the body; a zero-length read also returns zero
  // but uses up no byte.
  Result<size_t> read(char* buf, size_t n) override {
    if (left_ == 0 || n == 0) return size_t{0};
    std::this_thread::sleep_for(gap_);
    --left_;
    buf[0] = 'x';
    return size_t{1};
  }

 private:
  int left_;
  Duration gap_;
};

TEST(ActivityReportingTransport, EachBodyReadKeepsTheInactivityDeadlineAlive) {
  using std::chrono::milliseconds;
  // Each round trip gets a new TrickleBody, because a body is used up by reading and this
  // transport is called twice.
  auto inner = http::transportFunc([](const Context&, const http::Request&) -> Result<http::Response> {
    http::Response resp;
    resp.statusCode = 200;
    resp.body = std::make_unique<TrickleBody>(10, milliseconds(60));
    return resp;
  });
  auto [parent, stop] = withCancel(Context::background());
  // 600 ms of body, never more than 60 ms between two reads, under a 400 ms inactivity limit.
  auto [ctx, activity] = utils::withInactivityTimeout(parent, milliseconds(400));
  auto resp = activityReportingTransport(inner)->roundTrip(ctx, http::Request{});
  ASSERT_TRUE(resp.ok());
  auto body = http::readAll(*resp->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "xxxxxxxxxx");
  // This has to be checked before the second half, which takes another 600 ms without activity on
  // ctx and would let its 400 ms run out.
  EXPECT_FALSE(ctx.done()) << ctx.cause().message();

  // Without the reporting wrapper the same body outlives the deadline.
  auto [ctx2, activity2] = utils::withInactivityTimeout(parent, milliseconds(400));
  auto plain = inner->roundTrip(ctx2, http::Request{});
  ASSERT_TRUE(plain.ok());
  (void)http::readAll(*plain->body);
  // The read itself still finishes, since TrickleBody never looks at the context. By then about
  // 600 ms have passed against a limit of 400 ms.
  EXPECT_TRUE(ctx2.done());
  // Both timeouts derive from parent, so stopping it any earlier would end ctx2 by cancellation
  // and the check above would prove nothing about the deadline.
  stop();
}

}  // namespace
}  // namespace kivo::cli
