// The root of kivo's command tree: the global options, the pre-run and the rendering of the final
// error. The state every command shares is in global_config.hpp.
//
// Adding a command: write `std::unique_ptr<Command> newFooCmd(GlobalConfig& gc, const Deps& d)` in its
// own file in this folder (foo_cmd.cpp; the folder's sources are picked up automatically), declare it
// in commands.hpp, add it in newRootCmd (root.cpp) at its place in the order of the command table, and
// describe it in skill.md.
#pragma once

#include <memory>
#include <utility>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "cli/global_config.hpp"

namespace kivo::cli {

// Fills the empty fields of `d` with their defaults.
Deps completeDeps(Deps d);

// Builds the command tree over `gc`.
Result<std::unique_ptr<Command>> newRootCmd(GlobalConfig& gc, Deps d);

// The pre-run: runs once, before the selected command's run operation.
Error preRun(GlobalConfig& gc, const Deps& d, Command& cmd, const Args& args);

// Classifies and prints a command's error (text on standard error, or the JSON error object on
// standard output in the JSON modes) and returns its exit code.
int renderError(GlobalConfig& gc, const Error& err);

// Runs one invocation with the given arguments (without the program name) and returns the exit code.
int executeArgs(GlobalConfig& gc, Deps d, const Args& args);

// Parses the arguments, runs the selected command and returns the process's exit code. The command tree
// is not taken apart: the caller ends the process.
int runProgram(int argc, char** argv);

// A context cancelled when the process receives an interrupt (Ctrl-C), and its cancel operation
// (which also stops watching for the signal).
std::pair<Context, CancelFunc> notifyInterrupt(const Context& parent);

}  // namespace kivo::cli
