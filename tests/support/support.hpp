// Shared helpers for kivo's tests: temporary directories and running the built kivo binary.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kivo::testing {

// A fresh directory under the test run's temporary root, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the test environment
  std::string stdinText;
  std::string cwd;
  int timeoutSeconds = 60;
  // Leaves standard input open (after stdinText) until the program ends, as a harness that never
  // closes its pipe does; by default it is closed once stdinText is written.
  bool keepStdinOpen = false;
};

// The built kivo binary (from KIVO_BINARY, set by CTest).
std::string kivoBinary();
// Runs a program with arguments, capturing standard output and error.
RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});
// Runs the built kivo binary.
RunResult runKivo(const std::vector<std::string>& args, const RunOptions& opts = {});

}  // namespace kivo::testing
