// Configuration in the pre-run: the early load that runs while the tree is built, the configuration
// check, and the steps that load the configuration, bind every option to its value and warn about
// values refused from discovered files.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "cli/global_config.hpp"
#include "clicfg/clicfg.hpp"

namespace kivo::cli {

// Binds the options of a command (its own and the inherited ones) to configuration. Options of
// features not available yet take no part.
std::pair<std::vector<clicfg::FlagBinding>, Error> bindOptions(OptionSet& options,
                                                               const clicfg::Store& store);

// The setting that turns command plugins on.
inline constexpr std::string_view kPluginsEnabledSetting = "plugins-enabled";

// The early, silent load while the tree is built (no --config yet): keeps its error, if any, in
// gc.earlyConfigError, and reads gc.pluginsEnabled (never from a discovered file).
void earlyConfigLoad(GlobalConfig& gc, const Deps& d);

// The configuration check: without --config, the early load's error; with it, the error of loading
// with that file.
Error configCheck(const GlobalConfig& gc, const Deps& d);

// When the early load failed, makes its error win over option-parsing errors (the root's handler) and
// over argument errors (every validator, except those of `hook` and below).
void wrapConfigCheck(Command& root, const GlobalConfig& gc, std::shared_ptr<const Deps> d);

// The configuration steps of the pre-run: check and load; refuse, as a usage error, a configured value
// for an option of a feature not available yet ("--oauth is not available yet: KIVOCLI_OAUTH is set
// in <where>"); bind the command's options (keeping the bindings in gc.bindings); and warn on
// standard error about a discovered file left out because it cannot be used and about each value
// refused from a discovered file.
Error configPreRun(GlobalConfig& gc, const Deps& d, Command& cmd);

}  // namespace kivo::cli
