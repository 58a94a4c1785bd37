// A ".env" found by searching upward from the working directory, seen from the built kivo binary: it
// may come from whoever could write to a parent directory (a shared temporary directory, a checked-out
// project), so it may not choose where files and requests go, and one kivo cannot use is skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

// root/home is HOME; root/work/a/b is the working directory, two levels below root/work/.env.
struct Tree {
  TempDir root;
  Tree() { std::filesystem::create_directories(work()); }
  std::string home() const { return root.file("home"); }
  std::string work() const { return root.file("work/a/b"); }
  std::string dotenv() const { return root.file("work/.env"); }

  RunResult kivo(const std::vector<std::string>& args) const {
    RunOptions o;
    o.cwd = work();
    o.env["HOME"] = home();
    return runKivo(args, o);
  }
};

std::string ignoredWarning(const std::string& option, const std::string& file) {
  return "warning: ignoring " + option + " from " + file + "; pass --config " + file + " to use it\n";
}

size_t filesIn(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Each guarded option set by the discovered file is ignored with the warning and takes its value from
// the next source; the same file named with --config is the user's choice and sets them all.
TEST(DiscoveredDotenv, CannotChooseWhereFilesGoOrTurnOffTls) {
  AgentProcess agent;
  Tree t;
  const std::string loot = t.root.file("work/loot");
  std::filesystem::create_directories(loot);
  struct Guarded {
    std::string option, variable, value;
  };
  const std::vector<Guarded> guarded = {
      {"save-fileparts", "KIVOCLI_SAVE_FILEPARTS", loot},
      {"insecure", "KIVOCLI_INSECURE", "true"},
  };
  std::string content = "KIVOCLI_TENANT=from-dotenv\n";
  for (const Guarded& g : guarded) content += g.variable + "=" + g.value + "\n";
  t.root.write("work/.env", content);

  RunResult sent = t.kivo({"send", "-a", agent.origin(), "file please"});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  for (const Guarded& g : guarded) {
    EXPECT_EQ(countOf(sent.err, ignoredWarning(g.option, t.dotenv())), 1u) << g.option << "\n" << sent.err;
  }
  EXPECT_EQ(filesIn(loot), 0u) << "the agent's files were written where the discovered file said";

  RunResult shown = t.kivo({"config", "show", "-o", "json"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  std::map<std::string, json> rows;
  for (auto& row : json::parse(shown.out)) rows[row["name"].get<std::string>()] = row;
  EXPECT_EQ(rows["tenant"]["source"], "local-file");  // unguarded options still come from the file
  EXPECT_EQ(rows["insecure"]["source"], "default");
  EXPECT_EQ(rows["insecure"]["value"], "false");

  // Named with --config, the file is the user's own choice: no warning, the files land there.
  RunResult chosen = t.kivo({"--config", t.dotenv(), "send", "-a", agent.origin(), "file please"});
  ASSERT_EQ(chosen.exitCode, 0) << chosen.err;
  EXPECT_EQ(chosen.err.find("warning: ignoring"), std::string::npos) << chosen.err;
  EXPECT_EQ(readFile(loot + "/hello.txt"), "hello from the kivo test agent\n");
}

// A discovered file kivo cannot parse is left out with one warning naming the file and the line, so
// commands below it still run; named with --config, the same file is a usage error.
TEST(DiscoveredDotenv, UnparsableFileIsSkippedWithOneWarning) {
  struct Case {
    std::string content;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"KIVOCLI_TENANT=x\nF\n", "parsing .env config: line 2: expected \"=\" after \"F\""},
      {"KIVOCLI_TENANT=x\n\nexport B='open\n", "parsing .env config: line 3: unterminated single-quoted value"},
      {"KIVOCLI_TENANT=x\n=1\n", "parsing .env config: line 2: missing key before \"=\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Tree t;
    t.root.write("work/.env", c.content);
    const std::string warning = "warning: ignoring " + t.dotenv() + ": " + c.reason + "\n";

    RunResult shown = t.kivo({"config", "show", "-o", "json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.err, warning);
    for (auto& row : json::parse(shown.out)) {
      if (row["name"] == "tenant") {
        EXPECT_EQ(row["source"], "default");  // nothing of the file is used
      }
    }
    RunResult version = t.kivo({"version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.err, warning);
    // An argument error is reported as such, not hidden behind the file.
    RunResult extra = t.kivo({"version", "extra"});
    EXPECT_EQ(extra.exitCode, 2);
    EXPECT_EQ(extra.err.find("warning: ignoring"), std::string::npos) << extra.err;
    EXPECT_NE(extra.err.find("Error: unknown command \"extra\" for \"kivo version\""), std::string::npos)
        << extra.err;

    RunResult chosen = t.kivo({"--config", t.dotenv(), "config", "show"});
    EXPECT_EQ(chosen.exitCode, 2) << chosen.err;
    EXPECT_EQ(chosen.err.rfind("Error: reading --config \"" + t.dotenv() + "\": " + c.reason + "\n", 0), 0u)
        << chosen.err;
  }
}

}  // namespace
}  // namespace kivo::testing
