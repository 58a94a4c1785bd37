// `kivo card`: fetch an Agent Card and print it.
#include "cli/agents.hpp"
#include "cli/commands.hpp"

namespace kivo::cli {

namespace {

// Builds the command that resolves one agent card and prints it, and the parent command that holds
// it. The run handler puts the optional reference into the shared GlobalConfig, where the card
// getters read their target, then hands the card to gc.printer.
std::unique_ptr<Command> newCardGetCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "get [ref]";
  cmd->shortHelp = "Fetch and display an agent card";
  cmd->longHelp =
      "Fetch an agent card and print it.\n\n"
      "The reference is a host (the CLI fetches /.well-known/agent-card.json from\n"
      "it, over http for loopback hosts and https otherwise), a full card URL, or\n"
      "a local file. --extended asks the agent for the card it shows to\n"
      "authenticated callers.";
  cmd->example =
      "  kivo card get https://agent.example.com\n"
      "  kivo card get localhost:8080 -o json\n"
      "  kivo card get ./agent-card.json\n"
      "  kivo card get https://agent.example.com --extended --auth \"Bearer $AGENT_TOKEN\"";
  cmd->args = maximumNArgs(1);
  cmd->annotations[kAgentCallAnnotation] = "true";
  // Shared ownership keeps the flag alive after this function returns: the option parser writes it
  // later and the run handler reads it.
  auto extended = std::make_shared<bool>(false);
  cmd->options().boolVar(*extended, "extended", "", false, "Fetch the extended agent card");
  cmd->run = [&gc, extended](Command& c, const Args& args) -> Error {
    auto [ctx, cancel] = withTimeout(c.context(), gc.timeout);
    // The destructor releases the timeout on every return path below, the error returns included.
    struct Cancel {
      CancelFunc f;
      ~Cancel() { f(); }
    } guard{cancel};
    // A reference given here replaces the agent already set in gc; without one that setting stays
    // in force.
    if (!args.empty()) gc.agentCard.raw = args[0];
    auto card = *extended ? getExtendedAgentCard(ctx, gc) : getPublicAgentCard(ctx, gc);
    if (!card.ok()) return card.error();
    if (Error e = gc.printer.printCard(*card)) return wrap(e, "failed to print agent card");
    return {};
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newCardCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "card";
  cmd->shortHelp = "Work with agent cards";
  cmd->addCommand(newCardGetCmd(gc));
  return cmd;
}

}  // namespace kivo::cli
