// The credential-helper library: the two helper forms, the choice of a helper, the protocol run against
// a real helper program (helper.sh beside this file), the source's cache and the call interceptor.
#include "credhelper/credhelper.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/strings.hpp"
#include "base/time.hpp"
#include "credhelper/helper_fixture.hpp"
#include "support/support.hpp"

namespace kivo::credhelper {
namespace {

using testing::helperScript;
using testing::TempDir;

// A helper over helper.sh logging to `log`, answering as `mode` says.
Helper scriptHelper(const std::string& log, std::vector<std::string> mode, std::string scope = "") {
  Helper h;
  h.scope = std::move(scope);
  h.command = {helperScript(), "--log", log};
  for (auto& m : mode) h.command.push_back(std::move(m));
  h.spec = joinStrings(h.command, " ");
  return h;
}

// ---- the option form and the configuration form ------------------------------------------------------

TEST(CredHelperParse, OptionForm) {
  struct Case {
    std::string text;
    std::string scope;
    std::string path;
  };
  const Case cases[] = {
      {"API.Example.com=/bin/h", "api.example.com", "/bin/h"},
      {"*.Example.COM=  /opt/helper  ", "*.example.com", "/opt/helper"},
      {"  /bin/h  ", "", "/bin/h"},
      // A blank before the "=" makes the text before it no scope: the whole text is the path.
      {" api.example.com = /bin/h", "", "api.example.com = /bin/h"},
      // A slash or backslash before the "=": a path with an "=" in it.
      {"/opt/a=b/helper", "", "/opt/a=b/helper"},
      {"C:\\tools=x\\helper.exe", "", "C:\\tools=x\\helper.exe"},
      // "*" and "*." alone, and a "*" after the start, are no scopes.
      {"*=/bin/h", "", "*=/bin/h"},
      {"*.=/bin/h", "", "*.=/bin/h"},
      {"a*.example.com=/bin/h", "", "a*.example.com=/bin/h"},
  };
  for (const auto& c : cases) {
    auto h = parse(c.text);
    ASSERT_TRUE(h) << c.text << ": " << h.error().message();
    EXPECT_EQ(h->spec, c.text);
    EXPECT_EQ(h->scope, c.scope) << c.text;
    EXPECT_EQ(h->command, std::vector<std::string>{c.path}) << c.text;
  }
}

TEST(CredHelperParse, RefusedForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(credential helper "": no path)"},
      {"   ", R"(credential helper "   ": no path)"},
      {"api.example.com=  ", R"(credential helper "api.example.com=  ": no path)"},
      {"api.example.com:8443=/bin/h",
       R"(credential helper "api.example.com:8443=/bin/h": scope "api.example.com:8443" must be a host without a port)"},
      {"*.example.com:1=/bin/h",
       R"(credential helper "*.example.com:1=/bin/h": scope "*.example.com:1" must be a host without a port)"},
  };
  for (const auto& [text, message] : cases) {
    auto h = parse(text);
    ASSERT_FALSE(h) << text;
    EXPECT_EQ(h.error().message(), message);
  }
}

TEST(CredHelperEntry, ConfigurationForm) {
  auto h = Entry{"*.Example.com", {"/bin/h", "--profile", "work"}}.helper();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->spec, "*.Example.com=/bin/h --profile work");
  EXPECT_EQ(h->scope, "*.example.com");
  EXPECT_EQ(h->command, (std::vector<std::string>{"/bin/h", "--profile", "work"}));

  auto unscoped = Entry{"", {"/bin/h", "a b"}}.helper();
  ASSERT_TRUE(unscoped);
  EXPECT_EQ(unscoped->spec, "/bin/h a b");
  EXPECT_EQ(unscoped->command, (std::vector<std::string>{"/bin/h", "a b"}));

  const std::pair<Entry, std::string> refused[] = {
      {{"", {}}, R"(credential helper "": no command)"},
      {{"x.com", {"", "arg"}}, R"(credential helper "x.com= arg": no command)"},
      {{"a b", {"/h"}}, R"(credential helper "a b=/h": scope "a b" must be a host or *.domain)"},
      {{"*", {"/h"}}, R"(credential helper "*=/h": scope "*" must be a host or *.domain)"},
      {{"x.com:80", {"/h"}},
       R"(credential helper "x.com:80=/h": scope "x.com:80" must be a host without a port)"},
  };
  for (const auto& [entry, message] : refused) {
    auto r = entry.helper();
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message(), message);
  }
}

// ---- the option value ----------------------------------------------------------------------------

