// One plugin process: start it, read its handshake line within the time limit, drain the rest of its
// output on a background thread, and stop it when the session closes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "transportplugin/transportplugin.hpp"

namespace kivo::transportplugin {

namespace {

// A piece of standard error is passed on at a line break or once it is this long.
constexpr size_t kStderrPiece = 4096;
// The handshake line is quoted in messages up to this many bytes.
constexpr size_t kQuotedLineBytes = 512;

void writeToStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// What the output thread hands to the thread waiting for the handshake.
struct HandshakeSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // the line (or the failure to read one) is there
  bool cancelled = false;  // the caller's context ended
  std::string line;
  Error err;

  void finish(Error e) {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
};

// Reads the plugin's standard output and error until both end or `wake` turns readable: the first line
// of standard output goes to the slot, everything after it is dropped; standard error goes to the sink
// in pieces.
class OutputPump {
 public:
  OutputPump(FileHandle out, FileHandle err, int wake, std::shared_ptr<HandshakeSlot> slot, StderrSink sink)
      : out_(std::move(out)),
        err_(std::move(err)),
        wake_(wake),
        slot_(std::move(slot)),
        sink_(std::move(sink)) {}

  void run() {
    char buf[65536];
    while (out_.valid() || err_.valid()) {
      struct pollfd fds[3] = {{out_.fd(), POLLIN, 0}, {err_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) break;
      if (fds[0].revents && !readInto(out_, buf, sizeof buf, true)) out_.reset();
      if (fds[1].revents && !readInto(err_, buf, sizeof buf, false)) err_.reset();
    }
    flushStderr();
    if (lineDone_) return;
    // Output that ended before a line break: the last line is still the handshake.
    lineDone_ = true;
    if (line_.empty()) return slot_->finish(Error::msg("reading handshake: EOF"));
    handOver();
  }

 private:
  // False at the end of the stream or on a read error.
  bool readInto(FileHandle& fh, char* buf, size_t size, bool isOut) {
    ssize_t n = ::read(fh.fd(), buf, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    std::string_view got(buf, static_cast<size_t>(n));
    if (isOut)
      takeHandshake(got);
    else
      passStderr(got);
    return true;
  }

  void takeHandshake(std::string_view got) {
    if (lineDone_) return;  // drained
    size_t nl = got.find('\n');
    line_.append(got.substr(0, nl));
    if (line_.size() > kMaxHandshakeBytes) {
      lineDone_ = true;
      slot_->finish(errorf("reading handshake: line longer than {} bytes", kMaxHandshakeBytes));
      return;
    }
    if (nl == std::string_view::npos) return;
    lineDone_ = true;
    handOver();
  }

  void handOver() {
    {
      std::lock_guard lk(slot_->mu);
      slot_->line = std::move(line_);
    }
    slot_->finish({});
  }

  void passStderr(std::string_view got) {
    pending_.append(got);
    size_t cut = pending_.rfind('\n');
    if (cut != std::string::npos) {
      cut += 1;
    } else if (pending_.size() >= kStderrPiece) {
      cut = utf8Boundary(pending_, pending_.size());
    } else {
      return;
    }
    sink_(escapeControls(std::string_view(pending_).substr(0, cut)));
    pending_.erase(0, cut);
  }

  void flushStderr() {
    if (!pending_.empty()) sink_(escapeControls(pending_));
    pending_.clear();
  }

  FileHandle out_, err_;
  int wake_;
  std::shared_ptr<HandshakeSlot> slot_;
  StderrSink sink_;
  bool lineDone_ = false;
  std::string line_;
  std::string pending_;
};

// The line for a message: at most kQuotedLineBytes, the token (when known) replaced, so that a
// plugin's secret never reaches a message or a log.
std::string quotedLine(std::string line, std::string_view token) {
  if (!token.empty()) line = replaceAll(line, token, "<redacted>");
  if (line.size() > kQuotedLineBytes) line = line.substr(0, utf8Boundary(line, kQuotedLineBytes)) + "...";
  return quote(line);
}

Result<clitransport::Endpoint> decodeHandshake(const std::string& line) {
  auto hs = clitransport::parseHandshake(line);
  if (!hs) return errorfWith(hs.error(), "parsing handshake {}: {}", quotedLine(line, {}), hs.error());
  if (!hs->success)
    return errorf("plugin failed to start: {}", hs->error.empty() ? "unknown error" : hs->error);
  if (!hs->payload || hs->payload->address.empty() || hs->payload->binding.empty()) {
    std::string token = hs->payload ? hs->payload->token : std::string();
    return errorf("plugin handshake missing connection details: {}", quotedLine(line, token));
  }
  return *hs->payload;
}

}  // namespace

struct Session::State {
  process::Child child;
  clitransport::Endpoint endpoint;
  LaunchLimits limits;
  FileHandle wakeRead, wakeWrite;
  std::thread pump;
  std::once_flag closed;
  Error closeErr;

