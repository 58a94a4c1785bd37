// Starting kivo-testagent (or another local server that announces itself the same way) from a test.
//
//   kivo::testing::AgentProcess agent;                        // default behaviour
//   kivo::testing::AgentProcess secured({"--token", "s3cret"});
//   runKivo({"card", "get", agent.origin()});
//   agent.stop();                                             // or let the destructor do it
//
// The agent listens on 127.0.0.1 at a free port and prints its card URL when it is ready; the
// constructor waits (bounded) for that line, so the agent accepts connections when it returns.
// It is started with --exit-on-stdin-eof and keeps a pipe to the test, so it never outlives a test
// process that crashes. A failure to start throws std::runtime_error with the agent's reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kivo::testing {

// A child process that prints one line on standard output when it is ready (typically a URL).
class ServerProcess {
 public:
  // Starts argv[0] (searched on PATH when it has no slash) and waits up to `timeout` for the line.
  explicit ServerProcess(std::vector<std::string> argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The line the server printed when ready, without its line end.
  const std::string& readyLine() const { return line_; }
  pid_t pid() const { return pid_; }
  // True until the process has exited (or been stopped).
  bool running();
  // Closes the process's standard input (servers started to watch it then exit by themselves).
  void closeInput();
  // Stops the process: SIGTERM, then SIGKILL after a grace period; waits for it. Idempotent.
  // Returns the exit status as a shell reports it (128 + signal for a killed process).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int status_ = -1;
  std::string line_;
};

// The built kivo-testagent (from KIVO_TESTAGENT, set by CTest; else "kivo-testagent" on PATH).
std::string testAgentBinary();

// A running kivo-testagent.
class AgentProcess {
 public:
  // Extra command-line options of kivo-testagent, e.g. {"--no-streaming"} or {"--token", "t"}.
  explicit AgentProcess(std::vector<std::string> options = {});

  // http://127.0.0.1:<port>/.well-known/agent-card.json
  const std::string& cardUrl() const { return process_.readyLine(); }
  // http://127.0.0.1:<port>
  std::string origin() const;
  int port() const;
  // The interface URLs the 1.0 card lists.
  std::string jsonrpcUrl() const { return origin() + "/jsonrpc"; }
  std::string restUrl() const { return origin() + "/rest"; }
  // The 0.3 card of the same agent (its interface speaks 0.3 JSON-RPC).
  std::string card03Url() const { return cardUrl() + "?version=0.3"; }
  // Where the agent lists the requests it received (GET) and clears the list (DELETE).
  std::string requestsUrl() const { return origin() + "/_testagent/requests"; }

  bool running() { return process_.running(); }
  int stop() { return process_.stop(); }
  pid_t pid() const { return process_.pid(); }

 private:
  ServerProcess process_;
};

}  // namespace kivo::testing
