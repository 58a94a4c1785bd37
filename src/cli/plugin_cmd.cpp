// Command plugins in the tree (one subcommand per plugin, never over a built-in one, descriptions
// fetched only for root help) and the `plugin` commands that list them and turn them on or off.
#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.hpp"
#include "cli/commands.hpp"
#include "cli/config_setup.hpp"
#include "clicfg/clicfg.hpp"
#include "clierr/clierr.hpp"
#include "commandplugin/commandplugin.hpp"

namespace kivo::cli {

namespace {

constexpr const char* kListExamples =
    "  kivo plugin list\n"
    "  kivo plugin list -o json";
constexpr const char* kSetEnabledExamples =
    "  kivo plugin set-enabled true\n"
    "  kivo plugin set-enabled false";
constexpr const char* kSetEnabledLong =
    "Enable or disable discovery and loading of command plugins.\n\n"
    "The setting is written to the user config file (~/.config/kivo-cli/config.yaml) as plugins-enabled "
    "and applies to every invocation until changed.";
constexpr const char* kNoPlugins =
    "No command plugins found on PATH.\n"
    "Install one by placing an \"kivo-<name>\" binary on your PATH.\n";

// The widest plugin description shown in root help; a plugin's text is cut there. tableCell also
// makes it one line with no control sequence.
constexpr size_t kHelpDescriptionWidth = 100;

struct PluginCommand {
  Command* cmd;
  std::string path;
};

// Fills the short help of the plugin commands that have none, each from its plugin's info, all queried
// at once under one shared time limit. Failures leave the short help empty.
void fillPluginDescriptions(const Context& ctx, const std::vector<PluginCommand>& plugins) {
  auto [limited, cancel] = withTimeout(ctx, commandplugin::kInfoTimeout);
  std::vector<std::string> descriptions(plugins.size());  // one slot per task
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < plugins.size(); ++i) {
    if (!plugins[i].cmd->shortHelp.empty()) continue;
    tasks.emplace_back([&, i, ctx = limited] {
      auto info = commandplugin::queryInfo(ctx, plugins[i].path);
      if (info && !info->description.empty()) descriptions[i] = tableCell(info->description, kHelpDescriptionWidth);
    });
  }
  for (std::thread& t : tasks) t.join();
  cancel();
  for (size_t i = 0; i < plugins.size(); ++i) {
    if (!descriptions[i].empty()) plugins[i].cmd->shortHelp = descriptions[i];
  }
}

// The command `kivo <name>`: every argument, flags included, goes to the plugin unparsed, and kivo ends
// with the plugin's status.
std::unique_ptr<Command> newPluginRunCmd(const commandplugin::Discovered& plugin) {
  auto cmd = std::make_unique<Command>();
  cmd->use = plugin.name;
  cmd->disableFlagParsing = true;
  cmd->args = arbitraryArgs();
  cmd->run = [path = plugin.path](Command& c, const Args& args) -> Error {
    c.out().flush();
    c.err().flush();
    std::cout.flush();
    std::cerr.flush();
    auto status = commandplugin::exec(path, args);
    if (!status) return status.error();
    std::exit(*status);
  };
  return cmd;
}

// ---- plugin list ---------------------------------------------------------------------------------------

Error printPluginList(GlobalConfig& gc, const std::vector<commandplugin::Discovered>& plugins) {
  if (gc.printer.isJson()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : plugins) {
      nlohmann::ordered_json entry;
      entry["name"] = p.name;
      if (p.info && !p.info->version.empty()) entry["version"] = p.info->version;
      if (p.info && !p.info->description.empty()) entry["description"] = p.info->description;
      entry["path"] = p.path;
      if (p.infoErr) entry["error"] = p.infoErr.message();
      list.push_back(std::move(entry));
    }
    nlohmann::ordered_json view;
    view["enabled"] = gc.pluginsEnabled;
    view["plugins"] = std::move(list);
    return gc.printer.printJson(view);
  }
  std::string head = fmt::format("Command plugins: {}\n", gc.pluginsEnabled ? "enabled" : "disabled");
  if (!gc.pluginsEnabled) {
    head += "Plugins are not loaded while disabled. Enable with: kivo plugin set-enabled true\n";
  }
  if (Error err = gc.printer.write(head)) return err;
  if (plugins.empty()) return gc.printer.write(kNoPlugins);
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : plugins) {
    std::string version = p.info ? p.info->version : "";
    std::string description = p.info ? p.info->description : "";
    if (p.infoErr) description = "(error: " + p.infoErr.message() + ")";
    rows.push_back({p.name, tableCell(version, 40), tableCell(description, 200), p.path});
  }
  return gc.printer.printTable({"NAME", "VERSION", "DESCRIPTION", "PATH"}, rows);
}

std::unique_ptr<Command> newPluginListCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "list";
  cmd->shortHelp = "List installed command plugins discovered on PATH";
  cmd->example = kListExamples;
  cmd->args = noArgs();
  cmd->run = [&gc](Command& c, const Args&) -> Error {
    return printPluginList(gc, commandplugin::list(c.context()));
  };
  return cmd;
}

// ---- plugin set-enabled --------------------------------------------------------------------------------

Error setPluginsEnabled(GlobalConfig& gc, const std::string& word) {
  std::optional<bool> enabled = command::boolWord(word);
  if (!enabled) return clierr::usage(fmt::format("invalid boolean {}: want true or false", quote(word)));
  auto path = clicfg::defaultUserConfigPath();
  if (!path) return path.error();
  if (Error err = clicfg::setUserValue(*path, std::string(kPluginsEnabledSetting), *enabled)) return err;
  if (gc.printer.isJson()) {
    nlohmann::ordered_json j;
    j["plugins-enabled"] = *enabled;
    j["path"] = *path;
    return gc.printer.printJson(j);
  }
  return gc.printer.write(fmt::format("Command plugins {} ({} in {})\n", *enabled ? "enabled" : "disabled",
                                      kPluginsEnabledSetting, *path));
}

std::unique_ptr<Command> newPluginSetEnabledCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "set-enabled <true|false>";
  cmd->shortHelp = "Enable or disable command plugins in the user config";
  cmd->longHelp = kSetEnabledLong;
  cmd->example = kSetEnabledExamples;
  cmd->args = exactArgs(1);
  cmd->run = [&gc](Command&, const Args& args) -> Error { return setPluginsEnabled(gc, args[0]); };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newPluginCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "plugin";
  cmd->aliases = {"plugins"};
  cmd->shortHelp = "Work with command plugins";
  cmd->addCommand(newPluginListCmd(gc));
  cmd->addCommand(newPluginSetEnabledCmd(gc));
  return cmd;
}

void addCommandPlugins(Command& root) {
  // help and completion first, so that their names are taken like every built-in one.
  root.initDefaultCommands();
  std::vector<PluginCommand> added;
  for (const commandplugin::Discovered& plugin : commandplugin::discover()) {
    if (root.findChild(plugin.name)) continue;  // a plugin never replaces a built-in command
    Command& cmd = root.addCommand(newPluginRunCmd(plugin));
    added.push_back({&cmd, plugin.path});
  }
  if (added.empty()) return;
  auto pending = std::make_shared<bool>(true);
  root.beforeHelp = [added = std::move(added), pending](Command& c) {
    if (!*pending) return;  // once per process
    *pending = false;
    fillPluginDescriptions(c.context(), added);
  };
}

}  // namespace kivo::cli