  ~State() { (void)closeOnce(); }

  Error closeOnce() {
    std::call_once(closed, [this] { closeErr = stop(); });
    return closeErr;
  }

  Error stop() {
    child.closeStdin();
    Error err;
    if (child.running()) {
      auto ended = child.waitFor(limits.closeGrace);
      if (!ended) {
        err = ended.error();
      } else if (!*ended) {
        (void)child.kill(SIGKILL);
        if (auto waited = child.wait(); !waited) err = waited.error();
      }
    }
    // The plugin is gone; what it started may still hold its output open, so the pump is told to end.
    if (wakeWrite.valid()) {
      char b = 1;
      (void)!::write(wakeWrite.fd(), &b, 1);
    }
    if (pump.joinable()) pump.join();
    return err;
  }
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}

Session::~Session() = default;

const clitransport::Endpoint& Session::endpoint() const {
  return state_->endpoint;
}

pid_t Session::pid() const {
  return state_->child.pid();
}

Error Session::close() {
  return state_->closeOnce();
}

namespace {

// Waits for the pump to hand over the handshake line: at most `limit`, and no longer than ctx.
Result<std::string> awaitHandshakeLine(const Context& ctx, const std::shared_ptr<HandshakeSlot>& shared,
                                       Duration limit) {
  // The cancel callback may run on another thread while this returns: it keeps the slot alive.
  CancelGuard guard(ctx, [shared] {
    std::lock_guard lk(shared->mu);
    shared->cancelled = true;
    shared->cv.notify_all();
  });
  HandshakeSlot& slot = *shared;
  std::unique_lock lk(slot.mu);
  slot.cv.wait_until(lk, Clock::now() + limit, [&] { return slot.done || slot.cancelled; });
  if (slot.done) {
    if (slot.err) return slot.err;
    return slot.line;
  }
  if (slot.cancelled) return ctx.err();
  return errorf("timed out waiting for plugin handshake after {}", formatDuration(limit));
}

}  // namespace

Result<SessionPtr> launch(const Context& ctx, const std::string& path, const std::string& interfaceUrl,
                          std::vector<std::string> environ, const LaunchLimits& limits, StderrSink sink) {
  if (ctx.done()) return ctx.err();
  process::Options opts;
  opts.argv = {path, std::string(clitransport::kServeCommand), std::string(clitransport::kEndpointOption),
               interfaceUrl};
  opts.env = std::move(environ);
  opts.in = opts.out = opts.err = process::Stdio::Pipe;
  opts.newProcessGroup = true;  // stopping the plugin also stops what it started
  auto started = process::Child::start(opts);
  if (!started) return errorfWith(started.error(), "starting plugin: {}", started.error());

  auto state = std::make_unique<Session::State>();
  state->child = started.take();
  state->limits = limits;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return pathError("pipe", "", errno);
  state->wakeRead.reset(wake[0]);
  state->wakeWrite.reset(wake[1]);
  auto slot = std::make_shared<HandshakeSlot>();
  auto pump =
      std::make_shared<OutputPump>(std::move(state->child.stdoutPipe()), std::move(state->child.stderrPipe()),
                                   state->wakeRead.fd(), slot, sink ? std::move(sink) : writeToStderr);
  state->pump = std::thread([pump] { pump->run(); });
  auto line = awaitHandshakeLine(ctx, slot, limits.handshake);
  auto endpoint = line ? decodeHandshake(*line) : Result<clitransport::Endpoint>(line.error());
  if (!endpoint) {
    (void)state->closeOnce();
    return endpoint.error();
  }
  state->endpoint = endpoint.take();
  return std::make_shared<Session>(std::move(state));
}

}  // namespace kivo::transportplugin
