/*
 * Runs the client against an in-memory transport to check what the client itself adds: the choice
 * of an interface, the plugin and interceptor chain, and the parameters filled in on the way. A
 * FakeFactory is registered for a binding, the client built by newFromCard or newFromEndpoints
 * gets that factory's FakeTransport, and the tests read the recorded calls back from it. Canned
 * results must be set before the call that uses them. The factories are captured by address, so
 * they have to stay in place while a client is being created.
 */
#include "protocol/client/client.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/log.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::protocol::client {
namespace {

using namespace model;

// A transport that records what reached it and answers from canned results.
class FakeTransport final : public Transport {
 public:
  // The payload is a variant, so tests read it with std::get on the expected request type, which
  // throws if the client passed on something else.
  struct Call {
    std::string op;
    ServiceParams params;
    Payload payload;
  };
  std::vector<Call> calls;
  // Items can be errors as well as events, which lets a test put a failure in the middle or at the
  // end of a stream.
  std::vector<Result<Event>> events;  // for the streaming operations
  // A task by default; the streaming fallback test replaces it with a message.
  Result<SendMessageResult> sendResult = SendMessageResult(Task{.id = "t1"});
  bool destroyed = false;

  Result<SendMessageResult> sendMessage(const Context&, const ServiceParams& p,
                                        const SendMessageRequest& r) override {
    calls.push_back({"SendMessage", p, r});
    return sendResult;
  }
  Stream<Event> sendStreamingMessage(Context, ServiceParams p, SendMessageRequest r) override {
    // Recorded when the operation is called, not when the returned stream is read.
    calls.push_back({"SendStreamingMessage", p, r});
    return Stream<Event>::fromItems(events);
  }
  Result<Task> getTask(const Context&, const ServiceParams& p, const GetTaskRequest& r) override {
    calls.push_back({"GetTask", p, r});
    // The id comes back from the request, so each call yields a task without any setup.
    return Task{.id = r.id};
  }
  Result<ListTasksResponse> listTasks(const Context&, const ServiceParams& p,
                                      const ListTasksRequest& r) override {
    calls.push_back({"ListTasks", p, r});
    return ListTasksResponse{};
  }
  Result<Task> cancelTask(const Context&, const ServiceParams& p, const CancelTaskRequest& r) override {
    calls.push_back({"CancelTask", p, r});
    return Task{.id = r.id};
  }
  Stream<Event> subscribeToTask(Context, ServiceParams p, SubscribeToTaskRequest r) override {
    calls.push_back({"SubscribeToTask", p, r});
    return Stream<Event>::fromItems(events);
  }
  Result<PushConfig> createTaskPushConfig(const Context&, const ServiceParams& p,
                                          const PushConfig& r) override {
    calls.push_back({"CreateTaskPushConfig", p, r});
    return r;
  }
  Result<PushConfig> getTaskPushConfig(const Context&, const ServiceParams& p,
                                       const GetTaskPushConfigRequest& r) override {
    calls.push_back({"GetTaskPushConfig", p, r});
    return PushConfig{.taskId = r.taskId, .id = r.id};
  }
  Result<std::vector<PushConfig>> listTaskPushConfigs(const Context&, const ServiceParams& p,
                                                      const ListTaskPushConfigRequest& r) override {
    calls.push_back({"ListTaskPushConfigs", p, r});
    return std::vector<PushConfig>{PushConfig{.taskId = r.taskId}};
  }
  Error deleteTaskPushConfig(const Context&, const ServiceParams& p,
                             const DeleteTaskPushConfigRequest& r) override {
    calls.push_back({"DeleteTaskPushConfig", p, r});
    // An empty Error means success and converts to false, which is why tests check such calls with
    // ASSERT_FALSE.
    return {};
  }
  Result<AgentCard> getExtendedAgentCard(const Context&, const ServiceParams& p,
                                         const GetExtendedAgentCardRequest& r) override {
    calls.push_back({"GetExtendedAgentCard", p, r});
    // Named differently from the "agent" that cardWith uses, so a test can tell the fetched card
    // from the one the client was built with.
    return AgentCard{.name = "extended"};
  }
  Error destroy() override {
    destroyed = true;
    return {};
  }
};

// A factory that hands out one fake transport, or fails, and records which interface it was asked for.
struct FakeFactory {
  // Shared with the client, so the test can still inspect the transport after handing it over.
  // Every connection made through this factory gets the same instance.
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  // Empty means that connecting succeeds.
  Error failure;
  std::vector<AgentInterface> asked;

