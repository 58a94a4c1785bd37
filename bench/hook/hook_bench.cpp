// Figures for `kivo hook`, the command an agent harness runs on every prompt: the median time from
// starting the process to its exit for a UserPromptSubmit event, with 100 contacts in the book and every
// card the event needs already in the card cache (so no probe starts), next to /bin/true started the
// same way. Each run uses a new session id, so every run prints the whole contacts block and the
// discovered agents: the most work an event can ask for. The contacts block comes from the hook's memo
// once the first run has made it, as it does for a harness: the book and the cards are left alone for
// the memo's settle time before the runs begin, as a user's files are between two prompts; the first
// run's time (building the block and the memo) is printed apart. The commands that make no network call
// (`kivo version`, `--help`, `config show`, `contact list` over the same 100 contacts) show kivo's start
// alone; the last line gives each median's distance from /bin/true's. Runs of the commands are
// interleaved, so a burst of load elsewhere on the machine touches all of them alike. With
// KIVO_BENCH_HOME set, the home is prepared there and kept.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cardcache/cardcache.hpp"
#include "contacts/contacts.hpp"
#include "discover/memo.hpp"
#include "discover/results.hpp"

extern char** environ;

using namespace kivo;
namespace fs = std::filesystem;

namespace {

constexpr int kContacts = 100;
constexpr int kRuns = 101;

protocol::model::AgentCard cardOf(const std::string& name) {
  protocol::model::AgentCard card;
  card.name = name;
  card.description = "Answers questions about " + name + " and keeps its records up to date.";
  card.version = "1";
  protocol::model::AgentInterface i;
  i.url = "https://" + name + ".example/a2a";
  i.protocolBinding = "JSONRPC";
  i.protocolVersion = "1.0";
  card.supportedInterfaces.push_back(i);
  for (int s = 0; s < 3; ++s) {
    protocol::model::AgentSkill skill;
    skill.id = name + "-skill-" + std::to_string(s);
    skill.name = "Skill " + std::to_string(s);
    skill.description = "Does the " + std::to_string(s) + "th thing";
    card.skills.push_back(skill);
  }
  return card;
}

// 100 contacts with cached cards, and three discovered origins with cached cards and negative catalogs.
bool prepareHome(const std::string& home) {
  auto now = std::chrono::system_clock::now();
  cardcache::Cache cache(home + "/.cache/kivo-cli");
  auto book = contacts::Book::load(home + "/.config/kivo-cli/catalog.json");
  if (!book.ok()) return false;
  for (int i = 0; i < kContacts; ++i) {
    std::string name = "agent-" + std::to_string(i);
    std::string cardUrl = "https://" + name + ".example/.well-known/agent-card.json";
    auto card = cardOf(name);
    auto contact = contacts::fromCard(name, i % 3 == 0 ? "use for " + name : "", now, cardUrl, card);
    if (!contact.ok() || book->add(false, *contact)) return false;
    if (cache.put(cardUrl, now, card, {}, "")) return false;
  }
  if (book->save()) return false;
  for (int i = 0; i < 3; ++i) {
    std::string origin = "https://site" + std::to_string(i) + ".example";
    if (cache.put(origin, now, cardOf("site" + std::to_string(i)), {}, "")) return false;
    if (cache.put(origin + std::string(discover::kCatalogPath), now, std::nullopt, {}, "404")) return false;
  }
  return true;
}

// Starts the program with stdin from `input` and stdout, stderr on /dev/null; returns the wall time to
// its exit in microseconds, or -1.
long runOnce(const std::vector<std::string>& argv, const std::string& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
}

double medianMs(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2] / 1000.0;
}

