/*
 * Starts child processes with posix_spawn, talks to them over pipes and collects their exit
 * status. The program is resolved first, then signal, group and descriptor setup is gathered in a
 * SpawnSetup and handed to the spawn. A Child owns our pipe ends and a shared State, whose mutex
 * keeps signalling and reaping apart so that a signal cannot hit a reused pid. The captured run
 * builds on this: it pumps the pipes, closes them, waits, and lets a cancelled context kill the
 * child and wake the pump. Detached starts bypass Child and leave the reaping to a background
 * thread.
 */
#include "base/process.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/strings.hpp"

extern char** environ;

namespace kivo::process {

namespace {

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

ExitStatus fromWaitStatus(int ws) {
  ExitStatus s;
  if (WIFEXITED(ws)) {
    s.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    // The core dump flag has a meaning only for a child ended by a signal, so it is read in this
    // branch alone.
    s.signal = WTERMSIG(ws);
    s.coreDumped = WCOREDUMP(ws);
  }
  return s;
}

// Writes without ever raising SIGPIPE in this process: the signal is blocked for this thread during
// the write, and one it raised is taken off the pending set.
ssize_t writeNoSigpipe(int fd, const char* data, size_t len) {
  // Blocking the signal first makes a broken pipe show up as EPIPE with SIGPIPE left pending,
  // where it can be removed before the old mask returns.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  // Only a signal this write caused is consumed: one already pending stays, and a caller that had
  // SIGPIPE blocked itself is left alone. The zero timeout keeps sigtimedwait from blocking.
  if (n < 0 && saved == EPIPE && !sigismember(&pendingBefore, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls after the write may change errno, and callers decide by it whether to retry.
  errno = saved;
  return n;
}

// Sets err only when the answer is false. Directories carry execute bits too, hence the separate
// test; any one of the three execute bits is enough, whether or not it applies to this user.
bool isExecutableFile(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return true;
  err = EACCES;
  return false;
}

Error execError(std::string_view name, const Error& cause) {
  return withCause("exec: " + quote(name) + ": " + cause.message(), cause);
}

// posix_spawn's attributes and file actions, destroyed with the object.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same spawn objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // actions whatever this process has set. SIGKILL and SIGSTOP are left out because their action
  // cannot be changed. The group counts only when extraFlags holds POSIX_SPAWN_SETPGROUP, and 0
  // then makes the child the leader of a group numbered by its own pid.
  void resetSignals(short extraFlags, pid_t group) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig = 1; sig < 32; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, group);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
  }
};

// The null-terminated pointer array that posix_spawn expects. It borrows the strings' storage, so
// the source vector must outlive it and stay unchanged.
struct CStrings {
  std::vector<char*> ptrs;
  explicit CStrings(const std::vector<std::string>& v) {
    for (const std::string& s : v) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  char** data() { return ptrs.data(); }
};

// Finds the program to start for argv[0]: a name holding a "/" is used as given, only a bare name is
// looked up in PATH.
Result<std::string> resolveProgram(const Options& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Error::msg("exec: no command");
  if (opts.argv[0].find('/') != std::string::npos) return opts.argv[0];
  return lookPath(opts.argv[0]);
}

Result<pid_t> spawn(const std::string& program, const Options& opts, SpawnSetup& setup) {
  // The directory change happens in the child before the exec, so a relative program path such as
  // bin/tool is looked up from opts.dir.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, opts.dir.c_str());
  // Held in a local because envp points into these strings until posix_spawn returns.
  std::vector<std::string> envList = opts.env ? *opts.env : currentEnviron();
  CStrings argv(opts.argv), envp(envList);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    // One error code covers both the directory change and the exec. On ENOENT the directory is
    // tested separately, so that a missing one is named instead of the program.
    if (!opts.dir.empty() && rc == ENOENT && ::access(opts.dir.c_str(), F_OK) != 0)
      return pathError("chdir", opts.dir, rc);
    return pathError("fork/exec", program, rc);
  }
  return pid;
}

// Gives a descriptor that polls as readable once the process ends, or -1 where the system has no
// such call; waitFor then falls back to polling with pauses.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

std::string ExitStatus::toString() const {
  std::string s = signal ? "signal: " + signalName(signal) : "exit status " + std::to_string(code);
  if (coreDumped) s += " (core dumped)";
  return s;
}

Error checkExit(const ExitStatus& status) {
  if (status.success()) return {};
  return makeError<ExitError>(status);
}

const Error& errExecutableNotFound() {
  static const Error e = sentinel("executable file not found in $PATH");
  return e;
}

// Maps each name, less its prefix, to its full path: with the prefix "x-", /usr/bin/x-sync is
// found as "sync". Relative and unreadable directories are passed over, as is a file named just
// like the prefix.
std::map<std::string, std::string> findPrefixedExecutables(std::string_view pathList, std::string_view prefix) {
  std::map<std::string, std::string> found;
  for (const std::string& dir : split(pathList, ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* entry = ::readdir(d)) {
      std::string_view file = entry->d_name;
      if (!startsWith(file, prefix) || file.size() == prefix.size()) continue;
      std::string name(file.substr(prefix.size()));
      if (found.count(name)) continue;  // an earlier directory's wins
      std::string path = dir + (endsWith(dir, "/") ? "" : "/") + std::string(file);
      struct stat st {};
      // A name is recorded only after this test, so a directory or a non-executable file does not
      // hide a usable program later in the list.
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) continue;
      found.emplace(std::move(name), std::move(path));
    }
    ::closedir(d);
  }
  return found;
}

