// The "Using kivo" section of README.md teaches kivo by example. Every `sh` code block in it is run
// here, in order, as one bash script with errexit and pipefail, against the test agent and with the
// kivo of this build first on the PATH, so the README cannot drift from what kivo does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

constexpr const char* kSectionHeading = "## Using kivo";

struct CodeBlock {
  int line = 0;  // the line of README.md the block's first command is on
  std::string text;
};

// The ```sh blocks between kSectionHeading and the next second-level heading.
std::vector<CodeBlock> sectionBlocks(const std::string& readme) {
  std::vector<CodeBlock> blocks;
  std::istringstream in(readme);
  std::string line;
  bool inSection = false;
  CodeBlock* open = nullptr;
  for (int number = 1; std::getline(in, line); ++number) {
    if (open) {
      if (line == "```") {
        open = nullptr;
      } else {
        open->text += line + "\n";
      }
    } else if (line.rfind("## ", 0) == 0) {
      inSection = line == kSectionHeading;
    } else if (inSection && line == "```sh") {
      open = &blocks.emplace_back(CodeBlock{number + 1, ""});
    }
  }
  return blocks;
}

// One script: each block announced on standard error by its line, so a failure says where it was.
std::string scriptOf(const std::vector<CodeBlock>& blocks) {
  std::string script = "set -euo pipefail\n";
  for (const auto& b : blocks) {
    script += "echo '--- README.md line " + std::to_string(b.line) + "' >&2\n";
    script += b.text;
  }
  return script;
}

std::string dirOf(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

TEST(Readme, UsingKivoExamplesRunAgainstTheTestAgent) {
  const char* source = getenv("KIVO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::vector<CodeBlock> blocks = sectionBlocks(readFile(std::string(source) + "/README.md"));
  ASSERT_FALSE(blocks.empty()) << "README.md has no ```sh blocks under \"" << kSectionHeading << "\"";

  AgentProcess agent;
  TempDir work;
  TempDir home;
  RunOptions opts;
  opts.cwd = work.path();
  opts.timeoutSeconds = 240;
  opts.env = {
      {"AGENT", agent.origin()},
      {"PATH", dirOf(kivoBinary()) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
      {"HOME", home.path()},
      {"XDG_CONFIG_HOME", home.path() + "/.config"},
      {"XDG_CACHE_HOME", home.path() + "/.cache"},
      {"AI_CATALOG_CACHE_DIR", home.path() + "/.ai-catalog"},
  };
  RunResult r = run("bash", {"-c", scriptOf(blocks)}, opts);
  EXPECT_EQ(r.exitCode, 0) << "a README example failed; standard error (the last block named is the one):\n"
                           << r.err;
}

}  // namespace
}  // namespace kivo::testing
