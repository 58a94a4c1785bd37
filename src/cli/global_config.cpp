// The per-invocation state: where warnings and the verbose log go, and the environment of child
// processes.
#include "cli/global_config.hpp"

#include <iostream>

extern char** environ;

namespace kivo::cli {

globalConfig::globalConfig(std::ostream& out, std::ostream* err) : errOut(err), printer(out) {}

std::ostream& globalConfig::errStream() const {
  return errOut ? *errOut : std::cerr;
}

void globalConfig::logLine(std::string_view text) const {
  if (!verbose) return;
  std::ostream& e = errStream();
  e << "# " << text << "\n";
  e.flush();
}

std::optional<std::vector<std::string>> globalConfig::Environ() const {
  if (!store) return std::nullopt;
  std::vector<std::string> env;
  for (char** p = ::environ; p && *p; ++p) env.emplace_back(*p);
  return store->Environ(env);
}

}  // namespace kivo::cli