  TransportFactoryPtr make() {
    // The function captures this, so the FakeFactory must not move or go away while the function
    // can still be called. In return, a failure set after make() still takes effect.
    return transportFactoryFn(
        [this](const Context&, const AgentCard*, const AgentInterface& i) -> Result<TransportPtr> {
          // Noted before the failure check, so refused attempts are counted too.
          asked.push_back(i);
          if (failure) return failure;
          return TransportPtr(transport);
        });
  }
};

// The parameters run binding, version, url, tenant, while AgentInterface is filled as url,
// binding, tenant, version. All are strings, so a mixed-up order would compile.
AgentInterface iface(std::string binding, std::string version, std::string url = "http://agent.test/rpc",
                     std::string tenant = "") {
  return AgentInterface{std::move(url), std::move(binding), std::move(tenant), std::move(version)};
}

AgentCard cardWith(std::vector<AgentInterface> interfaces, bool streaming = true, bool extended = false) {
  AgentCard c;
  c.name = "agent";
  c.supportedInterfaces = interfaces;
  c.capabilities.streaming = streaming;
  c.capabilities.extendedAgentCard = extended;
  return c;
}

TEST(Versions, KeysAndHeaderVersions) {
  // The "v" is added once: "1.0" becomes "v1.0", while "v0.3" stays as it is.
  EXPECT_EQ(versionKey("1.0"), "v1.0");
  EXPECT_EQ(versionKey("v0.3"), "v0.3");
  struct Case {
    const char* key;
    const char* want;
  };
  // A header version has major and minor only: "v0.3.0" loses its patch part and "v1" gains a
  // zero. A key that is not numeric, such as "vnext", just loses the "v".
  for (const Case& c :
       {Case{"v1.0", "1.0"}, Case{"v0.3.0", "0.3"}, Case{"v1", "1.0"}, Case{"vnext", "next"}}) {
    EXPECT_EQ(headerVersion(c.key), c.want) << c.key;
  }
}

TEST(ServiceParamsOnContext, AttachCopiesAndAppends) {
  Context base = contextWithServiceParams(Context::background(), ServiceParams{{"X-Trace", {"a"}}});
  // The names differ in case but are one parameter, and a value already present is not repeated:
  // "a" plus "a", "b" gives "a", "b".
  Context more = contextWithServiceParams(base, ServiceParams{{"x-trace", {"a", "b"}}, {"Authorization", {"t"}}});
  // Attaching to a derived context must leave the base alone, or one call's parameters would leak
  // into others that share the base.
  EXPECT_EQ(serviceParamsFrom(base).get("x-trace"), (ServiceParams::Values{"a"}));
  ServiceParams p = serviceParamsFrom(more);
  EXPECT_EQ(p.get("X-TRACE"), (ServiceParams::Values{"a", "b"}));
  EXPECT_EQ(p.get("authorization"), (ServiceParams::Values{"t"}));
  EXPECT_TRUE(serviceParamsFrom(Context::background()).empty());
}

// Which interface a card's client ends up on, given what is registered and preferred.
TEST(FactorySelection, ChoosesByVersionThenPreferenceThenCardOrder) {
  struct Case {
    const char* name;
    std::vector<AgentInterface> interfaces;
    std::vector<std::pair<std::string, std::string>> registered;  // (version, binding)
    std::vector<std::string> preferred;
    std::string wantBinding;
    std::string wantHeaderVersion;
  };
  // The version is compared first, so 1.0 beats 0.3 even when the 0.3 binding is preferred.
  // Preference decides among equal versions, and card order decides the rest. For an interface at
  // 1.1 with only 1.0 registered, the same major is enough, and the client then speaks 1.0, the
  // registered version, not the one on the card.
  std::vector<Case> cases = {
      {"card order without preference",
       {iface("JSONRPC", "1.0"), iface("GRPC", "1.0")},
       {{"1.0", "JSONRPC"}, {"1.0", "GRPC"}},
       {},
       "JSONRPC",
       "1.0"},
      {"preference wins among equal versions",
       {iface("JSONRPC", "1.0"), iface("GRPC", "1.0")},
       {{"1.0", "JSONRPC"}, {"1.0", "GRPC"}},
       {"GRPC"},
       "GRPC",
       "1.0"},
      {"higher version wins over preference",
       {iface("JSONRPC", "0.3"), iface("HTTP+JSON", "1.0")},
       {{"0.3", "JSONRPC"}, {"1.0", "HTTP+JSON"}},
       {"JSONRPC"},
       "HTTP+JSON",
       "1.0"},
      {"same major falls back to the registered version",
       {iface("JSONRPC", "1.1")},
       {{"1.0", "JSONRPC"}},
       {},
       "JSONRPC",
       "1.0"},
      {"unregistered bindings are skipped",
       {iface("GRPC", "1.0"), iface("JSONRPC", "0.3")},
       {{"0.3", "JSONRPC"}},
       {},
       "JSONRPC",
       "0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FactoryOption> opts{withoutDefaultTransports()};
    // A map, because its elements keep their addresses as it grows. make() captures the factory's
    // address, which a growing vector would invalidate.
    std::map<std::string, FakeFactory> factories;
    for (const auto& [version, binding] : c.registered) {
      // The key joins binding and version, so each registration has a factory of its own.
      opts.push_back(withCompatTransport(version, binding, factories[binding + version].make()));
    }
    Config cfg;
    cfg.preferredTransports = c.preferred;
    opts.push_back(withConfig(cfg));
    auto client = newFromCard(Context::background(), cardWith(c.interfaces), opts);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->interface().protocolBinding, c.wantBinding);
    EXPECT_EQ(client->protocolVersion(), c.wantHeaderVersion);
  }
}

TEST(FactorySelection, Failures) {
  FakeFactory jsonrpc;
  // Neither interface matches: JSONRPC is registered, but at 0.3 with a different major than 1.0,
  // and GRPC is not registered at all. The message lists what the card offered as binding_version,
  // not what was registered.
  auto none =
      newFromCard(Context::background(), cardWith({iface("JSONRPC", "1.0"), iface("GRPC", "0.3")}),
                  {withoutDefaultTransports(), withCompatTransport("0.3", "JSONRPC", jsonrpc.make())});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no compatible transports found: available transports - [JSONRPC_1.0,GRPC_0.3]");

  // A card without interfaces has its own message, so it is not confused with a card whose
  // interfaces nobody can serve.
  auto empty = newFromCard(Context::background(), AgentCard{}, {withoutDefaultTransports()});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "agent card has no supported interfaces");

