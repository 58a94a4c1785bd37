// Command plugins in the built kivo: plugins are shell scripts in a temporary directory put first on
// PATH, and the setting comes from KIVOCLI_PLUGINS_ENABLED or `plugin set-enabled` in a temporary HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "commandplugin/plugin_fixture.hpp"
#include "support/support.hpp"

namespace kivo::testing {
namespace {

// The plugins every test sees: foo (exits 3), one named like the built-in `send`, a transport plugin,
// and one whose description carries a terminal control sequence.
class PluginDir {
 public:
  PluginDir() {
    writePlugin(dir, "kivo-foo", R"({"name":"foo","version":"1.2.0","description":"Greets you"})", 3);
    writePlugin(dir, "kivo-send", R"({"name":"send"})", 7);
    writePlugin(dir, "kivo-transport-x", R"({"name":"x"})", 9);
    writePlugin(dir, "kivo-red", R"({"name":"red","description":"Paints \u001b[31mred"})");
  }

  RunResult run(const std::vector<std::string>& args, bool enabled) const {
    RunOptions opts;
    opts.env["PATH"] = dir.path() + ":/usr/bin:/bin";
    opts.env["HOME"] = home.path();
    opts.env["XDG_CONFIG_HOME"] = home.file(".config");
    if (enabled) opts.env["KIVOCLI_PLUGINS_ENABLED"] = "true";
    return runKivo(args, opts);
  }

  TempDir dir;
  TempDir home;
};

TEST(KivoCommandPlugin, DisabledPluginsAreListedButNotCommands) {
  PluginDir p;
  RunResult list = p.run({"plugin", "list"}, false);
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(contains(list.out, "Command plugins: disabled\nPlugins are not loaded while disabled."))
      << list.out;
  EXPECT_TRUE(contains(list.out, "foo ")) << list.out;
  EXPECT_TRUE(contains(list.out, "Greets you")) << list.out;
  EXPECT_FALSE(contains(list.out, "transport-x")) << list.out;

  RunResult foo = p.run({"foo"}, false);
  EXPECT_EQ(foo.exitCode, 2);
  EXPECT_TRUE(contains(foo.err, "unknown command \"foo\"")) << foo.err;
}

TEST(KivoCommandPlugin, AnEnabledPluginRunsWithItsArgumentsAndStatus) {
  PluginDir p;
  RunResult foo = p.run({"foo", "--help", "-o", "json", "two words"}, true);
  EXPECT_EQ(foo.exitCode, 3) << foo.err;
  EXPECT_EQ(foo.out, "--help\n-o\njson\ntwo words\n");

  // Built-in commands keep their names; a transport plugin is no command.
  RunResult send = p.run({"send", "--help"}, true);
  EXPECT_EQ(send.exitCode, 0) << send.err;
  EXPECT_TRUE(contains(send.out, "Usage:")) << send.out;
  RunResult transport = p.run({"transport-x"}, true);
  EXPECT_EQ(transport.exitCode, 2) << transport.out;
}

TEST(KivoCommandPlugin, SetEnabledWritesTheUserSetting) {
  PluginDir p;
  RunResult bad = p.run({"plugin", "set-enabled", "maybe"}, false);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_TRUE(contains(bad.err, "invalid boolean \"maybe\": want true or false")) << bad.err;

  RunResult on = p.run({"plugin", "set-enabled", "1"}, false);
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_TRUE(startsWith(on.out, "Command plugins enabled (plugins-enabled in " + p.home.path())) << on.out;
  EXPECT_EQ(p.run({"foo"}, false).exitCode, 3);

  RunResult off = p.run({"plugin", "set-enabled", "false", "-o", "json"}, false);
  ASSERT_EQ(off.exitCode, 0) << off.err;
  auto j = nlohmann::json::parse(off.out);
  EXPECT_EQ(j["plugins-enabled"], false);
  EXPECT_EQ(j["path"], p.home.file(".config/kivo-cli/config.yaml"));
  EXPECT_EQ(p.run({"foo"}, false).exitCode, 2);

  // A .env found by searching upward cannot turn plugins on.
  TempDir work;
  work.write(".env", "KIVOCLI_PLUGINS_ENABLED=true\n");
  RunOptions opts;
  opts.env["PATH"] = p.dir.path() + ":/usr/bin:/bin";
  opts.cwd = work.path();
  EXPECT_EQ(runKivo({"foo"}, opts).exitCode, 2);
}

TEST(KivoCommandPlugin, RootHelpWaitsAtMostThreeSecondsForDescriptions) {
  PluginDir p;
  writeHangingPlugin(p.dir, "kivo-hang");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"help"}}) {
    auto start = std::chrono::steady_clock::now();
    RunResult help = p.run(args, true);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(help.exitCode, 0) << help.err;
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_TRUE(contains(help.out, "Greets you")) << help.out;
    EXPECT_TRUE(contains(help.out, "Paints  [31mred")) << help.out;  // the escape shown as a blank
    EXPECT_FALSE(contains(help.out, "\x1b")) << help.out;
    EXPECT_TRUE(contains(help.out, "\n  hang\n") || contains(help.out, "\n  hang ")) << help.out;
  }

  // Help of any other command asks no plugin.
  auto start = std::chrono::steady_clock::now();
  RunResult sendHelp = p.run({"send", "--help"}, true);
  EXPECT_EQ(sendHelp.exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  RunResult list = p.run({"plugin", "list", "-o", "json"}, true);
  ASSERT_EQ(list.exitCode, 0) << list.err;
  auto view = nlohmann::json::parse(list.out);
  EXPECT_EQ(view["enabled"], true);
  ASSERT_EQ(view["plugins"].size(), 4u);
  EXPECT_EQ(view["plugins"][0]["name"], "foo");
  EXPECT_EQ(view["plugins"][0]["version"], "1.2.0");
  EXPECT_EQ(view["plugins"][1]["name"], "hang");
  EXPECT_TRUE(contains(view["plugins"][1].value("error", ""), "running")) << list.out;
  EXPECT_FALSE(view["plugins"][1].contains("description"));
}

}  // namespace
}  // namespace kivo::testing