TEST(CredHelperFlag, ListOptionIsAllOrNothing) {
  Flag f;
  EXPECT_EQ(f.type(), "helper");
  ASSERT_FALSE(f.set("/bin/a"));
  ASSERT_FALSE(f.append("B.com=/bin/b"));
  EXPECT_EQ(f.getSlice(), (std::vector<std::string>{"/bin/a", "B.com=/bin/b"}));
  EXPECT_EQ(f.string(), "/bin/a,B.com=/bin/b");

  Error bad = f.append("h:1=/x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(f.helpers().size(), 2u);
  bad = f.replace({"/bin/c", "h:1=/x"});
  EXPECT_EQ(bad.message(), R"(credential helper "h:1=/x": scope "h:1" must be a host without a port)");
  EXPECT_EQ(f.getSlice(), (std::vector<std::string>{"/bin/a", "B.com=/bin/b"}));

  ASSERT_FALSE(f.replace({"/bin/c"}));
  EXPECT_EQ(f.getSlice(), std::vector<std::string>{"/bin/c"});
}

TEST(CredHelperFlag, ConfigValues) {
  using clicfg::Value;
  Flag f;
  ASSERT_FALSE(f.setConfig(Value("x.com=/bin/one")));
  ASSERT_EQ(f.helpers().size(), 1u);
  EXPECT_EQ(f.helpers()[0].scope, "x.com");

  Value list = Value::array(
      {Value{{"command", {"/bin/a", "--x"}}}, Value{{"scope", "API.x.com"}, {"command", {"/bin/b"}}}});
  ASSERT_FALSE(f.setConfig(list));
  EXPECT_EQ(f.getSlice(), (std::vector<std::string>{"/bin/a --x", "API.x.com=/bin/b"}));
  EXPECT_EQ(f.helpers()[1].scope, "api.x.com");

  const std::pair<Value, std::string> refused[] = {
      {Value::array({Value("/bin/a")}), "credential helper /bin/a: want {scope, command}"},
      {Value::array({Value{{"commnd", {"/bin/a"}}}}),
       R"(credential helper {"commnd":["/bin/a"]}: want {scope, command}: unknown key "commnd")"},
      {Value::array({Value{{"scope", 7}, {"command", {"/bin/a"}}}}),
       R"(credential helper {"command":["/bin/a"],"scope":7}: want {scope, command}: "scope" must be a text, not number)"},
      {Value::array({Value{{"command", "/bin/a"}}}),
       R"(credential helper {"command":"/bin/a"}: want {scope, command}: "command" must be a list of texts, not string)"},
      {Value::array({Value{{"scope", "h:2"}, {"command", {"/bin/a"}}}}),
       R"(credential helper "h:2=/bin/a": scope "h:2" must be a host without a port)"},
      {Value(5), "want a list of credential helpers, got number"},
      {Value::object(), "want a list of credential helpers, got object"},
  };
  for (const auto& [value, message] : refused) {
    Error err = f.setConfig(value);
    ASSERT_TRUE(err) << message;
    EXPECT_EQ(err.message(), message);
    EXPECT_EQ(f.helpers().size(), 2u) << "a refused value leaves the list as it was";
  }

  // An item that can't be written as JSON text (invalid UTF-8) is refused by its default text form.
  Error err = f.setConfig(Value::array({Value{{"command", {"/bin/\xff"}}}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.message(), "credential helper map[command:[/bin/")) << err.message();
  EXPECT_TRUE(contains(err.message(), "invalid UTF-8")) << err.message();
}

// ---- choosing a helper -------------------------------------------------------------------------------

TEST(CredHelperSelect, MostSpecificHelperWins) {
  auto mk = [](std::string spec) { return parse(spec).take(); };
  // In this order: unscoped A, domain B, host C, unscoped E.
  std::vector<Helper> helpers = {mk("/bin/A"), mk("*.d.example=/bin/B"), mk("api.d.example=/bin/C"),
                                 mk("/bin/E")};
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.d.example/a2a", "/bin/C"},
      {"https://API.D.Example:8443/", "/bin/C"},
      {"https://web.d.example", "/bin/B"},
      {"https://deep.web.d.example", "/bin/B"},
      {"https://d.example", "/bin/B"},
      {"https://notd.example", "/bin/E"},  // ends in the letters of the domain, not in "." + domain
      {"https://other.example", "/bin/E"},
      {"http://[::1]:80/x", "/bin/E"},
  };
  for (const auto& [url, chosen] : cases) {
    auto h = select(helpers, url);
    ASSERT_TRUE(h) << url;
    EXPECT_EQ(h->command.front(), chosen) << url;
  }
  for (const char* url : {"not a url at all", "/relative/path", "", "https://"}) {
    EXPECT_FALSE(select(helpers, url)) << url;
  }

  // A longer domain beats a shorter one; the same scope twice runs the later helper; a scoped helper
  // alone covers nothing else.
  std::vector<Helper> domains = {mk("*.b.example=/bin/long"), mk("*.example=/bin/short"),
                                 mk("*.b.example=/bin/later")};
  EXPECT_EQ(select(domains, "https://a.b.example")->spec, "*.b.example=/bin/later");
  EXPECT_EQ(select(domains, "https://c.example")->spec, "*.example=/bin/short");
  EXPECT_FALSE(select({mk("api.example=/bin/x")}, "https://www.example"));
}

// ---- running a helper --------------------------------------------------------------------------------

TEST(CredHelperGet, RunsTheProtocolWithGetAsLastArgument) {
  TempDir dir;
  std::string log = dir.file("runs.log");
  Helper h = scriptHelper(log, {"bearer", "tok-1"});
  auto resp = h.get(Context::background(), "https://agent.example/a2a?x=1");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->headers, (HeaderMap{{"Authorization", {"Bearer tok-1"}}, {"X-Helper", {"yes"}}}));
  EXPECT_EQ(resp->expires, "");
  EXPECT_EQ(testing::helperRuns(log),
            std::vector<std::string>{R"(bearer tok-1 get <- {"uri":"https://agent.example/a2a?x=1"})"});
}

TEST(CredHelperGet, Failures) {
  TempDir dir;
  std::string log = dir.file("runs.log");
  struct Case {
    std::vector<std::string> mode;
    std::string message;  // after `credential helper "<spec>": `
  };
  const Case cases[] = {
      {{"fail"}, "exit status 3: helper refused"},
      {{"silent"}, "invalid response: no output"},
      {{"raw", "[1]"}, "invalid response: want a JSON object, got array"},
      {{"raw", R"({"headers":["x"]})"}, R"(invalid response: "headers" must be an object, not array)"},
      {{"raw", R"({"headers":{"A":"x"}})"},
       R"(invalid response: header "A" must be a list of texts, not string)"},
      {{"raw", R"({"expires":"tomorrow"})"},
       R"(invalid expires: parsing time "tomorrow" as "2006-01-02T15:04:05Z07:00": cannot parse "tomorrow" as "2006")"},
      {{"raw", R"({"headers":{"":["x"]}})"}, "empty header name"},
      {{"raw", R"({"headers":{"X-A\r\nHost":["x"]}})"}, "invalid header name \"X-A\\r\\nHost\""},
      {{"raw", R"({"headers":{"X-A":["v1\r\nX-B: v2"]}})"},
       R"(header "X-A" has a value with a line break or NUL)"},
      {{"raw", std::string(40, '[') + std::string(40, ']')},
       "invalid response: JSON nested deeper than 16 levels"},
      {{"flood"}, "invalid response: output exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Helper h = scriptHelper(log, c.mode);
    auto resp = h.get(Context::background(), "https://agent.example");
    ASSERT_FALSE(resp) << c.message;
    EXPECT_EQ(resp.error().message(), "credential helper " + quote(h.spec) + ": " + c.message);
  }

  Helper missing{"/nonexistent/helper", "", {"/nonexistent/helper"}};
  auto resp = missing.get(Context::background(), "https://agent.example");
  ASSERT_FALSE(resp);
  EXPECT_TRUE(startsWith(resp.error().message(), R"(credential helper "/nonexistent/helper": )"))
      << resp.error().message();
}

// Parser messages quote the text near a fault; an answer broken inside a header value must not bring
// the value into the message.
TEST(CredHelperGet, BrokenAnswerKeepsItsSecret) {
  TempDir dir;
  for (std::string raw : {R"({"headers":{"Authorization":["Bearer s3cret-value)",
                          "{\"headers\":{\"Authorization\":[\"Bearer s3cret-value\n\"]}}"}) {
    Helper h = scriptHelper(dir.file("log"), {"raw", raw});
    auto resp = h.get(Context::background(), "https://a.example");
    ASSERT_FALSE(resp);
    // The helper's command line (h.spec) carries the answer here, since helper.sh takes it as an
    // argument; the text after it must not.
    std::string said = resp.error().message().substr(("credential helper " + quote(h.spec)).size());
    EXPECT_TRUE(startsWith(said, ": invalid response: not a JSON document")) << said;
    EXPECT_FALSE(contains(said, "s3cret")) << said;
  }
}

TEST(CredHelperGet, KilledWhenTheContextEnds) {
  TempDir dir;
  Helper h = scriptHelper(dir.file("log"), {"hang"});
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(300));
  auto started = Clock::now();
  auto resp = h.get(ctx, "https://a.example");
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), errDeadlineExceeded())) << resp.error().message();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(resp.error().message(), "credential helper " + quote(h.spec) + ": signal: killed");
}

