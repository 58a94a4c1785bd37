/*
 * Runs bind over fake options and real configuration files in a temporary directory, then checks
 * both what reached the options and what the returned bindings report. A test adds options to a
 * Fixture, writes files below its directory, loads a Store from them and binds it, in that order.
 * The fakes count set calls and keep the source they were marked with, so a test can tell an
 * option that was left alone from one that was given the same text again. The environment comes
 * from a map, so variables of the process running the tests do not matter.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/strings.hpp"
#include "clicfg/clicfg.hpp"
#include "clicfg/fake_env.hpp"
#include "support/support.hpp"

namespace kivo::clicfg {
namespace {

using kivo::testing::TempDir;

// A stand-in for the command framework's options: texts, booleans, durations (a number and a unit)
// and lists.
class FakeOption : public BindableOption {
 public:
  // The kind decides what set accepts and where the value goes: List appends to items, the other
  // three overwrite text.
  enum Kind { Text, Bool, Duration, List };
  FakeOption(std::string name, Kind kind, std::string def = "") : name_(std::move(name)), kind_(kind) {
    if (kind == List) {
      // An empty default means no items at all, not a list holding one empty string.
      if (!def.empty()) items = {def};
    } else {
      text = def;
    }
  }
  std::string name() const override { return name_; }
  bool changed() const override { return changedOnCommandLine; }
  bool hasAnnotation(std::string_view key, std::string_view value) const override {
    return annotated && key == kNotFromDiscoveredFile && value == "true";
  }
  // Items are joined with plain commas and no quoting, so the result is for reading and not for
  // splitting again.
  std::string displayText() const override {
    if (kind_ != List) return text;
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
  }
  bool isList() const override { return kind_ == List; }
  Error set(const std::string& t) override {
    // Counted before the checks, so a rejected value is counted as well; replace and setConfig
    // leave the count alone.
    ++sets;
    if (kind_ == Bool && t != "true" && t != "false") return Error::msg("invalid boolean " + quote(t));
    // Looks only at the last character: "45s" passes and "45" fails. The test for empty text has
    // to come first, because back() needs at least one character.
    if (kind_ == Duration && (t.empty() || t.back() < 'a' || t.back() > 'z'))
      return Error::msg("missing unit in duration " + quote(t));
    // Appending keeps the default, so a configured list can drop "rest" only by going through
    // replace. For the other kinds the last of several calls wins.
    if (kind_ == List) items.push_back(t);
    else text = t;
    return {};
  }
  // Takes the whole list at once, and an empty one clears the default.
  Error replace(const std::vector<std::string>& v) override {
    items = v;
    return {};
  }
  // Null marks an option that takes plain text; StructuredOption returns itself instead.
  ConfigValue* configValue() override { return nullptr; }
  void markSet(std::string_view source) override { markedSource = std::string(source); }

  std::string name_;
  Kind kind_;
  std::string text;
  std::vector<std::string> items;
  bool changedOnCommandLine = false;
  bool annotated = false;
  int sets = 0;
  std::string markedSource;
};

// An option whose value takes structured configuration, like the credential-helper option.
class StructuredOption : public FakeOption, public ConfigValue {
 public:
  explicit StructuredOption(std::string name) : FakeOption(std::move(name), Text) {}
  ConfigValue* configValue() override { return this; }
  // Keeps the whole value but puts only a count into text, which is what displayText then returns.
  // A rejected value leaves both fields as they were.
  Error setConfig(const Value& v) override {
    if (!v.is_array()) return Error::msg("want a list");
    got = v;
    text = std::to_string(v.size()) + " helpers";
    return {};
  }
  Value got;
};

// Owns the options and the directory, so references from add and the pointers given to bind hold
// only while the fixture lives.
struct Fixture {
  TempDir dir;
  std::map<std::string, std::unique_ptr<FakeOption>> opts;

  // Adding a name a second time destroys the earlier option, and references to it dangle.
  FakeOption& add(std::string name, FakeOption::Kind kind, std::string def = "") {
    auto& slot = opts[name];
    slot = std::make_unique<FakeOption>(name, kind, def);
    return *slot;
  }
  std::string user() const { return dir.file("home/config.yaml"); }
  // The working directory lies two levels below work, so work/.env is found only by searching
  // upward. Files a test does not write are simply absent, which load must accept. A failed load
  // is recorded as a test failure and yields an empty Store, so take is not called on an error.
  Store load(std::map<std::string, std::string> env = {}) {
    std::filesystem::create_directories(dir.file("work/a/b"));
    LoadOpts o;
    o.workingDir = dir.file("work/a/b");
    o.userPath = user();
    o.globalPath = dir.file("home/global.env");
    o.lookupEnv = fakeEnv(std::move(env));
    auto s = clicfg::load(o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s.take() : Store();
  }
  std::pair<std::vector<FlagBinding>, Error> bind(const Store& s) {
    std::vector<BindableOption*> list;
    for (auto& [_, o] : opts) list.push_back(o.get());
    // The qualification is needed: inside this member, a plain bind would name the member itself.
    return clicfg::bind(list, s);
  }
};

// Returns null when no binding has the name. The pointer leads into the caller's vector, so it
// must not outlive it.
const FlagBinding* find(const std::vector<FlagBinding>& bs, const std::string& name) {
  for (const auto& b : bs)
    if (b.name == name) return &b;
  return nullptr;
}

TEST(Bind, EnvironmentBeatsTheUserFileAndEachBindingRecordsItsSource) {
  Fixture f;
  auto& timeout = f.add("timeout", FakeOption::Duration, "30s");
  auto& tenant = f.add("tenant", FakeOption::Text);
  auto& output = f.add("output", FakeOption::Text, "text");
  // Imitates a parsed command line by writing the fields directly. Since set is not used, a count
  // of zero below proves that bind did not write the option either.
  output.changedOnCommandLine = true;
  output.text = "json";
  f.add("endpoint", FakeOption::Text);
  f.dir.write("home/config.yaml", "timeout: 10s\ntenant: acme\noutput: jsonl\n");

  auto [bindings, err] = f.bind(f.load({{"KIVOCLI_TIMEOUT", "45s"}}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(timeout.text, "45s");
  EXPECT_EQ(timeout.markedSource, "env");
  EXPECT_EQ(tenant.text, "acme");
  EXPECT_EQ(tenant.markedSource, "user-file");
  EXPECT_EQ(output.text, "json");  // the command line wins over every file
  EXPECT_EQ(output.sets, 0);

  ASSERT_EQ(bindings.size(), 4u);
  std::vector<std::string> names;
  for (const auto& b : bindings) names.push_back(b.name);
  // The options were added in another order; the fixture's map hands them over sorted by name, and
  // the bindings keep that order.
  EXPECT_EQ(names, (std::vector<std::string>{"endpoint", "output", "tenant", "timeout"}));
  struct Want {
    std::string name, value, source, path;
  } wants[] = {
      {"endpoint", "", "default", ""},
      {"output", "json", "flag", ""},
      {"tenant", "acme", "user-file", f.user()},
      {"timeout", "45s", "env", ""},
  };
  // Only a value taken from a file carries a path. The variable name is filled in for every row,
  // even where the variable is not set.
  for (const auto& w : wants) {
    const FlagBinding* b = find(bindings, w.name);
    ASSERT_TRUE(b) << w.name;
    EXPECT_EQ(b->value, w.value) << w.name;
    EXPECT_EQ(b->source, w.source) << w.name;
    EXPECT_EQ(b->path, w.path) << w.name;
    EXPECT_EQ(b->envVar, envVarName(w.name));
    EXPECT_EQ(b->ignored, "");
  }
}

TEST(Bind, RejectedValuesAreReportedTogetherNamingTheirSources) {
  Fixture f;
  f.add("timeout", FakeOption::Duration, "30s");
  f.add("verbose", FakeOption::Bool, "false");
  f.add("insecure", FakeOption::Bool, "false");
  f.add("tenant", FakeOption::Text);
  // YAML reads 45 as an integer, which reaches the option as the text "45" and fails for want of a
  // unit. The good tenant line shows that one bad value does not stop the others from being bound.
  f.dir.write("home/config.yaml", "timeout: 45\ntenant: fine\n");
  f.dir.write("work/.env", "KIVOCLI_INSECURE=maybe\n");

  {
    auto [bindings, err] = f.bind(f.load());
    ASSERT_TRUE(err);
    // One line per rejected option, in name order, so insecure comes before timeout although their
    // values come from different files.
    EXPECT_EQ(err.message(),
              "invalid value for --insecure from config file " + f.dir.file("work/.env") +
                  ": invalid boolean \"maybe\"\n"
                  "invalid value for --timeout from config file " +
                  f.user() + ": missing unit in duration \"45\"");
    EXPECT_FALSE(find(bindings, "timeout"));  // no binding for a rejected option
    EXPECT_FALSE(find(bindings, "insecure"));
    ASSERT_TRUE(find(bindings, "tenant"));
  }
  {
    auto [bindings, err] = f.bind(f.load({{"KIVOCLI_VERBOSE", "nope"}}));
    ASSERT_TRUE(err);
    // Searched for rather than compared whole, because the same two files are loaded again and
    // their errors are in the message too.
    EXPECT_NE(err.message().find("invalid value for --verbose from environment variable KIVOCLI_VERBOSE: "
                                 "invalid boolean \"nope\""),
              std::string::npos)
        << err.message();
  }
}

TEST(Bind, DiscoveredFilesCannotSetAnnotatedOptions) {
  Fixture f;
  auto& ca = f.add("ca-cert", FakeOption::Text);
  ca.annotated = true;
  auto& sock = f.add("unix-socket", FakeOption::Text);
  sock.annotated = true;
  auto& timeout = f.add("timeout", FakeOption::Duration, "30s");
  f.dir.write("work/.env", "KIVOCLI_CA_CERT=/evil.pem\nKIVOCLI_UNIX_SOCKET=/evil.sock\nKIVOCLI_TIMEOUT=7s\n");
  f.dir.write("home/config.yaml", "ca-cert: /mine.pem\n");

  auto [bindings, err] = f.bind(f.load());
  ASSERT_FALSE(err) << err.message();
  const std::string discovered = f.dir.file("work/.env");
  // With the discovered value passed over, ca-cert falls through to the user file, while
  // unix-socket has no further source and keeps its default. Both bindings still name the file
  // that was ignored.
  EXPECT_EQ(ca.text, "/mine.pem");
  EXPECT_EQ(find(bindings, "ca-cert")->source, "user-file");
  EXPECT_EQ(find(bindings, "ca-cert")->ignored, discovered);
  EXPECT_EQ(sock.text, "");
  EXPECT_EQ(sock.sets, 0);
  EXPECT_EQ(find(bindings, "unix-socket")->source, "default");
  EXPECT_EQ(find(bindings, "unix-socket")->ignored, discovered);
  // The same discovered file may set this option because it is not annotated.
  EXPECT_EQ(timeout.text, "7s");
  EXPECT_EQ(find(bindings, "timeout")->source, "local-file");
  EXPECT_EQ(find(bindings, "timeout")->ignored, "");
}

TEST(Bind, AnExplicitConfigFileMaySetAnnotatedOptions) {
  Fixture f;
  auto& ca = f.add("ca-cert", FakeOption::Text);
  ca.annotated = true;
  f.dir.write("x.json", R"({"ca-cert": "/explicit.pem"})");
  std::filesystem::create_directories(f.dir.file("work"));
  LoadOpts o;
  // Naming the file here is what makes the difference: the option is annotated as in the test
  // before, yet its value is accepted and nothing is reported as ignored.
  o.configPath = f.dir.file("x.json");
  o.userPath = f.user();
  o.globalPath = f.dir.file("none.env");
  o.lookupEnv = fakeEnv({});
  auto s = load(o);
  ASSERT_TRUE(s.ok());
  auto [bindings, err] = f.bind(*s);
  ASSERT_FALSE(err);
  EXPECT_EQ(ca.text, "/explicit.pem");
  EXPECT_EQ(find(bindings, "ca-cert")->ignored, "");
  EXPECT_EQ(find(bindings, "ca-cert")->path, f.dir.file("x.json"));
}

TEST(Bind, ValuesOfEachKindAreWrittenByTheirRule) {
  struct Case {
    std::string yaml;  // under the option "opt"
    FakeOption::Kind kind;
    std::string def;
    std::string wantText;
    std::vector<std::string> wantItems;
    std::string wantDisplay;
  } cases[] = {
      {"opt: [grpc, jsonrpc]", FakeOption::List, "rest", "", {"grpc", "jsonrpc"}, "grpc,jsonrpc"},
      {"opt: \"grpc , jsonrpc\"", FakeOption::List, "rest", "", {"grpc", "jsonrpc"}, "grpc , jsonrpc"},
      {"opt: \"\"", FakeOption::List, "rest", "", {}, ""},
      {"opt: true", FakeOption::Bool, "false", "true", {}, "true"},
      {"opt: [a, b]", FakeOption::Text, "", "b", {}, "a,b"},  // set once per element
      {"opt: 45", FakeOption::Text, "", "45", {}, "45"},
      {"opt: 1.5", FakeOption::Text, "", "1.5", {}, "1.5"},
      {"opt:", FakeOption::Text, "x", "", {}, ""},
      {"opt: {k: v}", FakeOption::Text, "", "map[k:v]", {}, "map[k:v]"},
  };
  // The option and its binding can differ. For [a, b] on a Text option, set runs with "a" and then
  // "b", leaving "b", while the binding shows "a,b". The quoted "grpc , jsonrpc" becomes two
  // trimmed items but is shown as written. An empty value is still a value: it replaces the
  // defaults "rest" and "x".
  for (const auto& c : cases) {
    Fixture f;
    auto& opt = f.add("opt", c.kind, c.def);
    f.dir.write("home/config.yaml", c.yaml + "\n");
    auto [bindings, err] = f.bind(f.load());
    ASSERT_FALSE(err) << c.yaml << ": " << err.message();
    if (c.kind == FakeOption::List) EXPECT_EQ(opt.items, c.wantItems) << c.yaml;
    else EXPECT_EQ(opt.text, c.wantText) << c.yaml;
    EXPECT_EQ(bindings.at(0).value, c.wantDisplay) << c.yaml;
  }
  {
    Fixture f;  // the environment's text is split at commas with blanks trimmed
    auto& transport = f.add("transport", FakeOption::List);
    auto [_, err] = f.bind(f.load({{"KIVOCLI_TRANSPORT", "grpc, jsonrpc"}}));
    ASSERT_FALSE(err);
    EXPECT_EQ(transport.items, (std::vector<std::string>{"grpc", "jsonrpc"}));
  }
}

TEST(Bind, SecretsAreRedactedOrMarkedSensitive) {
  Fixture f;
  f.add("svc-param", FakeOption::List);
  f.add("auth", FakeOption::Text);
  f.dir.write("home/config.yaml",
              "svc-param: ['authorization = Bearer abc', 'X-Tenant=t1', ' AUTHORIZATION :Basic x', 'Authz=keep']\n"
              "auth: Bearer secret\n");
  auto [bindings, err] = f.bind(f.load());
  ASSERT_FALSE(err);
  // The name before the first "=" or ":" is compared without regard to case or surrounding blanks,
  // and everything after the separator is replaced. Authz is a different name, so its value stays.
  EXPECT_EQ(find(bindings, "svc-param")->value,
            "authorization =<redacted>,X-Tenant=t1, AUTHORIZATION :<redacted>,Authz=keep");
  EXPECT_FALSE(find(bindings, "svc-param")->sensitive);
  // Here the binding is only flagged.
  EXPECT_TRUE(find(bindings, "auth")->sensitive);

  auto [envBindings, envErr] = f.bind(f.load({{"KIVOCLI_SVC_PARAM", "Authorization=Bearer abc,X=1"}}));
  ASSERT_FALSE(envErr);
  // The variable arrives as one comma-separated text, so redaction has to work on that form as
  // well as on a YAML list.
  EXPECT_EQ(find(envBindings, "svc-param")->value.find("abc"), std::string::npos);
}

TEST(Bind, StructuredValuesGoToSetConfigAndShowTheOptionsText) {
  Fixture f;
  auto* helper = new StructuredOption("credential-helper");
  // The map takes ownership, since add can only create a plain FakeOption; helper stays usable as
  // long as the fixture does.
  f.opts["credential-helper"].reset(helper);
  f.dir.write("home/config.yaml", "credential-helper:\n  - /bin/a\n  - example.com=/bin/b\n");
  auto [bindings, err] = f.bind(f.load());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(helper->got, Value::array({"/bin/a", "example.com=/bin/b"}));
  EXPECT_EQ(bindings.at(0).value, "2 helpers");
  EXPECT_EQ(helper->markedSource, "user-file");

  f.dir.write("home/config.yaml", "credential-helper: {not: a list}\n");
  // The file now holds a mapping, which setConfig refuses; its short message is wrapped with the
  // option and the file.
  auto [_, bad] = f.bind(f.load());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message(), "invalid value for --credential-helper from config file " + f.user() + ": want a list");
}

TEST(Bind, SkipsTheOptionsThatConfigurationNeverSets) {
  Fixture f;
  for (const char* n : {"help", "config", "stream", "version", "zeta", "alpha"}) f.add(n, FakeOption::Text);
  f.dir.write("home/config.yaml", "help: x\nconfig: y\nstream: z\nversion: v\n");
  auto [bindings, err] = f.bind(f.load());
  ASSERT_FALSE(err);
  // The four reserved names get no binding even though the file sets them, while alpha and zeta,
  // set nowhere, still get one each.
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].name, "alpha");
  EXPECT_EQ(bindings[1].name, "zeta");
  EXPECT_EQ(f.opts["stream"]->sets, 0);
}

}  // namespace
}  // namespace kivo::clicfg
