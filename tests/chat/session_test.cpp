// The chat session's turn loop over a fake host: input through a pipe, the agent's answers as events
// handed to track() from the fake send, interrupts as cancelled contexts.
#include "chat/session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/strings.hpp"

namespace kivo::chat {
namespace {

namespace model = protocol::model;

model::Task taskIn(const std::string& id, const std::string& contextId, const model::TaskState& state) {
  model::Task t;
  t.id = id;
  t.contextId = contextId;
  t.status.state = state;
  return t;
}

// The host of a session: records what was sent and cancelled, answers each message with the events
// the test queued, and can interrupt the turn in progress.
struct FakeHost {
  std::ostringstream out;
  std::vector<model::Message> sent;
  std::vector<std::string> cancelled;
  std::vector<std::vector<model::Event>> answers;  // one list per message, in order
  bool interruptNextTurn = false;
  CancelFunc lastInterrupt;
  std::unique_ptr<Session> session;

  FakeHost(std::string contextId = "", std::string taskId = "") {
    Config cfg;
    cfg.out = &out;
    cfg.notify = [this](const Context& parent) {
      auto [ctx, cancel] = withCancel(parent);
      lastInterrupt = cancel;
      return std::pair<Context, CancelFunc>{ctx, cancel};
    };
    cfg.send = [this](const Context& ctx, const model::Message& m) -> Error {
      sent.push_back(m);
      size_t i = sent.size() - 1;
      if (i < answers.size()) {
        for (const auto& e : answers[i]) session->track(e);
      }
      if (interruptNextTurn) {
        interruptNextTurn = false;
        lastInterrupt();
        return ctx.err();
      }
      return {};
    };
    cfg.cancel = [this](const Context&, const std::string& id) -> Error {
      cancelled.push_back(id);
      return {};
    };
    cfg.renderError = [this](const Error& err) { out << "Error: " << err.message() << "\n"; };
    session = std::make_unique<Session>(std::move(cfg), std::move(contextId), std::move(taskId));
  }

  // Runs the session on `input` (written to a pipe, then closed).
  Error run(const std::string& input, const std::string& first = "") {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    std::thread writer([&] {
      size_t off = 0;
      while (off < input.size()) {
        ssize_t n = ::write(p[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(p[1]);
    });
    Error err = session->run(Context::background(), p[0], first);
    writer.join();
    ::close(p[0]);
    return err;
  }
};

TEST(ChatSession, ContinuesInputRequiredTasksAndKeepsTheContext) {
  FakeHost h;
  h.answers = {{taskIn("t1", "c1", model::kTaskStateInputRequired)},
               {taskIn("t1", "c1", model::kTaskStateCompleted)},
               {model::Event(model::newMessage(model::kRoleAgent, {model::textPart("hi")}))}};
  Error err = h.run("   \nmy answer\r\n\nagain\n  /exit  \nnever sent\n", "hello");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(h.sent.size(), 3u);
  EXPECT_EQ(h.sent[0].contextId, "");
  EXPECT_EQ(h.sent[0].taskId, "");
  EXPECT_EQ(h.sent[1].contextId, "c1");
  EXPECT_EQ(h.sent[1].taskId, "t1");  // answers the task waiting for input
  EXPECT_EQ(h.sent[1].parts.at(0).text(), "my answer");
  EXPECT_EQ(h.sent[2].contextId, "c1");
  EXPECT_EQ(h.sent[2].taskId, "");  // the task completed: a new one in the same context
  EXPECT_EQ(h.sent[2].role, model::kRoleUser);
  EXPECT_TRUE(endsWith(h.out.str(), "> contextId: c1\n")) << h.out.str();
}

TEST(ChatSession, EndOfInputAndResumeLines) {
  FakeHost h("c0", "t0");
  ASSERT_FALSE(h.run(""));
  EXPECT_EQ(h.out.str(), "> \ncontextId: c0\ntaskId:    t0\n");
  EXPECT_TRUE(h.sent.empty());

  FakeHost tooLong;
  Error err = tooLong.run(std::string(kMaxLineBytes + 10, 'x') + "\n");
  ASSERT_TRUE(err);
  EXPECT_TRUE(contains(err.message(), "line longer than")) << err.message();
  EXPECT_TRUE(tooLong.sent.empty());
}

TEST(ChatSession, AnInterruptedTurnCancelsItsTaskAndTheChatGoesOn) {
  FakeHost h;
  h.answers = {{taskIn("t9", "c9", model::kTaskStateWorking)}, {}};
  h.interruptNextTurn = true;
  ASSERT_FALSE(h.run("next\n", "long job"));
  EXPECT_EQ(h.cancelled, std::vector<std::string>{"t9"});
  EXPECT_TRUE(contains(h.out.str(), "Interrupted.\nCanceled task t9.\n")) << h.out.str();
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent[1].taskId, "");
  EXPECT_EQ(h.sent[1].contextId, "c9");
}

TEST(ChatSession, AuthRequiredEndsTheChatNamingTheTask) {
  FakeHost h;
  h.answers = {{taskIn("t2", "c2", model::kTaskStateAuthRequired)}};
  ASSERT_FALSE(h.run("not read\n", "secret stuff"));
  EXPECT_EQ(h.sent.size(), 1u);
  EXPECT_TRUE(contains(h.out.str(), "The agent needs authentication to continue this task.")) << h.out.str();
  EXPECT_TRUE(endsWith(h.out.str(), "contextId: c2\ntaskId:    t2\n")) << h.out.str();
}

}  // namespace
}  // namespace kivo::chat