// ---- the source and its cache ------------------------------------------------------------------------

TEST(CredHelperSource, CachesPerUrlUntilExpiry) {
  TempDir dir;
  const std::string past = "2001-02-03T04:05:06Z";
  const std::string future = formatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(1));
  struct Case {
    std::vector<std::string> mode;
    size_t runsForThreeCalls;
  };
  const Case cases[] = {
      {{"bearer", "t"}, 1},           // no expiry: serves the rest of the process
      {{"expires", "t", future}, 1},  // not expired yet
      {{"expires", "t", past}, 3},    // expired: every call runs the helper again
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string log = dir.file("runs" + std::to_string(n++) + ".log");
    Source source({scriptHelper(log, c.mode)});
    for (int i = 0; i < 3; ++i) (void)source.headers(Context::background(), "https://a.example/x");
    EXPECT_EQ(testing::helperRuns(log).size(), c.runsForThreeCalls) << joinStrings(c.mode, " ");
  }
  // Another URL text is another cache entry.
  std::string log = dir.file("spellings.log");
  Source source({scriptHelper(log, {"bearer", "t"})});
  ASSERT_TRUE(source.headers(Context::background(), "https://a.example/x"));
  ASSERT_TRUE(source.headers(Context::background(), "https://A.example/x"));
  EXPECT_EQ(testing::helperRuns(log).size(), 2u);
}