std::string kivoPath(int argc, char** argv) {
  if (argc > 1) return argv[1];
  return (fs::canonical("/proc/self/exe").parent_path() / "../../kivo").lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string kivo = kivoPath(argc, argv);
  char tmpl[] = "/tmp/kivo-bench-hook-XXXXXX";
  const char* kept = std::getenv("KIVO_BENCH_HOME");
  if (!kept && !mkdtemp(tmpl)) return 1;
  std::string home = kept ? kept : tmpl;
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  setenv("AI_CATALOG_CACHE_DIR", (home + "/.ai-catalog").c_str(), 1);
  if (!prepareHome(home)) {
    std::fprintf(stderr, "preparing %s failed\n", home.c_str());
    return 1;
  }
  std::this_thread::sleep_for(discover::kStampSettleTime + std::chrono::milliseconds(100));

  std::string input = home + "/event.json";
  struct Measured {
    const char* label;
    std::vector<std::string> argv;
    std::vector<long> times;
  };
  size_t outputBytes = 0;
  std::vector<Measured> commands = {
      {"kivo hook", {kivo, "hook"}, {}},
      {"/bin/true", {"/bin/true"}, {}},
      {"kivo version", {kivo, "version"}, {}},
      {"kivo --help", {kivo, "--help"}, {}},
      {"kivo config show", {kivo, "config", "show"}, {}},
      {"kivo contact list", {kivo, "contact", "list"}, {}},
  };
  for (int i = 0; i < kRuns; ++i) {
    std::string event = R"({"hook_event_name": "UserPromptSubmit", "session_id": "bench-)" + std::to_string(i) +
                        R"(", "prompt": "compare https://site0.example/a, https://site1.example/b and https://site2.example/c"})";
    FILE* f = std::fopen(input.c_str(), "w");
    if (!f) return 1;
    std::fputs(event.c_str(), f);
    std::fclose(f);
    for (Measured& m : commands) {
      long t = runOnce(m.argv, input);
      if (t < 0) {
        std::fprintf(stderr, "a run of %s failed\n", m.label);
        return 1;
      }
      m.times.push_back(t);
    }
  }
  // One more run, in a new session, with its output kept to show what the figures are for.
  {
    FILE* f = std::fopen(input.c_str(), "w");
    if (!f) return 1;
    std::fputs(R"({"hook_event_name": "UserPromptSubmit", "session_id": "bench-output", "prompt": "see https://site0.example/"})", f);
    std::fclose(f);
    std::string out = home + "/out.json";
    pid_t pid = fork();
    if (pid == 0) {
      int in = open(input.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(o, 1);
      execl(kivo.c_str(), kivo.c_str(), "hook", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    outputBytes = fs::file_size(out, ec);
  }
  double truth = medianMs(commands[1].times);
  std::printf("kivo hook, UserPromptSubmit, %d contacts, warm cache: median %.2f ms over %d runs (output %zu bytes)\n",
              kContacts, medianMs(commands[0].times), kRuns, outputBytes);
  std::printf("first hook run (builds the contacts memo):            %.2f ms\n", commands[0].times[0] / 1000.0);
  std::printf("kivo version (start and exit only):                 median %.2f ms over %d runs\n",
              medianMs(commands[2].times), kRuns);
  std::printf("/bin/true:                                          median %.2f ms over %d runs\n", truth, kRuns);
  std::printf("kivo --help:                                        median %.2f ms over %d runs\n",
              medianMs(commands[3].times), kRuns);
  std::printf("kivo config show:                                   median %.2f ms over %d runs\n",
              medianMs(commands[4].times), kRuns);
  std::printf("kivo contact list (%d contacts):                   median %.2f ms over %d runs\n", kContacts,
              medianMs(commands[5].times), kRuns);
  std::printf("over /bin/true (targets: +3 ms at most; hook 10 ms in all):");
  for (const Measured& m : commands) {
    if (m.argv[0] == "/bin/true") continue;
    std::printf(" %s +%.2f ms%s", m.label + 5, medianMs(m.times) - truth, &m == &commands.back() ? "\n" : ",");
  }
  std::error_code ec;
  if (!kept) fs::remove_all(home, ec);
  return 0;
}
