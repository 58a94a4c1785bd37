// `kivo send` with the message on standard input: a lone "-" as the message or as a --text-part value
// reads standard input to its end; nothing else reads it.
#include <gtest/gtest.h>

#include <chrono>

#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

// About 1 MB of numbered lines (as `seq` prints them) with some multi-byte UTF-8 in between.
std::string bigText() {
  // Adds "1\n", "2\n" and so on until at least 1 << 20 = 1048576 bytes are there. The last line is
  // finished, so the result may run slightly over and ends in a newline.
  std::string text;
  for (int i = 1; text.size() < (1u << 20); ++i) {
    text += std::to_string(i);
    // Every thousandth line carries a two-, a three- and a four-byte character, so reading in
    // blocks has chances to split one.
    text += i % 1000 == 0 ? " caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n" : "\n";
  }
  return text;
}

RunOptions withStdin(std::string text) {
  RunOptions opts;
  opts.stdinText = std::move(text);
  return opts;
}

// The text of the agent's reply message (-o json).
std::string replyText(const RunResult& r) {
  // Exceptions are off, so output that is not JSON becomes a marker that fails the caller's
  // comparison.
  json out = json::parse(r.out, nullptr, false);
  if (out.is_discarded()) return "<not JSON: " + r.out.substr(0, 200) + ">";
  return out["message"]["parts"][0].value("text", "<no text>");
}

TEST(SendStdin, WholeTextArrivesByteForByte) {
  AgentProcess agent;
  const std::string text = bigText();
  struct Case {
    std::vector<std::string> message;
    std::string stdinText;
  };
  // The agent is expected to join parts with a blank and echo what follows "echo ": the first
  // three rows give back text alone, the last text + " tail".
  const std::vector<Case> cases = {
      {{"echo", "--text-part", "-"}, text},
      {{"echo", "--text-part=-"}, text},
      {{"-"}, "echo " + text},
      {{"--text-part", "-", "--text-part", "tail"}, "echo " + text},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"send", "-a", agent.origin(), "-o", "json"};
    args.insert(args.end(), c.message.begin(), c.message.end());
    RunResult r = runKivo(args, withStdin(c.stdinText));
    ASSERT_EQ(r.exitCode, 0) << c.message[0] << "\n" << r.err;
    std::string want = c.message.back() == "tail" ? text + " tail" : text;
    std::string got = replyText(r);
    EXPECT_EQ(got.size(), want.size()) << c.message[0];
    // A plain bool keeps a mismatch from printing two strings of a megabyte each; the size check
    // above gives the first clue.
    EXPECT_TRUE(got == want) << c.message[0] << ": the echo differs from what was on standard input";
  }
}

TEST(SendStdin, TheTextDashItselfIsSentByPipingItIn) {
  AgentProcess agent;
  RunResult r = runKivo({"send", "-a", agent.origin(), "-"}, withStdin("-"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto calls = callsOf(agent, "SendMessage");
  ASSERT_EQ(calls.size(), 1u);
  json parts = calls[0]["body"]["params"]["message"]["parts"];
  ASSERT_EQ(parts.size(), 1u);
  // A dash that arrives through the pipe is plain text and does not trigger a second read.
  EXPECT_EQ(parts[0]["text"], "-");
}

TEST(SendStdin, BadInputIsAUsageErrorBeforeTheAgentIsContacted) {
  AgentProcess agent;
  struct Case {
    std::vector<std::string> message;
    std::string stdinText;
    std::string error;  // a part of the first line of standard error
  };
  // Offsets count bytes from zero: "echo caf" fills 0 to 7, the two-byte letter 8 and 9, the blank
  // 10, so \xff is at 11. In the second row the cut-off sequence is reported where it starts, at
  // 2. The last row is valid UTF-8 and one byte over the limit, so only its size can be refused.
  const std::vector<Case> cases = {
      {{"-"}, "echo caf\xc3\xa9 \xff and more", "standard input is not UTF-8: invalid byte at offset 11"},
      {{"echo", "--text-part", "-"}, "ok\xe2\x82", "standard input is not UTF-8: invalid byte at offset 2"},
      {{"-", "--text-part", "-"}, "echo hi", "\"-\" (standard input) can be the text of only one part"},
      {{"echo", "--text-part", "-"}, std::string((64u << 20) + 1, 'x'),
       "standard input is larger than 64 MiB, the most one message text may be"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"send", "-a", agent.origin()};
    args.insert(args.end(), c.message.begin(), c.message.end());
    RunResult r = runKivo(args, withStdin(c.stdinText));
    EXPECT_EQ(r.exitCode, 2) << c.error << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(agentRequests(agent).empty());
}

TEST(SendStdin, AnOpenSilentPipeIsNeverReadWhenNoDashWasGiven) {
  AgentProcess agent;
  const std::vector<std::vector<std::string>> cases = {
      {"echo hi"},
      {"--text-part", "echo", "--text-part", "hi"},
      {"--text-part", "echo - -", "--data-part", "{}"},
  };
  for (const auto& message : cases) {
    std::vector<std::string> args = {"send", "-a", agent.origin(), "-o", "json"};
    args.insert(args.end(), message.begin(), message.end());
    auto start = std::chrono::steady_clock::now();
    RunOptions silent;
    // run() then holds the write end until the child has exited, so a read would block instead of
    // meeting end of file.
    silent.keepStdinOpen = true;
    // A blocked kivo is killed after 20 seconds and fails the exit code check; the 15-second bound
    // below also catches a slow finish.
    silent.timeoutSeconds = 20;
    RunResult r = runKivo(args, silent);
    EXPECT_EQ(r.exitCode, 0) << message.back() << "\n" << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << message.back();
  }
}

}  // namespace
}  // namespace kivo::testing
