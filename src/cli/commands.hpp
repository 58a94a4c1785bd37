// The constructors of kivo's commands, one per file in this folder, added to the tree by newRootCmd.
#pragma once

#include <memory>

#include "cli/global_config.hpp"
#include "output/printer.hpp"

namespace kivo::cli {

std::unique_ptr<Command> newVersionCmd(GlobalConfig& gc);
std::unique_ptr<Command> newCardCmd(GlobalConfig& gc);
std::unique_ptr<Command> newSendCmd(GlobalConfig& gc, const Deps& d);
std::unique_ptr<Command> newTaskCmd(GlobalConfig& gc);
std::unique_ptr<Command> newCatalogCmd(GlobalConfig& gc);
std::unique_ptr<Command> newContactCmd(GlobalConfig& gc);
std::unique_ptr<Command> newPushConfigCmd(GlobalConfig& gc);
std::unique_ptr<Command> newSkillCmd(GlobalConfig& gc);
std::unique_ptr<Command> newTransportCmd(GlobalConfig& gc);
// `hook` (hidden) and its subcommand `probe`: the agent-harness hook and its background prober.
std::unique_ptr<Command> newHookCmd(GlobalConfig& gc);
std::unique_ptr<Command> newChatCmd(GlobalConfig& gc, const Deps& d);
// The usage error "empty --task-id value" (or --context-id) when the option was given empty.
Error rejectEmptyIDs(Command& cmd);
// The streaming mode of send: every event through the handlers, --timeout as the allowed silence,
// polling every pollInterval when the agent does not stream.
Error sendStreaming(const Context& ctx, GlobalConfig& gc, const protocol::client::Client& client,
                    const protocol::model::SendMessageRequest& req, const Deps& d, Duration pollInterval);
// `plugin` (alias "plugins") with `list` and `set-enabled`.
std::unique_ptr<Command> newPluginCmd(GlobalConfig& gc);
// Adds one subcommand per command plugin on the PATH whose name no command of the root has yet, and
// arranges for their descriptions to be asked for when root help is shown.
void addCommandPlugins(Command& root);
// `auth` with `list`, `get`, `login` and `logout`: the credentials kivo sends to agents.
std::unique_ptr<Command> newAuthCmd(GlobalConfig& gc, const Deps& d);
// `config` (which shows, like `config show`) and its subcommand `show`.
std::unique_ptr<Command> newConfigCmd(GlobalConfig& gc);

// A table cell from text read from a file or an agent: safe for the terminal (aicatalog::displayText),
// "-" when empty, and cut to `width` characters (Unicode code points), the last of them "…", when
// longer.
std::string tableCell(const std::string& text, size_t width);

// Prints bindings as `config show` does: a SETTING/VALUE/SOURCE table, or a JSON array of
// {"name", "envVar", "value", "source", "path"}; "<redacted>" for sensitive values, "(unset)" for
// empty ones.
Error printBindings(output::Printer& printer, const std::vector<clicfg::FlagBinding>& bindings);

}  // namespace kivo::cli
