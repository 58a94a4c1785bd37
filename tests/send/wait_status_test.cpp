// The status line while kivo waits, in a real terminal: a tmux pane runs kivo against the test agent,
// the screen is read with capture-pane and every byte the pane received is recorded with pipe-pane.
// Without a terminal, or when the output mode, --verbose, NO_COLOR or TERM say so, nothing is drawn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

// A detached tmux session of its own server (its socket in a temporary directory) running bash.
class TmuxPane {
 public:
  TmuxPane() {
    opts_.env = {{"TMUX_TMPDIR", dir_.path()}};
    opts_.timeoutSeconds = 20;
    ok_ = tmux({"new-session", "-d", "-s", "k", "-x", "120", "-y", "40", "bash --norc --noprofile"}) &&
          tmux({"pipe-pane", "-t", "k", "-o", "cat >> " + log()});
  }
  ~TmuxPane() { tmux({"kill-server"}); }
  bool ok() const { return ok_; }

  void type(const std::string& line) {
    tmux({"send-keys", "-t", "k", "-l", line});
    tmux({"send-keys", "-t", "k", "Enter"});
  }
  std::string screen() { return run("tmux", args({"capture-pane", "-p", "-t", "k"}), opts_).out; }
  // Every byte the pane has received so far.
  std::string received() const { return readFile(log()); }
  // Reads the screen until it shows `text`, for at most `limit`.
  bool awaitScreen(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (screen().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

 private:
  std::string log() const { return dir_.file("pane.log"); }
  std::vector<std::string> args(std::vector<std::string> rest) const {
    rest.insert(rest.begin(), {"-L", "kivo", "-f", "/dev/null"});
    return rest;
  }
  bool tmux(const std::vector<std::string>& rest) { return run("tmux", args(rest), opts_).exitCode == 0; }

  TempDir dir_;
  RunOptions opts_;
  bool ok_ = false;
};

bool haveTmux() { return run("sh", {"-c", "command -v tmux"}).exitCode == 0; }

// A command line for the pane: kivo send to the agent, then a marker that only its output shows
// (the typed line shows "$((40+n))").
std::string sendLine(const std::string& envPrefix, const std::string& agent, const std::string& extra,
                     int n) {
  return "env -u NO_COLOR " + envPrefix + " " + kivoBinary() + " send -a " + agent + " " + extra +
         " 'slow 2'; printf '%s\\n' $((40+" + std::to_string(n) + "))-finished";
}

TEST(WaitStatus, ShownOnATerminalWhileWaitingAndErasedBeforeTheResult) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
  AgentProcess agent;
  TmuxPane pane;
  ASSERT_TRUE(pane.ok());
  pane.type("clear; " + sendLine("", agent.origin(), "", 0));
  EXPECT_TRUE(pane.awaitScreen("waiting · ")) << pane.screen();
  ASSERT_TRUE(pane.awaitScreen("40-finished")) << pane.screen();
  std::string screen = pane.screen();
  EXPECT_NE(screen.find("Finished after 2 seconds."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("waiting · "), std::string::npos) << "the status line is left on screen:\n" << screen;

  // Without a terminal nothing is drawn, and standard error stays empty.
  RunResult piped = runKivo({"send", "-a", agent.origin(), "slow 2"});
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
}

TEST(WaitStatus, NothingDrawnWhenTheOutputOrTheEnvironmentSaySo) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
  AgentProcess agent;
  TmuxPane pane;
  ASSERT_TRUE(pane.ok());
  struct Case {
    std::string envPrefix;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {"", "-o json"}, {"", "-o jsonl"}, {"", "--verbose"}, {"NO_COLOR=1", ""}, {"TERM=dumb", ""},
  };
  int n = 1;
  for (const Case& c : cases) {
    size_t from = pane.received().size();
    pane.type("clear; " + sendLine(c.envPrefix, agent.origin(), c.extra, n));
    ASSERT_TRUE(pane.awaitScreen(std::to_string(40 + n) + "-finished")) << pane.screen();
    std::string bytes = pane.received().substr(from);
    EXPECT_EQ(bytes.find("waiting · "), std::string::npos) << c.envPrefix << c.extra;
    EXPECT_EQ(bytes.find("working · "), std::string::npos) << c.envPrefix << c.extra;
    ++n;
  }
}

}  // namespace
}  // namespace kivo::testing
