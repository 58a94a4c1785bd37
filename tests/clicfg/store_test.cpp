#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/strings.hpp"
#include "clicfg/clicfg.hpp"
#include "clicfg/fake_env.hpp"
#include "support/support.hpp"

namespace kivo::clicfg {
namespace {

using kivo::testing::TempDir;

// A temporary tree: home/ for the user and global files, and work/a/b as the working directory.
struct Tree {
  TempDir dir;
  std::string work() const { return dir.file("work/a/b"); }
  std::string user() const { return dir.file("home/.config/kivo-cli/config.yaml"); }
  std::string global() const { return dir.file("home/.config/kivo-cli/.env"); }
  Tree() { std::filesystem::create_directories(work()); }
  LoadOpts opts(std::map<std::string, std::string> env = {}) const {
    LoadOpts o;
    o.workingDir = work();
    o.userPath = user();
    o.globalPath = global();
    o.lookupEnv = fakeEnv(std::move(env));
    return o;
  }
};

Store mustLoad(const LoadOpts& o) {
  auto s = load(o);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? s.take() : Store();
}

TEST(Load, PrecedenceIsEnvThenLocalThenUserThenGlobal) {
  Tree t;
  t.dir.write("work/a/.env", "KIVOCLI_TIMEOUT=2s\nKIVOCLI_TENANT=local\n");
  t.dir.write("home/.config/kivo-cli/config.yaml", "timeout: 3s\ntenant: user\nendpoint: http://user\n");
  t.dir.write("home/.config/kivo-cli/.env",
              "KIVOCLI_TIMEOUT=4s\nKIVOCLI_TENANT=global\nKIVOCLI_ENDPOINT=http://global\nKIVOCLI_OUTPUT=json\n");
  Store s = mustLoad(t.opts({{"KIVOCLI_TIMEOUT", "1s"}}));

  struct Case {
    std::string key, value, kind, path;
  } cases[] = {
      {"timeout", "1s", "env", ""},
      {"tenant", "local", "local-file", t.dir.file("work/a/.env")},
      {"KIVOCLI_TENANT", "local", "local-file", t.dir.file("work/a/.env")},
      {"endpoint", "http://user", "user-file", t.user()},
      {"output", "json", "global-file", t.global()},
  };
  for (const auto& c : cases) {
    TextLookup r = s.lookup(c.key);
    ASSERT_TRUE(r.found) << c.key;
    EXPECT_EQ(r.value, c.value) << c.key;
    EXPECT_EQ(r.source.kind, c.kind) << c.key;
    EXPECT_EQ(r.source.path, c.path) << c.key;
    EXPECT_EQ(r.source.str(), c.kind);
  }
  EXPECT_FALSE(s.lookup("catalog").found);
}

TEST(Load, AnEmptyEnvironmentVariableStillCounts) {
  Tree t;
  t.dir.write("home/.config/kivo-cli/config.yaml", "tenant: user\n");
  TextLookup r = mustLoad(t.opts({{"KIVOCLI_TENANT", ""}})).lookup("tenant");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(r.source.kind, "env");
}

TEST(Load, InAFileTheOptionNameWinsOverTheVariableName) {
  Tree t;
  t.dir.write("home/.config/kivo-cli/config.yaml", "KIVOCLI_TENANT: by-variable\ntenant: by-name\nKIVOCLI_CATALOG: v\n");
  Store s = mustLoad(t.opts());
  EXPECT_EQ(s.lookup("tenant").value, "by-name");
  EXPECT_EQ(s.lookup("catalog").value, "v");
}

TEST(Load, DiscoversTheNearestRegularDotenvUpwards) {
  Tree t;
  t.dir.write("work/.env", "KIVOCLI_TENANT=far\n");
  t.dir.write("work/a/.env", "KIVOCLI_TENANT=near\n");
  std::filesystem::create_directories(t.dir.file("work/a/b/.env"));  // a directory does not count
  Store s = mustLoad(t.opts());
  ASSERT_TRUE(s.local());
  EXPECT_EQ(s.local()->path, t.dir.file("work/a/.env"));
  EXPECT_TRUE(s.local()->discovered);
  EXPECT_EQ(s.lookup("tenant").value, "near");
  EXPECT_TRUE(s.lookup("tenant").source.discovered);
}

TEST(Load, SkippingDiscoveredFilesFallsThroughToTheUserFile) {
  Tree t;
  t.dir.write("work/.env", "KIVOCLI_CA_CERT=/discovered.pem\n");
  t.dir.write("home/.config/kivo-cli/config.yaml", "ca-cert: /user.pem\n");
  Store s = mustLoad(t.opts());
  ValueLookup normal = s.lookupFlag("ca-cert", "KIVOCLI_CA_CERT");
  EXPECT_EQ(normal.value, Value("/discovered.pem"));
  EXPECT_TRUE(normal.source.discovered);
  ValueLookup skipped = s.lookupFlagSkipDiscovered("ca-cert", "KIVOCLI_CA_CERT");
  EXPECT_EQ(skipped.value, Value("/user.pem"));
  EXPECT_EQ(skipped.source.kind, "user-file");
  EXPECT_FALSE(s.lookupFlagSkipDiscovered("tenant", "KIVOCLI_TENANT").found);
}

TEST(Load, ExplicitConfigFileTakesTheLocalPlaceAndIsNotDiscovered) {
  Tree t;
  t.dir.write("work/a/b/.env", "KIVOCLI_TENANT=dotenv\n");
  t.dir.write("x.json", R"({"tenant": "json", "ca-cert": "/x.pem", "transport": ["grpc", "rest"]})");
  LoadOpts o = t.opts();
  o.configPath = t.dir.file("x.json");
  Store s = mustLoad(o);
  ASSERT_TRUE(s.local());
  EXPECT_FALSE(s.local()->discovered);
  EXPECT_EQ(s.lookup("tenant").value, "json");
  EXPECT_EQ(s.lookup("transport").value, "grpc,rest");
  EXPECT_EQ(s.lookupFlagSkipDiscovered("ca-cert", "KIVOCLI_CA_CERT").value, Value("/x.pem"));
}

TEST(Load, ConfigFileKindsByExtensionAndFallback) {
  struct Case {
    std::string name, content, tenant;
  } cases[] = {
      {"c.env", "KIVOCLI_TENANT=env-kind\n", "env-kind"},
      {"C.ENV", "tenant=upper-ext\n", "upper-ext"},
      {"c.yaml", "tenant: yaml-kind\n", "yaml-kind"},
      {"c.YML", "tenant: yml-kind\n", "yml-kind"},
      {"c.json", R"({"tenant":"json-kind"})", "json-kind"},
      {"noext", R"({"tenant":"json-guess"})", "json-guess"},
      {"c.conf", "tenant: yaml-guess\n", "yaml-guess"},
      {"d.v1/conf", "tenant=env-guess\n", "env-guess"},
      {"c.json", "", ""},
  };
  for (const auto& c : cases) {
    Tree t;
    t.dir.write(c.name, c.content);
    LoadOpts o = t.opts();
    o.configPath = t.dir.file(c.name);
    Store s = mustLoad(o);
    EXPECT_EQ(s.lookup("tenant").value, c.tenant) << c.name;
  }
}

TEST(Load, BadConfigFileIsAUsageErrorNamingThePath) {
  struct Case {
    std::string name, content, cause;
  } cases[] = {
      {"missing.yaml", "", "open {path}: no such file or directory"},
      {"bad.json", "{", "parsing JSON config: "},
      {"bad.yaml", "- a\n", "parsing YAML config: "},
      {"bad.env", "NOPE\n", "parsing .env config: line 1: expected \"=\" after \"NOPE\""},
      {"bad.conf", "[not: env, {\n", "unrecognized config format in \"{path}\""},
  };
  for (const auto& c : cases) {
    Tree t;
    if (c.name != "missing.yaml") t.dir.write(c.name, c.content);
    LoadOpts o = t.opts();
    o.configPath = t.dir.file(c.name);
    auto r = load(o);
    ASSERT_FALSE(r.ok()) << c.name;
    std::string cause = c.cause;
    if (auto p = cause.find("{path}"); p != std::string::npos) cause.replace(p, 6, o.configPath);
    std::string want = "reading --config " + quote(o.configPath) + ": " + cause;
    EXPECT_EQ(r.error().message().substr(0, want.size()), want) << c.name;
  }
}

TEST(Load, UnreadableOrUnparsableOtherFilesFail) {
  {
    Tree t;
    t.dir.write("home/.config/kivo-cli/config.yaml", "timeout: [\n");
    auto r = load(t.opts());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("parsing YAML config: ", 0), 0u) << r.error().message();
  }
  {
    Tree t;
    t.dir.write("work/a/.env", "BROKEN\n");
    auto r = load(t.opts());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "reading " + t.dir.file("work/a/.env") +
                                       ": parsing .env config: line 1: expected \"=\" after \"BROKEN\"");
  }
  {
    Tree t;
    t.dir.write("home/.config/kivo-cli/.env", "X='open\n");
    auto r = load(t.opts());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("unterminated single-quoted value"), std::string::npos);
  }
  {
    Tree t;  // the user path is a directory: present but unreadable as a file
    std::filesystem::create_directories(t.user());
    EXPECT_FALSE(load(t.opts()).ok());
  }
}

