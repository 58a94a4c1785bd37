// The per-invocation state: where warnings and the verbose log go.
#include "cli/global_config.hpp"

#include <iostream>

namespace kivo::cli {

GlobalConfig::GlobalConfig(std::ostream& out, std::ostream* err) : errOut(err), printer(out) {}

std::ostream& GlobalConfig::errStream() const {
  return errOut ? *errOut : std::cerr;
}

void GlobalConfig::logLine(std::string_view text) const {
  if (!verbose) return;
  std::ostream& e = errStream();
  e << "# " << text << "\n";
  e.flush();
}

}  // namespace kivo::cli
