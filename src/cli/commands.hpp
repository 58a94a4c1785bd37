// The constructors of kivo's commands, one per file in this folder, added to the tree by newRootCmd.
#pragma once

#include <memory>

#include "cli/global_config.hpp"
#include "output/printer.hpp"

namespace kivo::cli {

std::unique_ptr<Command> newVersionCmd(globalConfig& gc);
std::unique_ptr<Command> newCardCmd(globalConfig& gc);
std::unique_ptr<Command> newSendCmd(globalConfig& gc, const deps& d);
std::unique_ptr<Command> newTaskCmd(globalConfig& gc);
std::unique_ptr<Command> newPushConfigCmd(globalConfig& gc);
std::unique_ptr<Command> newSkillCmd(globalConfig& gc);
// `config` (which shows, like `config show`) and its subcommand `show`.
std::unique_ptr<Command> newConfigCmd(globalConfig& gc);

// Prints bindings as `config show` does: a SETTING/VALUE/SOURCE table, or a JSON array of
// {"name", "envVar", "value", "source", "path"}; "<redacted>" for sensitive values, "(unset)" for
// empty ones.
Error printBindings(output::Printer& printer, const std::vector<clicfg::FlagBinding>& bindings);

}  // namespace kivo::cli
