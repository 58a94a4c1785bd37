// An interrupt-aware context: cancelled when the process receives SIGINT (Ctrl-C), so that a command
// waiting for input or for a sign-in can stop cleanly instead of the process being ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "cli/root.hpp"

namespace kivo::cli {

namespace {

// The write end of the pipe the signal handler reports to (only async-signal-safe work in the handler).
std::atomic<int> gSignalFd{-1};

void onInterrupt(int) {
  int fd = gSignalFd.load();
  if (fd >= 0) {
    int saved = errno;
    char b = 1;
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
    errno = saved;
  }
}

struct Watch {
  int sigPipe[2] = {-1, -1};   // the handler writes here
  int stopPipe[2] = {-1, -1};  // the cancel operation writes here
  struct sigaction previous {};
  std::thread thread;
};

}  // namespace

std::pair<Context, CancelFunc> notifyInterrupt(const Context& parent) {
  auto [ctx, cancel] = withCancelCause(parent);
  auto w = std::make_shared<Watch>();
  if (pipe2(w->sigPipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(w->stopPipe, O_CLOEXEC) != 0) {
    // Without a pipe the context is still cancellable by its cancel operation.
    return {ctx, [cancel = cancel] { cancel(errCanceled()); }};
  }
  gSignalFd.store(w->sigPipe[1]);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &w->previous);

  w->thread = std::thread([w, cancel = cancel] {
    pollfd fds[2] = {{w->sigPipe[0], POLLIN, 0}, {w->stopPipe[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && (fds[0].revents & POLLIN)) cancel(Error::msg("interrupt"));
      return;
    }
  });

  auto stopped = std::make_shared<std::atomic<bool>>(false);
  CancelFunc stop = [w, stopped, cancel = cancel] {
    if (stopped->exchange(true)) return;
    sigaction(SIGINT, &w->previous, nullptr);
    gSignalFd.store(-1);
    char b = 1;
    ssize_t n = ::write(w->stopPipe[1], &b, 1);
    (void)n;
    if (w->thread.joinable()) w->thread.join();
    for (int fd : {w->sigPipe[0], w->sigPipe[1], w->stopPipe[0], w->stopPipe[1]}) ::close(fd);
    cancel(errCanceled());
  };
  return {ctx, stop};
}

}  // namespace kivo::cli
