// The turn loop, the event tracking and the line reader of a chat session.
#include "chat/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace kivo::chat {

namespace model = protocol::model;

namespace {

// Reads lines from a descriptor on its own thread and hands each over to next() without buffering:
// the thread waits until its line was taken. stop() ends the thread even while it waits for input.
class LineReader {
 public:
  // The thread starts in the constructor body, when the members it uses are already initialised,
  // and it runs until end of input, a read failure or stop().
  explicit LineReader(int fd) : fd_(fd) {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    thread_ = std::thread([this] { readAll(); });
  }
  ~LineReader() {
    // The order matters: stop() wakes the thread, join() waits until it has left poll(), and only
    // then are the pipe descriptors closed. Closing them earlier would take them away from a
    // poll() in progress.
    stop();
    if (thread_.joinable()) thread_.join();
    for (int fd : stopPipe_)
      if (fd >= 0) ::close(fd);
  }

  void stop() {
    std::lock_guard<std::mutex> lock(mu_);
    // run() stops the reader explicitly and the destructor stops it again, so a second call must
    // do nothing.
    if (stopped_) return;
    stopped_ = true;
    // One byte is enough, because it is never read back and the pipe therefore stays readable. The
    // notify below covers the other place the thread can wait, inside handOver().
    if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], "x", 1);
    cv_.notify_all();
  }

  // The next line; nullopt with the read error (none at the end of input), or nullopt and no error
  // when ctx ended first.
  std::pair<std::optional<std::string>, Error> next(const Context& ctx) {
    // The guard is declared before the lock so that mu_ is free both when it is set up and when it
    // is torn down; a callback running at either moment could otherwise block on mu_. Taking mu_
    // in the callback keeps the wake-up from falling between the predicate check and the wait.
    CancelGuard guard(ctx, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return line_.has_value() || finished_ || ctx.done(); });
    // A waiting line wins over the end of input and over an ended ctx, so it is not lost.
    if (line_) {
      std::optional<std::string> got = std::move(line_);
      // A moved-from optional still holds a value; without the reset handOver() would go on
      // waiting.
      line_.reset();
      cv_.notify_all();
      return {got, {}};
    }
    if (finished_) return {std::nullopt, readError_};
    return {std::nullopt, {}};
  }

 private:
  // False when the session stopped the reader.
  bool handOver(std::string line) {
    // Waits twice: for a free slot, then for next() to empty it. The second wait keeps readAll()
    // from reading ahead while a turn is in progress.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !line_.has_value() || stopped_; });
    if (stopped_) return false;
    line_ = std::move(line);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !line_.has_value() || stopped_; });
    return !stopped_;
  }

  void finish(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    readError_ = std::move(err);
    cv_.notify_all();
  }

  void readAll() {
    std::string pending;
    char buf[65536];
    for (;;) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      int n = ::poll(fds, stopPipe_[0] >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return finish(errorf("reading input: {}", std::strerror(errno)));
      // The stop pipe is checked before the input, so a stopped reader leaves unread input alone.
      if (stopPipe_[0] >= 0 && fds[1].revents) return;
      ssize_t r = ::read(fd_, buf, sizeof buf);
      // Both errors are temporary, EAGAIN coming from a non-blocking descriptor, so the loop goes
      // back to poll().
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r < 0) return finish(errorf("reading input: {}", std::strerror(errno)));
      // Text after the last newline still counts as a line: "hi\n/quit" without a final newline
      // yields "hi" and then "/quit".
      if (r == 0) {
        if (!pending.empty() && !handOver(std::string(trimSuffix(pending, "\r")))) return;
        return finish({});
      }
      pending.append(buf, static_cast<size_t>(r));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        // A line may hold exactly 1048576 bytes before its newline, a "\r" included. With the
        // newline at index 1048577 the loop breaks, and the size check below reports the error;
        // shorter lines ahead of it have already been handed over.
        if (nl > kMaxLineBytes) break;
        std::string line(trimSuffix(std::string_view(pending).substr(0, nl), "\r"));
        pending.erase(0, nl + 1);
        if (!handOver(std::move(line))) return;
      }
      if (pending.size() > kMaxLineBytes) {
        return finish(errorf("reading input: line longer than {} bytes", kMaxLineBytes));
      }
    }
  }

  // Borrowed from the caller; the reader does not close it.
  int fd_;
  int stopPipe_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  // A slot for one line, guarded by mu_ like the two flags and readError_.
  std::optional<std::string> line_;
  bool stopped_ = false;
  bool finished_ = false;
  Error readError_;
  std::thread thread_;
};

}  // namespace

Session::Session(Config cfg, std::string contextId, std::string taskId)
    : cfg_(std::move(cfg)), contextId_(std::move(contextId)), taskId_(std::move(taskId)) {}