  // A sentinel is recognised by identity, so is() below can show that the original cause survives
  // both the wrapping with the URL and the joining with the second failure.
  static const Error kDown = sentinel("connection refused");
  jsonrpc.failure = kDown;
  FakeFactory grpc;
  grpc.failure = Error::msg("no route");
  // Both candidates are tried before giving up, and each failure keeps its own line with the URL
  // it belongs to.
  auto all = newFromEndpoints(Context::background(),
                              {iface("JSONRPC", "1.0", "http://a/"), iface("GRPC", "1.0", "b:443")},
                              {withoutDefaultTransports(), withTransport("JSONRPC", jsonrpc.make()),
                               withTransport("GRPC", grpc.make())});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(),
            "failed to open a connection: failed to connect to http://a/: connection refused\n"
            "failed to connect to b:443: no route");
  EXPECT_TRUE(is(all.error(), kDown));
}

// A failing first candidate: the next is used, and one info record lists the failure.
TEST(FactorySelection, ConnectionFailuresAreTriedInTurnAndLogged) {
  FakeFactory first, second;
  first.failure = Error::msg("refused");
  std::ostringstream logs;
  // The logger travels on the context. Its level is Debug, so an extra record at a lower level
  // would also show up in the count below.
  Context ctx =
      log::withLogger(Context::background(), log::Logger(log::textHandler(logs, log::Level::Debug)));
  auto client = newFromCard(
      ctx, cardWith({iface("JSONRPC", "1.0", "http://one/"), iface("HTTP+JSON", "1.0", "http://two/")}),
      {withoutDefaultTransports(), withTransport("JSONRPC", first.make()),
       withTransport("HTTP+JSON", second.make())});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->interface().url, "http://two/");
  std::string text = logs.str();
  // The text handler ends each record with a newline, so one newline means one record.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("some transports failed to connect"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to connect to http://one/: refused"), std::string::npos) << text;
}

