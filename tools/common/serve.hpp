// How the in-repo test servers (kivo-testagent, kivo-testauth) live and stop: one thread takes the stop
// signals, every other thread blocks them, and the process ends once the server has stopped.
//
//   int main(int argc, char** argv) {
//     sigset_t stop = kivo::testserver::blockStopSignals();   // first, before any thread starts
//     MyServer server(...);
//     if (server.bind(port) < 0) return 1;
//     kivo::testserver::serveUntilStopped(server, stop, exitOnStdinEof, server.baseUrl());
//   }
//
// A Server has stop() (callable from any thread) and run() (serves until stopped). The ready line is
// printed on stdout once the server is bound: the launchers in tests wait for it. With stopOnStdinEof
// the server also stops when its standard input ends, so a test that dies takes its servers with it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace kivo::testserver {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it starts later, ignores
// SIGPIPE (a client that goes away is an error on its connection, not the end of the server), and
// returns the blocked set for serveUntilStopped.
inline sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

template <class Server>
[[noreturn]] void serveUntilStopped(Server& server, const sigset_t& stopSignals, bool stopOnStdinEof,
                                    const std::string& readyLine) {
  std::thread([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  }).detach();
  if (stopOnStdinEof) {
    std::thread([&server] {
      char buf[256];
      while (true) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      server.stop();
    }).detach();
  }
  std::printf("%s\n", readyLine.c_str());
  std::fflush(stdout);
  server.run();
  std::fflush(stderr);
  _exit(0);  // the watcher threads may still be blocked; nothing is left to clean up
}

}  // namespace kivo::testserver
