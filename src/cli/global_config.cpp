// The per-invocation state: where warnings and the verbose log go.
#include "cli/global_config.hpp"

#include <iostream>

#include "base/process.hpp"
#include "clierr/clierr.hpp"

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
  // Every URL of the log goes through the redaction of error messages: no password, no query.
  e << "# " << clierr::redactUrlsIn(text) << "\n";
  e.flush();
}

std::vector<std::string> GlobalConfig::childEnvironment() const {
  std::vector<std::string> own = process::currentEnviron();
  return configStore ? configStore->childEnvironment(own) : own;
}

}  // namespace kivo::cli