TEST(FactoryOptions, LaterRegistrationsReplaceEarlierAndDefaultsComeFirst) {
  FakeFactory builtin, plugin, deflt;
  registerDefaultTransport("TEST-BINDING", [&] { return withTransport("TEST-BINDING", deflt.make()); });
  // No options are given, so the binding can only be served by the registered default.
  auto viaDefault = newFromEndpoints(Context::background(), {iface("TEST-BINDING", "1.0")});
  ASSERT_TRUE(viaDefault);
  EXPECT_EQ(deflt.asked.size(), 1u);

  // Both options name the same binding, and the last one wins. The replaced factory and the
  // default are not asked at all, so deflt keeps its count of 1 from the first client.
  auto replaced = newFromEndpoints(
      Context::background(), {iface("TEST-BINDING", "1.0")},
      {withTransport("TEST-BINDING", builtin.make()), withTransport("TEST-BINDING", plugin.make())});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(builtin.asked.size(), 0u);
  EXPECT_EQ(plugin.asked.size(), 1u);
  EXPECT_EQ(deflt.asked.size(), 1u);

  // The default for this binding is still registered; the option alone keeps it out, which leaves
  // nothing to connect with.
  EXPECT_FALSE(
      newFromEndpoints(Context::background(), {iface("TEST-BINDING", "1.0")}, {withoutDefaultTransports()}));
}

// A client on a fake transport, for the pipeline tests.
struct Fixture {
  // Declared before client, so it is destroyed after it. The registered function also points at
  // this member, so a Fixture has to be used where it was constructed.
  FakeFactory factory;
  // Holds an error only until the constructor body assigns the real result. Tests that expect a
  // client check it before use.
  Result<Client> client = Error::msg("unset");

  // The interface has the tenant "t-iface", which lets tests see when the client fills it in.
  // Passing std::nullopt as the card builds the client from a bare endpoint, so it knows no card
  // and no capabilities.
  explicit Fixture(std::vector<FactoryOption> extra = {},
                   std::optional<AgentCard> card = cardWith({iface("JSONRPC", "1.0", "http://agent.test/rpc",
                                                                   "t-iface")})) {
    std::vector<FactoryOption> opts{withoutDefaultTransports(), withTransport("JSONRPC", factory.make())};
    // The extra options come after the fixture's own, so a test can override the transport
    // registration.
    opts.insert(opts.end(), extra.begin(), extra.end());
    client = card ? newFromCard(Context::background(), *card, opts)
                  : newFromEndpoints(Context::background(),
                                     {iface("JSONRPC", "1.0", "http://agent.test/rpc", "t-iface")}, opts);
  }
  FakeTransport& transport() { return *factory.transport; }
};

