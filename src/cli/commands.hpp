// The constructors of kivo's commands, one per file in this folder, added to the tree by newRootCmd.
#pragma once

#include <memory>

#include "cli/command.hpp"
#include "cli/root.hpp"

namespace kivo::cli {

std::unique_ptr<Command> newVersionCmd(globalConfig& gc);
std::unique_ptr<Command> newCardCmd(globalConfig& gc);
std::unique_ptr<Command> newSendCmd(globalConfig& gc, const deps& d);
std::unique_ptr<Command> newTaskCmd(globalConfig& gc);
std::unique_ptr<Command> newPushConfigCmd(globalConfig& gc);
std::unique_ptr<Command> newSkillCmd(globalConfig& gc);

}  // namespace kivo::cli
