// `kivo skill`: prints the agent skill text compiled into the program (skill.md in this folder).
#include <cstring>

#include "cli/commands.hpp"
#include "cli/version.hpp"

namespace kivo::cli {

std::unique_ptr<Command> newSkillCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "skill";
  cmd->shortHelp = "Print the kivo-cli agent skill";
  cmd->longHelp =
      "Print the kivo-cli SKILL.md bundled into this binary: instructions for teaching an agent to drive A2A "
      "agents "
      "with this CLI.";
  cmd->example = "  kivo skill > ~/.claude/skills/kivo-cli/SKILL.md";
  cmd->args = noArgs();
  // The same text in every output mode.
  cmd->run = [&gc](Command&, const Args&) -> Error {
    std::string text = skillText();
    if (text.empty() || text.back() != '\n') text += '\n';
    return gc.printer.write(text);
  };
  return cmd;
}

}  // namespace kivo::cli
