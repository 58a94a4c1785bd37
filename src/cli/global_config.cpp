// The per-invocation state: where warnings and the verbose log go.
#include "cli/global_config.hpp"

#include <iostream>

namespace kivo::cli {

GlobalConfig::GlobalConfig(std::ostream& out, std::ostream* err)
    : errOut(err), printer(out), errEscaping_(err ? *err : std::cerr) {}

std::ostream& GlobalConfig::errStream() const {
  errEscaping_.retarget(errOut ? *errOut : std::cerr);
  return errEscaping_;
}

void GlobalConfig::logLine(std::string_view text) const {
  if (!verbose) return;
  std::ostream& e = errStream();
  e << "# " << text << "\n";
  e.flush();
}

}  // namespace kivo::cli
