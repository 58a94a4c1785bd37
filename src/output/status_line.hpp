// A one-line status on the terminal while kivo waits for an agent, such as
// "⠹ working · task 3f2c0a1b… · 12s", redrawn in place by its own thread a few times a second:
//
//   output::StatusLine status(STDERR_FILENO);   // draws from now on, after a short quiet start
//   status.routeThrough(std::cout);             // every write to cout first erases the line
//   status.setTask(taskId, "working");          // texts from the agent: made safe and shortened here
//   ... wait ...
//   status.stop();                              // or the destructor: erased, cout has its buffer back
//
// The rules a caller could get wrong: everything written to the terminal while the line is up must
// go through a stream passed to routeThrough, or be written under hold(), so that the line is erased
// first; a write that leaves the cursor inside a line (an unfinished artifact line) keeps the status
// off until a line break follows. Whether to show a status at all (a terminal, text output, no
// --verbose, NO_COLOR, TERM=dumb) is the caller's decision.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivo::output {

class StatusLine {
 public:
  // Time between two drawings, and before the first one (a quick answer shows nothing).
  static constexpr std::chrono::milliseconds kRedrawInterval{250};
  static constexpr std::chrono::milliseconds kQuietStart{500};

  // Draws on the terminal open as `fd`.
  explicit StatusLine(int fd);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // The task and its state as the agent last reported them (either may be empty). Shown with control
  // characters, blanks and non-ASCII replaced and long texts shortened, so nothing an agent sends can
  // act on the terminal or push the line past its width.
  void setTask(std::string_view taskId, std::string_view state);

  // Until this object ends, every write to `stream` erases the line first.
  void routeThrough(std::ostream& stream);

  // Erases the line and keeps it off while the returned lock is held, for writers that bypass the
  // routed streams. The line ending in a line break is assumed.
  std::unique_lock<std::mutex> hold();

  // Erases the line for good and gives the routed streams their own buffers back. The routing
  // buffers live on with this object, so a stream that still holds one (kivo's escaping standard
  // error, until retargeted) writes through it safely.
  void stop();

  // The text of the line for the given state of the wait (exposed for tests).
  static std::string lineText(int frame, std::chrono::seconds elapsed, std::string_view taskId,
                              std::string_view state, size_t width);

 private:
  class RoutedBuf;
  void run();
  void drawLocked();
  void eraseLocked();
  void writeLocked(std::string_view bytes) const;

  int fd_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  bool atLineStart_ = true;  // false while a routed write left an unfinished line
  int frame_ = 0;
  std::string taskId_;
  std::string state_;
  std::vector<std::pair<std::ostream*, std::unique_ptr<RoutedBuf>>> routed_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace kivo::output