Result<std::string> lookPath(std::string_view name) {
  std::string file(name);
  int err = 0;
  if (file.find('/') != std::string::npos) {
    if (isExecutableFile(file, err)) return file;
    return execError(name, pathError("stat", file, err));
  }
  const char* pathEnv = std::getenv("PATH");
  for (std::string dir : split(pathEnv ? pathEnv : "", ":")) {
    // An empty PATH entry traditionally means the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    if (!isExecutableFile(candidate, err)) continue;
    // A match through a relative entry ends the search with an error instead of being skipped.
    // With PATH=bin:/usr/bin and an executable bin/tool, looking up "tool" fails even if
    // /usr/bin/tool exists.
    if (candidate[0] != '/')
      return execError(name, Error::msg("cannot run executable found relative to current directory"));
    return candidate;
  }
  return execError(name, errExecutableNotFound());
}

Result<std::string> executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return pathError("readlink", "/proc/self/exe", errno);
  // readlink adds no terminating NUL, so the length comes from its result. Linux appends "
  // (deleted)" to the link's target once the running file has been unlinked.
  return std::string(trimSuffix(std::string_view(buf, static_cast<size_t>(n)), " (deleted)"));
}

// Only builds the candidate paths, beside the executable first, without checking that either
// exists. For /opt/k/bin/app and a.so the first is /opt/k/bin/a.so.
std::vector<std::string> privateLibraryPaths(std::string_view executable, std::string_view file) {
  size_t slash = executable.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(executable.substr(0, slash));
  return {dir + "/" + std::string(file), dir + "/../" KIVO_PRIVATE_LIBDIR "/kivo/" + std::string(file)};
}

std::vector<std::string> currentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Shared between the Child and the callbacks from killer(), which hold it weakly. The mutex guards
// reaped and status, and makes "not yet reaped, so send the signal" one step.
struct Child::State {
  std::mutex mu;
  pid_t pid = -1;
  bool ownGroup = false;
  bool reaped = false;
  ExitStatus status;

  // Reaps the child when it has ended; true when it has (now or before).
  Result<bool> reap(bool block) {
    if (!block) {
      std::lock_guard lk(mu);
      return reapLocked(WNOHANG);
    }
    // Wait for the end without reaping, so that kill() (under the lock) never signals a pid that
    // was already collected and perhaps reused.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) break;  // reaped by another thread meanwhile
      return pathError("wait", std::to_string(pid), errno);
    }
    std::lock_guard lk(mu);
    // The child has already ended here, so this does not block while holding the lock. If another
    // thread collected it first, reaped is set and its stored status stands.
    return reapLocked(0);
  }

  // The caller holds mu. A pid can be collected only once, so the first success is remembered and
  // later calls answer from it.
  Result<bool> reapLocked(int flags) {
    if (reaped) return true;
    if (pid <= 0) return Error::msg("process not started");
    int ws = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &ws, flags)) < 0 && errno == EINTR) {
    }
    if (r < 0) return pathError("wait", std::to_string(pid), errno);
    // Happens only with WNOHANG: the child is still running.
    if (r == 0) return false;
    reaped = true;
    status = fromWaitStatus(ws);
    return true;
  }

  Error signal(int sig) {
    std::lock_guard lk(mu);
    // After reaping, the pid may belong to another process, so a late signal is dropped and counts
    // as success.
    if (pid <= 0 || reaped) return {};
    // A negative pid addresses the whole process group, which reaches the child's own children
    // too. ESRCH means there was nothing left to signal and is not reported.
    if (::kill(ownGroup ? -pid : pid, sig) != 0 && errno != ESRCH) return pathError("kill", std::to_string(pid), errno);
    return {};
  }
};