TEST(ClientCalls, ServiceParamsVersionAndTenantReachTheTransport) {
  Fixture f;
  ASSERT_TRUE(f.client);
  // The caller's own A2A-Version is deliberately wrong: the client has to replace it with the
  // version of the chosen interface while passing X-User through.
  Context ctx =
      contextWithServiceParams(Context::background(), ServiceParams{{"A2A-Version", {"9.9"}}, {"X-User", {"u"}}});
  ASSERT_TRUE(f.client->getTask(ctx, GetTaskRequest{.id = "t1"}));
  // A tenant on the request wins over the interface's. The other requests leave it empty and get
  // "t-iface".
  ASSERT_TRUE(f.client->cancelTask(ctx, CancelTaskRequest{.tenant = "own", .id = "t1"}));
  ASSERT_TRUE(f.client->createTaskPushConfig(ctx, PushConfig{.taskId = "t1", .url = "http://hook"}));
  ASSERT_FALSE(f.client->deleteTaskPushConfig(ctx, DeleteTaskPushConfigRequest{.taskId = "t1", .id = "c"}));
  auto list = f.client->listTaskPushConfigs(ctx, ListTaskPushConfigRequest{.taskId = "t1"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);

  auto& calls = f.transport().calls;
  // The five calls above are recorded in the order they were made, which the indexes below rely
  // on.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].params.get("a2a-version"), (ServiceParams::Values{"1.0"}));
  EXPECT_EQ(calls[0].params.get("x-user"), (ServiceParams::Values{"u"}));
  EXPECT_EQ(std::get<GetTaskRequest>(calls[0].payload).tenant, "t-iface");
  EXPECT_EQ(std::get<CancelTaskRequest>(calls[1].payload).tenant, "own");
  EXPECT_EQ(std::get<PushConfig>(calls[2].payload).tenant, "t-iface");
  EXPECT_EQ(std::get<DeleteTaskPushConfigRequest>(calls[3].payload).tenant, "t-iface");
  // The caller's context is left as it was.
  EXPECT_EQ(serviceParamsFrom(ctx).get("a2a-version"), (ServiceParams::Values{"9.9"}));
  ASSERT_FALSE(f.client->destroy());
  EXPECT_TRUE(f.transport().destroyed);
}

// Records the order of the stages and can stop the call early.
class Recorder : public CallInterceptor {
 public:
  Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  // The client shares ownership of the interceptor, so a test can change these between calls on
  // the same client. When early is set, it stands in for the transport's result.
  std::optional<Payload> early;
  Error beforeErr, afterErr;
  BeforeOutcome before(const Context& ctx, Request& req) override {
    log_->push_back(name_ + ".before " + req.method);
    // Appended rather than set, so that the transport sees one value per interceptor, in the order
    // they ran.
    req.serviceParams.append("x-seen", name_);
    return {ctx, early, beforeErr};
  }
  Error after(const Context&, Response& resp) override {
    // An outcome without a payload is logged as "nil", and " err" marks one that carries an error.
    log_->push_back(name_ + ".after " + std::string(payloadTypeName(resp.payload)) +
                    (resp.err ? " err" : ""));
    return afterErr;
  }

 private:
  std::string name_;
  // Not owned: the log belongs to the test, which has to keep it alive longer than the
  // interceptor.
  std::vector<std::string>* log_;
};

class NamedPlugin : public Plugin {
 public:
  NamedPlugin(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  std::string name() const override { return name_; }
  CallHandler wrapCall(CallHandler next) override {
    // wrapCall runs when the chain is built, and the handler it returns runs per call. next is
    // copied into the handler because the parameter is gone by then, while this is a plain
    // pointer, so the plugin has to outlive the handler.
    return [this, next](Context ctx, Request req) {
      log_->push_back(name_ + " " + req.method);
      return next(std::move(ctx), std::move(req));
    };
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

TEST(ClientPipeline, PluginsOutermostThenInterceptorsAroundTheTransport) {
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>("a", &log);
  auto b = std::make_shared<Recorder>("b", &log);
  // The interceptors are given first on purpose: plugins wrap around them whatever the order of
  // the options.
  Fixture f({withCallInterceptors({a, b}), withPlugins({std::make_shared<NamedPlugin>("p1", &log),
                                                        std::make_shared<NamedPlugin>("p2", &log)})});
  ASSERT_TRUE(f.client);
  ASSERT_TRUE(f.client->getTask(Context::background(), GetTaskRequest{.id = "t"}));
  // Within each kind, the first one listed is the outermost. The afters unwind in reverse, so b
  // sees the response before a does.
  EXPECT_EQ(log, (std::vector<std::string>{"p1 GetTask", "p2 GetTask", "a.before GetTask", "b.before GetTask",
                                           "b.after Task", "a.after Task"}));
  EXPECT_EQ(f.transport().calls.at(0).params.get("x-seen"), (ServiceParams::Values{"a", "b"}));
}

TEST(ClientPipeline, AnEarlyResultSkipsTheTransportButItsOwnAfterRuns) {
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>("a", &log);
  auto b = std::make_shared<Recorder>("b", &log);
  auto c = std::make_shared<Recorder>("c", &log);
  // With b answering in the middle, the call goes a.before, b.before and then straight to b.after
  // and a.after. Neither c nor the transport is reached, and c leaves no trace in the log.
  b->early = Payload(Task{.id = "cached"});
  Fixture f({withCallInterceptors({a, b, c})});
  auto task = f.client->getTask(Context::background(), GetTaskRequest{.id = "t"});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->id, "cached");
  EXPECT_TRUE(f.transport().calls.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"a.before GetTask", "b.before GetTask", "b.after Task",
                                           "a.after Task"}));

  // An error from before is the outcome, seen by the afters that ran.
  log.clear();
  static const Error kNoCreds = sentinel("no credentials");
  // Cleared so that the error alone decides the outcome of the next call.
  b->early.reset();
  b->beforeErr = kNoCreds;
  auto failed = f.client->getTask(Context::background(), GetTaskRequest{.id = "t"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is(failed.error(), kNoCreds));
  EXPECT_EQ(log, (std::vector<std::string>{"a.before GetTask", "b.before GetTask", "b.after nil err",
                                           "a.after nil err"}));

  // The first after that fails replaces the outcome and stops the others.
  log.clear();
  // With both before settings cleared, this call passes c and reaches the transport. On the way
  // back c.after succeeds, b.after fails and a.after is skipped, so the last log entry is b's.
  b->beforeErr = Error();
  b->afterErr = Error::msg("rejected by b");
  auto replaced = f.client->getTask(Context::background(), GetTaskRequest{.id = "t"});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "rejected by b");
  EXPECT_EQ(log.back(), "b.after Task");
}

// Interceptors and plugins that change the payload's type are caught, as is a chain that yields nothing.
TEST(ClientPipeline, TypeChecks) {
  // Each failure is tied to one method name, so a single client can cover all three without one
  // interfering with another.
  class Retype : public PassthroughInterceptor {
   public:
    BeforeOutcome before(const Context& ctx, Request& req) override {
      // The transport operation expects a GetTaskRequest, so the swap has to be caught between the
      // interceptors and the transport.
      if (req.method == "GetTask") req.payload = ListTasksRequest{};
      return {ctx, std::nullopt, {}};
    }
    Error after(const Context&, Response& resp) override {
      // The same check on the way back: the caller of cancelTask is promised a Task, so a Message
      // cannot be handed over.
      if (resp.method == "CancelTask") resp.payload = Message{};
      return {};
    }
  };
  class Silent : public PassthroughPlugin {
   public:
    std::string name() const override { return "silent"; }
    CallHandler wrapCall(CallHandler next) override {
      return [next](Context ctx, Request req) -> Stream<Payload> {
        // Ends the chain without a single item. A unary call needs one, so this must surface as an
        // error and not as an empty response.
        if (req.method == "ListTasks") return Stream<Payload>::fromItems({});
        return next(std::move(ctx), std::move(req));
      };
    }
  };
  Fixture f({withCallInterceptors({std::make_shared<Retype>()}), withPlugins({std::make_shared<Silent>()})});
  auto get = f.client->getTask(Context::background(), GetTaskRequest{.id = "t"});
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "type changed from GetTaskRequest to ListTasksRequest");
  auto cancel = f.client->cancelTask(Context::background(), CancelTaskRequest{.id = "t"});
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().message(), "type changed from Task to Message");
  auto list = f.client->listTasks(Context::background(), ListTasksRequest{});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "ListTasks produced no result");
}

