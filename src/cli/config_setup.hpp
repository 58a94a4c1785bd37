// Configuration in the pre-run: the early load that runs while the tree is built, the configuration
// check, and the steps that load the configuration, bind every option to its value and warn about
// values refused from discovered files.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cli/global_config.hpp"
#include "clicfg/clicfg.hpp"

namespace kivo::cli {

// Binds the options of a command (its own and the inherited ones) to configuration.
std::pair<std::vector<clicfg::FlagBinding>, Error> bindOptions(OptionSet& options,
                                                               const clicfg::Store& store);

// The early, silent load while the tree is built (no --config yet): the Store, or none when loading
// failed, in which case the error is kept in gc.earlyConfigError.
std::optional<clicfg::Store> earlyConfigLoad(globalConfig& gc, const deps& d);

// The configuration check: without --config, the early load's error; with it, the error of loading
// with that file.
Error configCheck(const globalConfig& gc, const deps& d);

// When the early load failed, makes its error win over option-parsing errors (the root's handler) and
// over argument errors (every validator, except those of `hook` and below).
void wrapConfigCheck(Command& root, const globalConfig& gc, std::shared_ptr<const deps> d);

// The configuration steps of the pre-run: check and load (keeping the Store in gc.store), bind the
// command's options (keeping the bindings in gc.bindings), and warn on standard error about each
// value refused from a discovered file.
Error configPreRun(globalConfig& gc, const deps& d, Command& cmd);

}  // namespace kivo::cli