TEST(CredHelperSource, NoHelperForTheUrlRunsNothing) {
  TempDir dir;
  std::string log = dir.file("runs.log");
  Source source({scriptHelper(log, {"bearer", "t"}, "only.example")});
  auto got = source.headers(Context::background(), "https://other.example");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(testing::helperRuns(log).empty());
}

TEST(CredHelperSource, FailuresNameTheRedactedUrlAndAreNotCached) {
  TempDir dir;
  std::string log = dir.file("runs.log");
  Helper h = scriptHelper(log, {"fail"});
  Source source({h});
  std::vector<std::string> logged;
  source.logf = [&](const std::string& line) { logged.push_back(line); };
  const std::string url = "https://user:pa55word@a.example/x?key=k3y";
  for (int i = 0; i < 2; ++i) {
    auto got = source.headers(Context::background(), url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "getting credentials for https://user:***@a.example/x: credential helper " + quote(h.spec) +
                  ": exit status 3: helper refused");
  }
  EXPECT_EQ(testing::helperRuns(log).size(), 2u);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "asking credential helper " + quote(h.spec) + " for https://user:***@a.example/x");
}

// ---- the interceptor ---------------------------------------------------------------------------------

TEST(CredHelperInterceptor, AddsHeadersTheCallDoesNotCarry) {
  TempDir dir;
  std::string log = dir.file("runs.log");
  Interceptor interceptor(
      std::make_shared<Source>(std::vector<Helper>{scriptHelper(log, {"bearer", "tok"})}));
  std::vector<HeaderMap> applied;
  interceptor.onApply = [&](const HeaderMap& h) { applied.push_back(h); };

  // A base URL without a scheme is matched by its host and sent with "https://" in front.
  protocol::client::Request req;
  req.baseUrl = "127.0.0.1:9443";
  auto out = interceptor.before(Context::background(), req);
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(req.serviceParams.get("authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(req.serviceParams.get("x-helper"), std::vector<std::string>{"yes"});
  EXPECT_EQ(testing::helperRuns(log),
            std::vector<std::string>{R"(bearer tok get <- {"uri":"https://127.0.0.1:9443"})"});
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].size(), 2u);

  // The user's Authorization, in any letter case, wins; only the other header is added and reported.
  applied.clear();
  protocol::client::Request mine;
  mine.baseUrl = "127.0.0.1:9443";
  mine.serviceParams = protocol::model::ServiceParams{{"AUTHORIZATION", {"Bearer mine"}}};
  ASSERT_FALSE(interceptor.before(Context::background(), mine).err);
  EXPECT_EQ(mine.serviceParams.get("authorization"), std::vector<std::string>{"Bearer mine"});
  EXPECT_EQ(mine.serviceParams.get("x-helper"), std::vector<std::string>{"yes"});
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], (HeaderMap{{"X-Helper", {"yes"}}}));

  // Nothing added: onApply is not called.
  applied.clear();
  mine.serviceParams.set("x-helper", {"mine"});
  ASSERT_FALSE(interceptor.before(Context::background(), mine).err);
  EXPECT_EQ(mine.serviceParams.get("x-helper"), std::vector<std::string>{"mine"});
  EXPECT_TRUE(applied.empty());
}

TEST(CredHelperInterceptor, HelperFailureFailsTheCall) {
  TempDir dir;
  Interceptor interceptor(
      std::make_shared<Source>(std::vector<Helper>{scriptHelper(dir.file("log"), {"silent"})}));
  protocol::client::Request req;
  req.baseUrl = "https://agent.example/rpc";
  auto out = interceptor.before(Context::background(), req);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(
      startsWith(out.err.message(), "getting credentials for https://agent.example/rpc: credential helper "))
      << out.err.message();
  EXPECT_TRUE(req.serviceParams.empty());
}

}  // namespace
}  // namespace kivo::credhelper