TEST(ClientStreaming, EventsErrorsAndTheUnaryFallBack) {
  Fixture f;
  auto& t = f.transport();
  // Set before the call, because the fake builds its stream from these items at that moment. The
  // error comes last and has to reach the reader as an item after both events.
  t.events = {Event(Task{.id = "t1"}), Event(TaskStatusUpdateEvent{.taskId = "t1"}),
              Result<Event>(Error::msg("boom"))};
  std::vector<std::string> seen;
  for (auto& item : f.client->sendStreamingMessage(Context::background(), SendMessageRequest{})) {
    seen.push_back(item ? std::string(typeName(*item)) : "error: " + item.error().message());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Task", "TaskStatusUpdateEvent", "error: boom"}));
  EXPECT_EQ(t.calls.back().op, "SendStreamingMessage");

  // A card that says the agent does not stream: one unary call, its result the only event, the
  // request still named SendStreamingMessage.
  std::vector<std::string> methods;
  class Methods : public PassthroughInterceptor {
   public:
    explicit Methods(std::vector<std::string>* m) : m_(m) {}
    BeforeOutcome before(const Context& ctx, Request& req) override {
      m_->push_back(req.method);
      return {ctx, std::nullopt, {}};
    }
    std::vector<std::string>* m_;
  };
  // Only the card's streaming flag differs from the default fixture. The options go first, so the
  // card has to be spelled out here.
  Fixture g({withCallInterceptors({std::make_shared<Methods>(&methods)})},
            cardWith({iface("JSONRPC", "1.0", "http://agent.test/rpc", "t-iface")}, /*streaming=*/false));
  // A message rather than the default task, to show that the single event is the unary result
  // itself.
  g.transport().sendResult = SendMessageResult(Message{.messageId = "m1"});
  std::vector<Result<Event>> items;
  for (auto& item : g.client->sendStreamingMessage(Context::background(), SendMessageRequest{}))
    items.push_back(item);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]);
  EXPECT_EQ(std::get<Message>(*items[0]).messageId, "m1");
  // The transport sees the unary operation, while interceptors still see the method the caller
  // used.
  EXPECT_EQ(g.transport().calls.back().op, "SendMessage");
  EXPECT_EQ(methods, std::vector<std::string>{"SendStreamingMessage"});
}

