/*
 * Runs programs for the tests and gathers their output and exit code, and gives the tests
 * temporary directories and file access. A run goes through fixed stages: pipes and environment
 * are prepared, the child is spawned, its input is written, its two output streams are drained
 * until both end or time runs out, and then it is reaped. Failure to create the pipes or start the
 * program throws, while a child that fails is reported through its exit code.
 */
#include "support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kivo::testing {

namespace {
std::string tempRoot() {
  const char* t = getenv("KIVO_TEST_TMPDIR");
  return t ? t : std::filesystem::temp_directory_path().string();
}
}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::string tmpl = tempRoot() + "/d" + std::to_string(counter++) + "-XXXXXX";
  // mkdtemp() replaces the six X in place, so the string must be writable and holds the real name
  // afterwards. The parent directory must already exist.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which would be fatal in a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string kivoBinary() {
  const char* b = getenv("KIVO_BINARY");
  return b ? b : "kivo";
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the child from inheriting the pipe ends themselves; the copies dup2 makes on
  // 0, 1 and 2 stay open. Otherwise the child would hold its own input's write end and never see
  // end of file.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so the caller's value wins.
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into envStrings, which must not change from here until the spawn.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends, or its reads would never reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + strerror(rc));
  }
  // A child may exit without reading its input; the write must then fail with an error instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  if (!opts.stdinText.empty()) {
    ssize_t ignored = write(inPipe[1], opts.stdinText.data(), opts.stdinText.size());
    (void)ignored;
  }
  if (!opts.keepStdinOpen) close(inPipe[1]);

  RunResult res;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted call goes back to the deadline check.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll() skips negative descriptors, so the finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (opts.keepStdinOpen) close(inPipe[1]);
  // Death by signal becomes 128 plus its number: a run killed at the deadline gives 128 + 9 = 137.
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

RunResult runKivo(const std::vector<std::string>& args, const RunOptions& opts) {
  return run(kivoBinary(), args, opts);
}

}  // namespace kivo::testing