TEST(Load, MissingFilesLeaveLayersAbsentOrEmpty) {
  Tree t;
  Store s = mustLoad(t.opts());
  EXPECT_FALSE(s.local());
  EXPECT_FALSE(s.user());
  ASSERT_TRUE(s.global());
  EXPECT_EQ(s.global()->path, t.global());
  EXPECT_TRUE(s.global()->values.empty());
}

TEST(Load, DefaultsComeFromHome) {
  TempDir home;
  std::string saved = getenv("HOME");
  setenv("HOME", home.path().c_str(), 1);
  home.write(".config/kivo-cli/config.yaml", "tenant: from-home\n");
  auto path = defaultUserConfigPath();
  LoadOpts o;
  o.workingDir = home.path();
  o.lookupEnv = fakeEnv({});
  auto s = load(o);
  setenv("HOME", "", 1);
  auto missing = defaultUserConfigPath();
  LoadOpts o2 = o;
  auto noHome = load(o2);
  setenv("HOME", saved.c_str(), 1);

  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, home.path() + "/.config/kivo-cli/config.yaml");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->lookup("tenant").value, "from-home");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("resolving home directory: ", 0), 0u);
  ASSERT_TRUE(noHome.ok());  // without a home the user and global layers are simply absent
  EXPECT_FALSE(noHome->user());
  EXPECT_FALSE(noHome->global());
}