TEST(ClientSendDefaults, FilledFromTheConfigAndAlwaysPresentForOldVersions) {
  PushConfig push{.url = "http://hook"};
  struct Case {
    const char* name;
    std::string version;
    // The client's defaults, as opposed to given, which is what the request itself brings.
    Config config;
    std::optional<SendMessageConfig> given;
    std::optional<SendMessageConfig> want;
  };
  Config withDefaults;
  withDefaults.pushConfig = push;
  withDefaults.acceptedOutputModes = {"text/plain"};
  // Sets the output modes but no push configuration, so the last case can show that each field is
  // filled separately.
  SendMessageConfig own{.acceptedOutputModes = List<std::string>({"application/json"})};
  // In the last case the request keeps its "application/json", and only the missing push
  // configuration is taken from the defaults. Without defaults, an absent configuration stays
  // absent at 1.0 but becomes an empty one at 0.3.
  std::vector<Case> cases = {
      {"no defaults at 1.0", "1.0", {}, std::nullopt, std::nullopt},
      {"no defaults at 0.3 still sends a configuration", "0.3", {}, std::nullopt, SendMessageConfig{}},
      {"defaults fill an absent configuration", "1.0", withDefaults, std::nullopt,
       SendMessageConfig{.acceptedOutputModes = List<std::string>({"text/plain"}),
                         .taskPushNotificationConfig = push}},
      {"the request's own values win", "1.0", withDefaults, own,
       SendMessageConfig{.acceptedOutputModes = List<std::string>({"application/json"}),
                         .taskPushNotificationConfig = push}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so calls.at(0) below is this case's request.
    FakeFactory ff;
    auto client =
        newFromEndpoints(Context::background(), {iface("JSONRPC", c.version)},
                         {withoutDefaultTransports(), withCompatTransport(c.version, "JSONRPC", ff.make()),
                          withConfig(c.config)});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendMessage(Context::background(), SendMessageRequest{.configuration = c.given}));
    EXPECT_EQ(std::get<SendMessageRequest>(ff.transport->calls.at(0).payload).configuration, c.want);
  }
}

TEST(ClientCard, ExtendedCardCapabilityAndUpdates) {
  // The default card does not announce an extended card, so the client refuses by itself and
  // nothing is sent to the transport.
  Fixture noCap;
  auto refused = noCap.client->getExtendedAgentCard(Context::background(), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kExtendedCardNotConfigured));
  EXPECT_NE(as<ProtocolError>(refused.error()), nullptr);
  EXPECT_TRUE(noCap.transport().calls.empty());

  AgentInterface chosen = iface("JSONRPC", "1.0", "http://agent.test/rpc", "t-iface");
  Fixture withCap({}, cardWith({chosen}, true, true));
  auto ext = withCap.client->getExtendedAgentCard(Context::background(), {});
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->name, "extended");
  EXPECT_EQ(withCap.client->card()->name, "agent");  // not replaced

  // Without a card there is no capability to check, so the request goes through to the transport.
  Fixture endpoints({}, std::nullopt);
  EXPECT_EQ(endpoints.client->card(), nullptr);
  EXPECT_TRUE(endpoints.client->getExtendedAgentCard(Context::background(), {}));

  // The connection was made to the chosen interface, so a card that no longer lists it cannot be
  // adopted by this client.
  AgentCard moved = cardWith({iface("JSONRPC", "1.0", "http://elsewhere/")});
  Error e = withCap.client->updateCard(moved);
  EXPECT_EQ(e.message(),
            "client needs to be recreated, {URL:http://agent.test/rpc ProtocolBinding:JSONRPC Tenant:t-iface "
            "ProtocolVersion:1.0} not longer listed as supported");
  // The chosen interface now comes second, after one with another binding. It only has to be
  // listed; its position does not matter, and the new card is taken over.
  AgentCard renamed = cardWith({iface("GRPC", "1.0"), chosen});
  renamed.name = "renamed";
  EXPECT_FALSE(withCap.client->updateCard(renamed));
  EXPECT_EQ(withCap.client->card()->name, "renamed");
}

}  // namespace
}  // namespace kivo::protocol::client
