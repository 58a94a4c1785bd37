// Discovery on the PATH and the bounded info query, over real executables in temporary directories.
#include "commandplugin/commandplugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "base/strings.hpp"
#include "commandplugin/plugin_fixture.hpp"

namespace kivo::commandplugin {
namespace {

using testing::TempDir;
using testing::writePlugin;
using testing::writeScript;

// Runs discover, queryInfo and exec against shell scripts written into temporary directories, so
// real processes, file modes and pipes are involved. Discovery reads its directories from the
// process-wide PATH, which PathGuard replaces for one scope and puts back in its destructor, also
// when a failing ASSERT returns early. The query tests pass a script's path straight to queryInfo
// and look at the decoded fields or at fragments of the error message.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(CommandPluginDiscover, TakesExecutablesOfTheFirstDirectoryAndNothingElse) {
  TempDir first, second;
  writePlugin(first, "kivo-foo", "{}");
  writePlugin(second, "kivo-foo", "{}");  // shadowed by the first directory
  writePlugin(second, "kivo-bar", "{}");
  writePlugin(first, "kivo-transport-x", "{}");         // a transport plugin
  writeScript(first, "kivo-plain", "exit 0\n", 0644);   // not executable
  writeScript(first, "kivo-", "exit 0\n");              // no name
  writeScript(first, "kivo-bad name", "exit 0\n");      // not a command word
  writeScript(first, "kivo--flag", "exit 0\n");         // would read as an option
  ::mkdir(first.file("kivo-dir").c_str(), 0755);        // a directory
  // A relative entry (here: the empty one, meaning the working directory) is never searched.
  TempDir cwd;
  writePlugin(cwd, "kivo-local", "{}");
  std::string oldCwd = std::getenv("PWD") ? std::getenv("PWD") : "/";
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  // The value has five entries: the empty one, first, a directory that does not exist, second, and
  // the relative "rel". Discovery has to pass over the missing directory and still reach second.
  PathGuard path(":" + first.path() + ":/nonexistent:" + second.path() + ":rel");

  std::vector<Discovered> found = discover();
  ASSERT_EQ(::chdir(oldCwd.c_str()), 0);
  ASSERT_EQ(found.size(), 2u);
  // "bar" comes before "foo" although its directory stands later on the PATH, so the expected
  // order is by name.
  EXPECT_EQ(found[0].name, "bar");
  EXPECT_EQ(found[0].path, second.file("kivo-bar"));
  EXPECT_EQ(found[1].name, "foo");
  EXPECT_EQ(found[1].path, first.file("kivo-foo"));
}

TEST(CommandPluginQueryInfo, DecodesTheAnswerAndRefusesBadOnes) {
  TempDir dir;
  auto info = queryInfo(Context::background(),
                        writePlugin(dir, "kivo-good", R"({"name":"good","version":"1.2.0","extra":[1]})"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "good");
  EXPECT_EQ(info->version, "1.2.0");
  EXPECT_EQ(info->description, "");

  // Well-formed JSON nested 5000 deep: the query must answer it with a parse error instead of
  // exhausting the stack.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  } cases[] = {
      {"kivo-notjson", "echo 'not json'\n", "parsing info from"},
      {"kivo-array", "echo '[1]'\n", "parsing info from"},
      {"kivo-number", "echo '{\"name\":1}'\n", "parsing info from"},
      {"kivo-deep", "echo '" + deep + "'\n", "parsing info from"},
      {"kivo-fails", "echo '{}'\nexit 4\n", "exit status 4"},
      {"kivo-huge", "yes '{}'\n", "larger than"},
  };
  // kivo-fails prints a valid object, so its exit status alone must refuse it. kivo-huge writes
  // without end, so reading has to stop at a size limit.
  for (const Case& c : cases) {
    std::string path = writeScript(dir, c.name, c.body);
    auto got = queryInfo(Context::background(), path);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(contains(got.error().message(), c.want)) << c.name << ": " << got.error().message();
    EXPECT_TRUE(contains(got.error().message(), path)) << c.name;
  }
}

TEST(CommandPluginQueryInfo, AHangingPluginIsStoppedAtTheLimit) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  auto got = queryInfo(Context::background(), testing::writeHangingPlugin(dir, "kivo-hang"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(contains(got.error().message(), "running")) << got.error().message();
  // The script sleeps for 30 seconds, so the upper bound shows that the query does not wait for it
  // to end. The lower bound leaves 100 ms for timer differences.
  EXPECT_GE(took, kInfoTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(took, kInfoTimeout + std::chrono::seconds(2));
}

TEST(CommandPluginExec, GivesBackTheExitStatus) {
  TempDir dir;
  auto code = exec(writePlugin(dir, "kivo-three", "{}", 3), {"a"});
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 3);
  // The shell kills itself with a signal and so has no exit status. That still counts as a run
  // with the value -1, while a file that cannot be started gives an error.
  auto killed = exec(writeScript(dir, "kivo-killed", "kill -9 $$\n"), {});
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_EQ(*killed, -1);
  EXPECT_FALSE(exec(dir.file("kivo-missing"), {}));
}

}  // namespace
}  // namespace kivo::commandplugin
