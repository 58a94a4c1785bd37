// Figures for `kivo send`:
//  1. end to end, process start to exit: `kivo send --endpoint ... --transport jsonrpc` against `curl`
//     making the same JSON-RPC POST to the same local agent (medians of interleaved runs, and their
//     ratio; the target is at most 1.5);
//  2. a streamed artifact of 100 MiB in 64 KiB chunks saved with --save-fileparts: the peak resident
//     memory of the kivo process (target: under 50 MiB), the time it took, and a check of the file.
// The agent is an in-process loopback server that answers SendMessage with a short message and
// SendStreamingMessage with the artifact, each chunk made as it is sent.
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"

extern char** environ;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kTotalBytes = 100 * 1024 * 1024;
constexpr size_t kChunks = kTotalBytes / kChunkBytes;
constexpr int kRuns = 30;

std::string sse(const json& id, const json& result) {
  return "data: " + json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump() + "\n\n";
}

// The event carrying chunk i of the artifact; the bytes differ per chunk so the file can be checked.
std::string chunkEvent(const json& id, size_t i) {
  std::string bytes(kChunkBytes, static_cast<char>('a' + i % 26));
  json part{
      {"raw", kivo::base64Encode(bytes)}, {"filename", "big.bin"}, {"mediaType", "application/octet-stream"}};
  json update{{"taskId", "t1"},
              {"contextId", "c1"},
              {"append", i > 0},
              {"lastChunk", i + 1 == kChunks},
              {"artifact", {{"artifactId", "a1"}, {"name", "big"}, {"parts", json::array({part})}}}};
  return sse(id, {{"artifactUpdate", update}});
}

class Agent {
 public:
  Agent() {
    server_.Post("/jsonrpc", [](const httplib::Request& req, httplib::Response& res) {
      json call = json::parse(req.body, nullptr, false);
      json id = call.is_object() ? call.value("id", json()) : json();
      std::string method = call.is_object() ? call.value("method", "") : "";
      if (method != "SendStreamingMessage") {
        json message{
            {"messageId", "m-reply"}, {"role", "ROLE_AGENT"}, {"parts", json::array({{{"text", "hello"}}})}};
        res.set_content(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"message", message}}}}.dump(),
                        "application/json");
        return;
      }
      auto next = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("text/event-stream", [id, next](size_t, httplib::DataSink& sink) {
        if (*next < kChunks) {
          std::string ev = chunkEvent(id, (*next)++);
          return sink.write(ev.data(), ev.size());
        }
        json status{{"taskId", "t1"}, {"contextId", "c1"}, {"status", {{"state", "TASK_STATE_COMPLETED"}}}};
        std::string ev = sse(id, {{"statusUpdate", status}});
        sink.write(ev.data(), ev.size());
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Agent() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/jsonrpc"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Outcome {
  int status = -1;
  double seconds = 0;
  long maxRssKiB = 0;
};

// Runs a program with standard output and error sent to /dev/null; wall time and peak memory.
Outcome run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Outcome out;
  pid_t pid = 0;
  auto start = Clock::now();
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return out;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out.maxRssKiB = usage.ru_maxrss;
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string kivo = argc > 1 ? argv[1] : KIVO_DEFAULT_BINARY;
  char tmpl[] = "/tmp/kivo-bench-send-XXXXXX";
  std::string home = mkdtemp(tmpl);
  // A private home: no user configuration, no contact book, no cache of the person running it.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  Agent agent;

  const std::string body =
      R"({"jsonrpc":"2.0","id":"1","method":"SendMessage","params":{"message":{"messageId":"m1","role":"ROLE_USER","parts":[{"text":"hello"}]}}})";
  const std::vector<std::string> kivoArgs = {kivo,          "send",    "--endpoint", agent.url(),
                                             "--transport", "jsonrpc", "hello"};
  const std::vector<std::string> curlArgs = {
      "curl",   "-s", "-X",       "POST", "-H", "Content-Type: application/json", "-H", "A2A-Version: 1.0",
      "--data", body, agent.url()};
  if (run(kivoArgs).status != 0 || run(curlArgs).status != 0) {
    std::fprintf(stderr, "kivo-bench-send: a warm-up run failed (is %s built, and curl installed?)\n",
                 kivo.c_str());
    return 1;
  }
  std::vector<double> kivoTimes, curlTimes;
  for (int i = 0; i < kRuns; ++i) {
    kivoTimes.push_back(run(kivoArgs).seconds);
    curlTimes.push_back(run(curlArgs).seconds);
  }
  double k = median(kivoTimes), c = median(curlTimes);
  std::printf(
      "send end to end (median of %d runs): kivo %.1f ms, curl %.1f ms, ratio %.2f (target <= 1.50)\n", kRuns,
      k * 1000, c * 1000, k / c);

  std::string dir = home + "/files";
  Outcome big = run({kivo, "send", "--endpoint", agent.url(), "--transport", "jsonrpc", "--stream",
                     "--save-fileparts", dir, "big artifact"});
  struct stat st {};
  bool sized = ::stat((dir + "/big.bin").c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kTotalBytes;
  std::printf("streamed artifact: %zu chunks of %zu KiB, exit %d, file %s, %.2f s (%.0f MiB/s)\n", kChunks,
              kChunkBytes / 1024, big.status, sized ? "complete" : "WRONG SIZE", big.seconds,
              kTotalBytes / 1048576.0 / big.seconds);
  std::printf("peak resident memory of kivo: %.1f MiB (target < 50 MiB)\n", big.maxRssKiB / 1024.0);
  std::string cleanup = "rm -rf '" + home + "'";
  (void)std::system(cleanup.c_str());
  return (big.status == 0 && sized) ? 0 : 1;
}