Result<Child> Child::start(const Options& opts) {
  auto program = resolveProgram(opts);
  if (!program) return program.error();
  SpawnSetup setup;
  Child child;
  // The child's ends are kept apart from the Child so that the parent gives them up on return. A
  // write end kept open here would stop stdout and stderr from ever reaching end of file.
  FileHandle childEnds[3];
  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  FileHandle* ours[3] = {&child.in_, &child.out_, &child.err_};
  // A mode other than Null or Pipe adds no action, so the child keeps this process's descriptor.
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[fd] == Stdio::Pipe) {
      int p[2];
      // Close-on-exec keeps these ends out of other programs started meanwhile; the dup2 below
      // gives the child a copy without that flag.
      if (::pipe2(p, O_CLOEXEC) != 0) return pathError("pipe", "", errno);
      // p[0] is the read end: the child's for stdin, ours for stdout and stderr.
      ours[fd]->reset(fd == 0 ? p[1] : p[0]);
      childEnds[fd].reset(fd == 0 ? p[0] : p[1]);
      posix_spawn_file_actions_adddup2(&setup.actions, childEnds[fd].fd(), fd);
    }
  }
  setup.resetSignals(opts.newProcessGroup ? POSIX_SPAWN_SETPGROUP : 0, 0);
  auto pid = spawn(*program, opts, setup);
  if (!pid) return pid.error();
  // The state is set only after a successful spawn, so on the error paths above the Child's
  // destructor finds nothing to kill.
  child.state_ = std::make_shared<State>();
  child.state_->pid = *pid;
  child.state_->ownGroup = opts.newProcessGroup;
  return child;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { release(); }

// Ends a child that was not yet waited for: it is killed and then reaped, so dropping or
// overwriting a Child leaves neither a running process nor a zombie. On an empty or moved-from
// Child this does nothing.
void Child::release() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (running()) {
    (void)kill(SIGKILL);
    (void)wait();
  }
  state_.reset();
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

// Tells whether the child is still to be reaped, without asking the system: one that has ended
// stays "running" until a wait collects it.
bool Child::running() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return !state_->reaped;
}

