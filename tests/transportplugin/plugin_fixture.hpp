// Plugins for the transport-plugin tests: small shell scripts written into a temporary directory.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/support.hpp"

namespace kivo::testing {

// Writes an executable shell script `name` with `body` into dir; returns its path.
inline std::string writePlugin(const TempDir& dir, const std::string& name, const std::string& body,
                               mode_t mode = 0755) {
  dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(dir.file(name).c_str(), mode);
  return dir.file(name);
}

// True once no process `pid` exists any more, polling for at most `limit`.
inline bool processGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A handshake line the scripts print: echo '<line>'.
inline std::string handshakeEcho(const std::string& json) {
  return "echo '" + json + "'\n";
}

// Waits until standard input is closed: how a plugin learns that kivo is done with it.
inline const char* kWaitForStdinClose = "while read -r _; do :; done\n";

}  // namespace kivo::testing
