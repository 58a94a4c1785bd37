// helper.sh, the credential helper the tests run for real, and the log of its runs.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kivo::testing {

inline std::string helperScript() {
  return std::string(std::getenv("KIVO_SOURCE_DIR")) + "/tests/credhelper/helper.sh";
}

// The runs helper.sh logged with --log, one line each: its arguments, " <- ", the request it read.
inline std::vector<std::string> helperRuns(const std::string& logPath) {
  std::ifstream in(logPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kivo::testing
