// Build identification: the version, source revision and build time stamped by the build, the
// toolchain and the platform.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kivo::cli {

struct VersionInfo {
  std::string version;    // "0.5.0"
  std::string commit;     // source revision (40 hexadecimal digits), or "unknown"
  std::string date;       // build time, RFC 3339 UTC, or "unknown"
  std::string toolchain;  // the compiler and its version, e.g. "g++ 12.2.0"
  std::string platform;   // "linux/amd64"

  // {"version", "commit", "date", "toolchain", "platform"}
  nlohmann::ordered_json toJson() const;
};

// The values of this build.
VersionInfo currentVersion();

// The agent skill text compiled into the program (skill.md).
const char* skillText();

}  // namespace kivo::cli
