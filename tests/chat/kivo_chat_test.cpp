// `kivo chat` in a real terminal: a private tmux server runs it in a pane, keys are sent with
// send-keys and the screen is read with capture-pane, each wait bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/strings.hpp"
#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

class Tmux {
 public:
  explicit Tmux(const std::string& command) {
    RunResult r = tmux({"new-session", "-d", "-x", "200", "-y", "60", command});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  ~Tmux() { tmux({"kill-server"}); }

  RunResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-S", dir_.file("sock")});
    return run("tmux", args);
  }
  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "0", "-S", "-200"}).out; }
  // Waits (at most 20 s) until the screen holds `text`.
  bool waitFor(const std::string& text) const {
    return waitUntil([&](const std::string& s) { return contains(s, text); });
  }
  // Waits until the screen shows `count` prompts (lines beginning with ">"; the pane drops the
  // blank after it).
  bool waitForPrompts(int count) const {
    return waitUntil([&](const std::string& s) {
      int n = 0;
      for (const std::string& line : split(s, "\n")) n += startsWith(line, ">");
      return n >= count;
    });
  }
  template <class Pred>
  bool waitUntil(Pred done) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (done(screen())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  TempDir dir_;
};

TEST(KivoChat, ATerminalConversation) {
  AgentProcess agent;
  TempDir home;
  std::string command = "env HOME=" + home.path() + " XDG_CONFIG_HOME=" + home.file(".config") + " " +
                        kivoBinary() + " chat -a " + agent.origin() + " --stream input; echo EXIT=$?; sleep 60";
  Tmux t(command);

  // The first message stops in input-required; the answer continues that task.
  ASSERT_TRUE(t.waitForPrompts(1)) << t.screen();
  t.keys({"go ahead", "Enter"});
  ASSERT_TRUE(t.waitForPrompts(2)) << t.screen();
  auto sends = callsOf(agent, "SendStreamingMessage");
  ASSERT_EQ(sends.size(), 2u);
  std::string taskId = sends[1]["body"]["params"]["message"].value("taskId", "");
  EXPECT_FALSE(taskId.empty()) << sends[1].dump();

  // Ctrl-C during a long streamed turn cancels its task and returns to the prompt.
  t.keys({"cancelme", "Enter"});
  ASSERT_TRUE(t.waitFor("> cancelme\nTask:")) << t.screen();  // the task runs
  t.keys({"C-c"});
  ASSERT_TRUE(t.waitFor("Canceled task")) << t.screen();
  EXPECT_TRUE(contains(t.screen(), "Interrupted.")) << t.screen();

  // Ctrl-D prints the resume lines and ends with status 0.
  ASSERT_TRUE(t.waitForPrompts(3)) << t.screen();
  t.keys({"C-d"});
  ASSERT_TRUE(t.waitFor("EXIT=0")) << t.screen();
  EXPECT_TRUE(contains(t.screen(), "contextId: ")) << t.screen();
}

TEST(KivoChat, RefusesWithoutATerminal) {
  RunResult r = runKivo({"chat", "-a", "http://127.0.0.1:1"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(contains(r.err, "chat needs a terminal; use send to send a single message")) << r.err;
}

}  // namespace
}  // namespace kivo::testing