Error Child::writeStdin(std::string_view data) {
  // A pipe may accept only part of the data, so the rest is offered again until all of it is
  // written. A child that closed its input gives an EPIPE error.
  while (!data.empty()) {
    ssize_t n = writeNoSigpipe(in_.fd(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", "|1", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<ExitStatus> Child::wait() {
  if (!state_) return Error::msg("process not started");
  auto r = state_->reap(true);
  if (!r) return r.error();
  std::lock_guard lk(state_->mu);
  return state_->status;
}

// Returns the status once the child has ended, or an empty optional when the limit passes; the
// child is then left running. A limit of zero is a plain check.
Result<std::optional<ExitStatus>> Child::waitFor(Duration limit) {
  if (!state_) return Error::msg("process not started");
  auto deadline = Clock::now() + limit;
  auto check = [this]() -> Result<std::optional<ExitStatus>> {
    auto r = state_->reap(false);
    if (!r) return r.error();
    if (!*r) return std::optional<ExitStatus>();
    std::lock_guard lk(state_->mu);
    return std::optional<ExitStatus>(state_->status);
  };
  auto first = check();
  if (!first || *first) return first;
  int pidfd = pidfdOpen(state_->pid);
  if (pidfd >= 0) {
    FileHandle guard(pidfd);
    for (;;) {
      // Rounded up, since 0.4 ms left would otherwise become a timeout of 0 and make the loop spin
      // until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      struct pollfd p {pidfd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      // The child is checked before the clock, so one that ends right at the deadline is still
      // reported.
      auto r = check();
      if (!r || *r || Clock::now() >= deadline) return r;
    }
  }
  // Without pidfd: look at the child's state with a short, growing pause.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto r = check();
    if (!r || *r) return r;
    auto now = Clock::now();
    if (now >= deadline) return r;
    std::this_thread::sleep_for(std::min<Duration>(pause, deadline - now));
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms: quick for short commands, cheap for long ones.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Error Child::kill(int sig) { return state_ ? state_->signal(sig) : Error(); }

std::function<void(int)> Child::killer() const {
  // Weak, so a callback that outlives the Child neither keeps its state alive nor signals
  // anything.
  std::weak_ptr<State> weak = state_;
  return [weak](int sig) {
    if (auto s = weak.lock()) (void)s->signal(sig);
  };
}

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Moves bytes between the child's pipes and our buffers until every pipe is closed, `wake` becomes
// readable (the context ended) or a stream passes `limit` (the child is then killed).
void pump(Child& child, std::string_view input, int wake, size_t limit, Output& out) {
  if (child.stdinPipe().valid()) {
    // With no input, closing at once lets the child see end of file. Otherwise writes must not
    // block: a child stuck on a full stdout would never drain its stdin, and both sides would wait
    // forever.
    if (input.empty()) child.closeStdin();
    else setNonBlocking(child.stdinPipe().fd());
  }
  char buf[65536];
  for (;;) {
    struct pollfd fds[4];
    // Parallel to fds; a null sink marks the stdin entry, which is written to instead of read.
    std::string* sinks[4] = {nullptr, nullptr, nullptr, nullptr};
    int n = 0;
    if (child.stdinPipe().valid()) fds[n++] = {child.stdinPipe().fd(), POLLOUT, 0};
    if (child.stdoutPipe().valid()) {
      sinks[n] = &out.out;
      fds[n++] = {child.stdoutPipe().fd(), POLLIN, 0};
    }
    if (child.stderrPipe().valid()) {
      sinks[n] = &out.err;
      fds[n++] = {child.stderrPipe().fd(), POLLIN, 0};
    }
    if (n == 0) return;
    // The wake-up pipe goes last, so it is found at n - 1 however many pipes are open, and it is
    // looked at before any data is moved.
    fds[n++] = {wake, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[n - 1].revents) return;
    for (int i = 0; i < n - 1; ++i) {
      if (!fds[i].revents) continue;
      if (!sinks[i]) {
        ssize_t w = writeNoSigpipe(fds[i].fd, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        // A child that stops reading its input early is not a failure of the run.
        if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) child.closeStdin();
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        // A limit of 0 means no limit. With a limit of 100 and 90 bytes held, a read of 20 leaves
        // room for 10: those are kept and the run is marked overflowed. Reaching exactly 100 is
        // not an overflow.
        size_t room = limit ? limit - std::min(limit, sinks[i]->size()) : static_cast<size_t>(r);
        sinks[i]->append(buf, std::min(room, static_cast<size_t>(r)));
        if (static_cast<size_t>(r) > room) {
          out.overflowed = true;
          (void)child.kill(SIGKILL);
          return;
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        (sinks[i] == &out.out ? child.stdoutPipe() : child.stderrPipe()).reset();
      }
    }
  }
}

}  // namespace

Result<Output> run(const Context& ctx, const Options& opts, std::string_view input) {
  if (ctx.done()) return ctx.err();
  auto started = Child::start(opts);
  if (!started) return started.error();
  Child child = started.take();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return pathError("pipe", "", errno);
  // The callback may run on another thread after this function has returned, so it keeps both ends of
  // the wake-up pipe open: its write never meets a closed pipe (and so never raises SIGPIPE).
  auto wakeRead = std::make_shared<FileHandle>(wake[0]);
  auto wakeWrite = std::make_shared<FileHandle>(wake[1]);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Output out;
  {
    // The callback kills first and then writes a byte, which ends the pump even if a grandchild
    // still holds the output pipes open.
    CancelGuard guard(ctx, [kill = child.killer(), wakeRead, wakeWrite, cancelled] {
      *cancelled = true;
      kill(SIGKILL);
      char b = 1;
      (void)!::write(wakeWrite->fd(), &b, 1);
    });
    pump(child, input, wakeRead->fd(), opts.captureLimit, out);
    // Our ends are closed before the wait, so a child still reading sees end of file and one still
    // writing meets a broken pipe, instead of either blocking while we wait for it.
    child.closeStdin();
    child.stdoutPipe().reset();
    child.stderrPipe().reset();
    auto status = child.wait();
    if (!status) return status.error();
    out.status = *status;
  }
  // A child that finished successfully despite the cancellation still counts as a success, and its
  // output is returned.
  if (*cancelled && !out.status.success()) return withCause(out.status.toString(), ctx.err());
  return out;
}

Error startDetached(const Options& opts) {
  auto program = resolveProgram(opts);
  if (!program) return program.error();
  SpawnSetup setup;
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A new session detaches the child from the controlling terminal, so the terminal's interrupt
  // and hangup signals do not reach it.
  setup.resetSignals(POSIX_SPAWN_SETSID, 0);
  auto pid = spawn(*program, opts, setup);
  if (!pid) return pid.error();
  // Reap it whenever it ends, so a long-lived caller collects no zombies.
  pid_t p = *pid;
  std::thread([p] {
    while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace kivo::process
