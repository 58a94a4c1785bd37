// The status line of a wait: its text, what it makes of an agent's texts, and that it is erased
// before anything written through a routed stream. The line draws on one end of a pipe, and the
// routed stream writes into the same pipe, so the bytes read back are in the order a terminal would
// see them.
#include "output/status_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kivo::output {
namespace {

using std::chrono::seconds;

constexpr std::string_view kEraseLine = "\r\x1b[K";

// A stream buffer that writes straight into a file descriptor.
class DescriptorBuf final : public std::streambuf {
 public:
  explicit DescriptorBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    return ::write(fd_, &c, 1) == 1 ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override { return ::write(fd_, s, n); }

 private:
  int fd_;
};

// A pipe standing in for the terminal; everything read from it so far is in `seen`.
struct FakeTerminal {
  int fds[2] = {-1, -1};
  std::string seen;
  FakeTerminal() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~FakeTerminal() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int writeEnd() const { return fds[1]; }
  void drain() {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  }
  // Reads until `text` has been seen at or after offset `from`, for at most five seconds.
  bool awaitText(std::string_view text, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + seconds(5);
    while (seen.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fds[0], POLLIN, 0};
      ::poll(&p, 1, 50);
      drain();
    }
    return true;
  }
};

TEST(StatusLine, TextShowsStateTaskAndTimeWithinTheWidth) {
  struct Case {
    int frame;
    int elapsed;
    std::string taskId, state;
    size_t width;
    std::string want;
  } cases[] = {
      {0, 0, "", "", 80, "⠋ waiting · 0s"},
      {2, 12, "3f2c0a1b…", "working", 80, "⠹ working · task 3f2c0a1b… · 12s"},
      {10, 125, "", "input-required", 80, "⠋ input-required · 2m05s"},
      {1, 3, "3f2c0a1b…", "working", 12, "⠙ working ·"},  // one column stays free
      {0, 3, "", "", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusLine::lineText(c.frame, seconds(c.elapsed), c.taskId, c.state, c.width), c.want) << c.want;
  }
}

TEST(StatusLine, AgentTextsCannotDriveTheTerminal) {
  FakeTerminal term;
  {
    StatusLine line(term.writeEnd());
    line.setTask("\x1b]0;evil\atitle-and-more", "work\x1b[2J\xc2\x9b");
    ASSERT_TRUE(term.awaitText("s\x1b[K")) << term.seen;  // one whole drawing
  }
  term.drain();
  std::string rest = term.seen;
  for (size_t at; (at = rest.find("\x1b[K")) != std::string::npos;) rest.erase(at, 3);
  EXPECT_EQ(rest.find_first_of("\x1b\a\x9b"), std::string::npos) << term.seen;
  EXPECT_NE(rest.find("work?[2J?? · task ?]0;evil… · "), std::string::npos) << rest;
  EXPECT_TRUE(term.seen.ends_with(kEraseLine)) << "the line is erased when the wait ends";
}

TEST(StatusLine, ErasedBeforeEveryRoutedWriteAndKeptOffInsideALine) {
  FakeTerminal term;
  DescriptorBuf direct(term.writeEnd());
  std::ostream out(&direct);
  {
    StatusLine line(term.writeEnd());
    line.routeThrough(out);
    line.setTask("t1", "working");
    ASSERT_TRUE(term.awaitText("working · task t1")) << term.seen;
    out << "[artifact] first" << std::flush;
    // An unfinished line keeps the status off, however long the wait goes on.
    std::this_thread::sleep_for(3 * StatusLine::kRedrawInterval);
    out << " chunk\n" << std::flush;
    ASSERT_TRUE(term.awaitText(" chunk\n"));
    // Drawn again once the line is complete.
    ASSERT_TRUE(term.awaitText("working · task t1 ", term.seen.find(" chunk\n"))) << term.seen;
  }
  EXPECT_EQ(out.rdbuf(), &direct) << "the stream has its own buffer back";
  term.drain();
  const std::string& s = term.seen;
  size_t text = s.find("[artifact] first chunk\n");
  ASSERT_NE(text, std::string::npos) << s;
  EXPECT_EQ(s.substr(text - kEraseLine.size(), kEraseLine.size()), kEraseLine) << "erased before the write";
  EXPECT_TRUE(s.ends_with(kEraseLine)) << s;
}

}  // namespace
}  // namespace kivo::output
