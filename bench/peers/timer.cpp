// kivo-bench-time: runs commands side by side and prints, per command, the median wall time from start
// to exit and the largest peak resident memory of its runs.
//
//   kivo-bench-time RUNS COMMAND... [::: COMMAND...]...
//
// Each command runs once to warm up, then the commands take turns RUNS times, so a burst of load on the
// machine falls on all of them alike. Standard input and output are /dev/null; standard error is kept in
// a temporary file and shown if a run fails. One line per command on standard output:
//
//   <median microseconds> <fastest microseconds> <peak resident KiB>
//
// The peak memory comes from the kernel's accounting of the child (wait4), so it counts only that
// process. Exits 1, after the failing command's standard error, when a run does not exit 0.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  bool ok = false;
  long micros = 0;
  long peakKiB = 0;
};

Outcome runOnce(const std::vector<std::string>& command, const std::string& errFile) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Outcome out;
  pid_t pid = 0;
  auto start = std::chrono::steady_clock::now();
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return out;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  out.micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.peakKiB = usage.ru_maxrss;
  return out;
}

void showFailure(const std::vector<std::string>& command, const std::string& errFile) {
  std::fprintf(stderr, "kivo-bench-time: this run failed:");
  for (const auto& a : command) std::fprintf(stderr, " %s", a.c_str());
  std::fprintf(stderr, "\n");
  if (FILE* f = std::fopen(errFile.c_str(), "r")) {
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fwrite(buf, 1, n, stderr);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 0;
  std::vector<std::vector<std::string>> commands(1);
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == ":::") {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[i]);
    }
  }
  if (runs < 1 || std::any_of(commands.begin(), commands.end(), [](const auto& c) { return c.empty(); })) {
    std::fprintf(stderr, "usage: kivo-bench-time RUNS COMMAND... [::: COMMAND...]...\n");
    return 2;
  }
  char dir[] = "/tmp/kivo-bench-time-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string errFile = std::string(dir) + "/stderr";
  std::vector<std::vector<long>> times(commands.size());
  std::vector<long> peaks(commands.size(), 0);
  int status = 0;
  for (int round = -1; round < runs && status == 0; ++round) {
    for (size_t c = 0; c < commands.size(); ++c) {
      Outcome o = runOnce(commands[c], errFile);
      if (!o.ok) {
        showFailure(commands[c], errFile);
        status = 1;
        break;
      }
      if (round < 0) continue;  // the warm-up
      times[c].push_back(o.micros);
      peaks[c] = std::max(peaks[c], o.peakKiB);
    }
  }
  unlink(errFile.c_str());
  rmdir(dir);
  if (status != 0) return status;
  for (size_t c = 0; c < commands.size(); ++c) {
    std::sort(times[c].begin(), times[c].end());
    std::printf("%ld %ld %ld\n", times[c][times[c].size() / 2], times[c].front(), peaks[c]);
  }
  return 0;
}
