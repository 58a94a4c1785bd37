/*
 * Starts a server as a child process with pipes on its standard input and output, and waits for
 * the one line it prints when ready. That line is then the source of the card URL, the origin and
 * the port. The input pipe stays open for the life of the object, because its closing tells a
 * watching server to leave. Process id and exit status are shared state: whichever of running()
 * and stop() first sees the exit reaps the child, stores the status and sets the id to -1, so no
 * later call signals or waits for a reused id.
 */
#include "testagent/agent_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kivo::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string describe(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw std::runtime_error("ServerProcess: no program");
  int inPipe[2], outPipe[2];
  // O_CLOEXEC keeps these descriptors out of other children. A stray copy of the input pipe's
  // write end would keep the server from seeing end of file. The copies made on 0 and 1 do not
  // carry the flag, so the server keeps those.
  if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawnp returns the error number itself, so rc goes to strerror and errno is not
  // consulted.
  int rc = posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(inPipe[0]);
  // The parent has to drop its copy of the write end, otherwise read would not report end of file
  // when the server exits early.
  close(outPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  stdinFd_ = inPipe[1];

  // Read up to the first line end, bounded by the timeout.
  const auto deadline = Clock::now() + timeout;
  std::string got;
  bool complete = false;
  while (!complete) {
    // Recomputed on each pass, so interrupted calls and partial lines do not extend the total
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{outPipe[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[512];
    ssize_t r = read(outPipe[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the process closed its output (it probably exited)
    got.append(buf, static_cast<size_t>(r));
    complete = got.find('\n') != std::string::npos;
  }
  // Later output is not read; keeping the pipe open would let it fill and block the server, so it
  // is closed: a server of this kind prints nothing more on standard output.
  close(outPipe[0]);
  if (!complete) {
    // The destructor does not run for an object whose constructor throws, so the child must be
    // stopped and reaped here.
    int status = stop(std::chrono::milliseconds(500));
    throw std::runtime_error("`" + describe(argv) + "` did not announce itself within " +
                             std::to_string(timeout.count()) + " ms (exit status " + std::to_string(status) +
                             ")");
  }
  line_ = got.substr(0, got.find('\n'));
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
}

ServerProcess::~ServerProcess() {
  stop();
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A signal is reported as a shell does it: SIGKILL, number 9, becomes 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void ServerProcess::closeInput() {
  if (stdinFd_ >= 0) {
    close(stdinFd_);
    stdinFd_ = -1;
  }
}

int ServerProcess::stop(std::chrono::milliseconds grace) {
  // Input is closed even when the process has already been reaped, so the descriptor is released
  // on each path.
  closeInput();
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return status_;
}

std::string testAgentBinary() {
  const char* b = std::getenv("KIVO_TESTAGENT");
  return b && *b ? b : "kivo-testagent";
}

namespace {
std::vector<std::string> agentArgv(std::vector<std::string> options) {
  std::vector<std::string> argv{testAgentBinary(), "--exit-on-stdin-eof"};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}
}  // namespace

AgentProcess::AgentProcess(std::vector<std::string> options) : process_(agentArgv(std::move(options))) {}

std::string AgentProcess::origin() const {
  const std::string& url = cardUrl();
  auto slash = url.find('/', url.find("://") + 3);
  return url.substr(0, slash);
}

int AgentProcess::port() const {
  std::string o = origin();
  return std::atoi(o.substr(o.rfind(':') + 1).c_str());
}

}  // namespace kivo::testing