TEST(Store, LookupBoolAcceptsOnlyTrueSpellings) {
  std::map<std::string, bool> cases = {
      {"1", true},      {"t", true},     {"T", true},      {"TRUE", true},  {"true", true},
      {"True", true},   {" true\n", true}, {"yes", false},  {"0", false},    {"false", false},
      {"tRuE", false},  {"", false},     {"on", false},
  };
  for (const auto& [text, want] : cases) {
    Store s(fakeEnv({{"KIVOCLI_PLUGINS_ENABLED", text}}), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(s.lookupBool("plugins-enabled"), want) << "'" << text << "'";
  }
  Store none(fakeEnv({}), std::nullopt, LoadedFile{"u", Value{{"plugins-enabled", true}}, false}, std::nullopt);
  EXPECT_TRUE(none.lookupBool("plugins-enabled"));
  EXPECT_FALSE(none.lookupBool("verbose"));
}

TEST(Store, EnvironAddsFileKeysThatTheEnvironmentLacks) {
  LoadedFile global{"g", Value{{"SHARED", "global"}, {"ONLY_GLOBAL", "g"}, {"PATH", "/evil"}, {"A=B", "x"}, {"", "e"}},
                    false};
  LoadedFile local{"l", Value{{"SHARED", "local"}, {"KIVOCLI_TIMEOUT", "5s"}}, true};
  LoadedFile user{"u", Value{{"USER_ONLY", "u"}}, false};
  Store s(fakeEnv({}), local, user, global);
  std::vector<std::string> env = {"PATH=/usr/bin", "HOME=/h"};
  EXPECT_EQ(s.childEnvironment(env),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/h", "KIVOCLI_TIMEOUT=5s", "ONLY_GLOBAL=g",
                                      "SHARED=local"}));

  // A discovered .env may not choose what a child process loads; an explicit or global file may.
  LoadedFile discovered{"d", Value{{"LD_PRELOAD", "/repo/x.so"}, {"NODE_OPTIONS", "--require x"},
                                   {"PYTHONPATH", "/repo"}, {"PLUGIN_TOKEN", "t"}}, true};
  Store fromDiscovered(fakeEnv({}), discovered, std::nullopt, std::nullopt);
  EXPECT_EQ(fromDiscovered.childEnvironment({"HOME=/h"}),
            (std::vector<std::string>{"HOME=/h", "PLUGIN_TOKEN=t"}));
  discovered.discovered = false;
  Store fromExplicit(fakeEnv({}), discovered, std::nullopt, std::nullopt);
  EXPECT_EQ(fromExplicit.childEnvironment({}).size(), 4u);

  Store onlyUser(fakeEnv({}), std::nullopt, user, std::nullopt);
  EXPECT_EQ(onlyUser.childEnvironment(env), env);
}

TEST(SetUserValue, CreatesAPrivateFileAndKeepsOtherKeys) {
  TempDir d;
  std::string path = d.file("cfg/kivo-cli/config.yaml");
  ASSERT_FALSE(setUserValue(path, "plugins-enabled", true)) << "create";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(d.file("cfg/kivo-cli").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(*parseYamlConfig(kivo::testing::readFile(path)), Value({{"plugins-enabled", true}}));

  ASSERT_FALSE(setUserValue(path, "timeout", "45s"));
  ASSERT_FALSE(setUserValue(path, "plugins-enabled", false));
  EXPECT_EQ(*parseYamlConfig(kivo::testing::readFile(path)),
            Value({{"plugins-enabled", false}, {"timeout", "45s"}}));

  LoadOpts o;
  o.workingDir = d.path();
  o.userPath = path;
  o.globalPath = d.file("none.env");
  o.lookupEnv = fakeEnv({});
  auto s = load(o);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->lookupBool("plugins-enabled"));
}

TEST(SetUserValue, RefusesToOverwriteAnUnparsableFile) {
  TempDir d;
  d.write("config.yaml", "timeout: [\n");
  Error err = setUserValue(d.file("config.yaml"), "plugins-enabled", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("reading user config " + quote(d.file("config.yaml")) + ": parsing YAML config: ", 0),
            0u)
      << err.message();
  EXPECT_EQ(kivo::testing::readFile(d.file("config.yaml")), "timeout: [\n");
}

}  // namespace
}  // namespace kivo::clicfg