Error Session::run(const Context& ctx, int inputFd, const std::string& firstMessage) {
  struct ResumeOnExit {
    Session& s;
    ~ResumeOnExit() { s.printResume(); }
  } resume{*this};
  // The first message is answered before the reader exists, so no input is consumed during that
  // turn.
  if (!firstMessage.empty() && reply(ctx, firstMessage)) return {};

  LineReader reader(inputFd);
  std::ostream& out = *cfg_.out;
  for (;;) {
    out << "> " << std::flush;
    // Each prompt gets a fresh context, so an interrupt counts only for the wait it happened in.
    auto [interruptible, release] = cfg_.notify(ctx);
    auto [line, err] = reader.next(interruptible);
    release();
    // End of input and an interrupt both arrive with an empty err, so the chat then ends without
    // an error.
    if (!line) {
      out << "\n" << std::flush;
      reader.stop();
      return err;
    }
    std::string text(trim(*line));
    if (text.empty()) continue;
    if (text == "/quit" || text == "/exit") return {};
    if (reply(ctx, text)) return {};
  }
}

bool Session::reply(const Context& ctx, const std::string& text) {
  auto [interruptible, release] = cfg_.notify(ctx);
  Result<bool> stop = turn(interruptible, text);
  // Sampled before release(), which may itself end the context.
  bool interrupted = interruptible.done();
  release();
  if (stop) return *stop;
  // An ended outer ctx also ends the derived one, so only an interrupt with ctx still alive leads
  // to a cancel request.
  if (interrupted && !ctx.done()) {
    *cfg_.out << "Interrupted.\n" << std::flush;
    cancelRunning(ctx);
  } else if (is(stop.error(), errDeadlineExceeded())) {
    cfg_.renderError(stop.error());
    cancelRunning(ctx);
  } else {
    cfg_.renderError(stop.error());
  }
  return false;
}

Result<bool> Session::turn(const Context& ctx, const std::string& text) {
  // Until an event names a task, an interrupt cancels the task being continued, if there is one.
  running_ = taskId_;
  model::Message msg = model::newMessage(model::kRoleUser, {model::textPart(text)});
  msg.contextId = contextId_;
  msg.taskId = taskId_;
  if (Error err = cfg_.send(ctx, msg)) return err;
  // Set by track() while send() was handling the events of this turn.
  if (authRequired_) {
    *cfg_.out << "The agent needs authentication to continue this task. Provide credentials with --auth or "
                 "--svc-param, then resume it with send.\n"
              << std::flush;
    return true;
  }
  return false;
}

void Session::cancelRunning(const Context& ctx) {
  if (running_.empty()) return;
  // Derived from the outer ctx because the turn's own context has already ended; another interrupt
  // can abandon the cancel request.
  auto [interruptible, release] = cfg_.notify(ctx);
  Error err = cfg_.cancel(interruptible, running_);
  release();
  if (err) {
    *cfg_.out << fmt::format("Could not cancel task {}: {}\n", running_, err.message()) << std::flush;
    return;
  }
  *cfg_.out << fmt::format("Canceled task {}.\n", running_) << std::flush;
  // The next message starts a new task but stays in the same contextId_. After a failed cancel the
  // identifiers are kept instead.
  taskId_.clear();
  running_.clear();
}

void Session::printResume() {
  if (!contextId_.empty()) *cfg_.out << "contextId: " << contextId_ << "\n";
  if (!taskId_.empty()) *cfg_.out << "taskId:    " << taskId_ << "\n";
  cfg_.out->flush();
}

// Clears the old task state, then sets what the new state calls for: a terminal state leaves both
// task fields empty, a working task sets running_ only, and one that waits for input or
// authentication sets taskId_ as well.
void Session::followTask(const std::string& contextId, const std::string& taskId,
                         const model::TaskState& state) {
  contextId_ = contextId;
  taskId_.clear();
  running_.clear();
  authRequired_ = false;
  if (!state.terminal()) running_ = taskId;
  if (state == model::kTaskStateInputRequired) taskId_ = taskId;
  if (state == model::kTaskStateAuthRequired) {
    taskId_ = taskId;
    authRequired_ = true;
  }
}

// A plain message means that no task is left to continue or cancel. Event kinds not named here
// change nothing.
void Session::track(const model::Event& event) {
  if (const auto* m = std::get_if<model::Message>(&event)) {
    if (!m->contextId.empty()) contextId_ = m->contextId;
    taskId_.clear();
    running_.clear();
    authRequired_ = false;
  } else if (const auto* t = std::get_if<model::Task>(&event)) {
    followTask(t->contextId, t->id, t->status.state);
  } else if (const auto* u = std::get_if<model::TaskStatusUpdateEvent>(&event)) {
    followTask(u->contextId, u->taskId, u->status.state);
  }
}

}  // namespace kivo::chat
