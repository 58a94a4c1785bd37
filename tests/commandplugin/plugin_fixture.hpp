// Command plugins for the tests: shell scripts written into a temporary directory with their modes.
#pragma once

#include <sys/stat.h>

#include <string>

#include "support/support.hpp"

namespace kivo::testing {

// Writes `body` (after a "#!/bin/sh" line) as dir/name with the given mode.
inline std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body,
                               mode_t mode = 0755) {
  dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(dir.file(name).c_str(), mode);
  return dir.file(name);
}

// A plugin that answers "info" with `info` and otherwise prints its arguments, one per line, and
// exits with `status`.
inline std::string writePlugin(const TempDir& dir, const std::string& name, const std::string& info,
                               int status = 0) {
  return writeScript(dir, name,
                     "if [ \"$#\" = 1 ] && [ \"$1\" = info ]; then\n  printf '%s\\n' '" + info +
                         "'\n  exit 0\nfi\nprintf '%s\\n' \"$@\"\nexit " + std::to_string(status) + "\n");
}

// A plugin whose "info" never ends: it waits on a child that keeps its output open.
inline std::string writeHangingPlugin(const TempDir& dir, const std::string& name) {
  return writeScript(dir, name, "sleep 30\necho '{}'\n");
}

}  // namespace kivo::testing
