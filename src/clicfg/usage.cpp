/*
 * Turns a message into the usage error that clierr builds, so it carries that module's code, hint
 * and exit status.
 */
#include "clicfg/detail.hpp"
#include "clierr/clierr.hpp"

namespace kivo::clicfg::detail {

Error usageError(std::string message) {
  return clierr::usage(std::move(message));
}

}  // namespace kivo::clicfg::detail
