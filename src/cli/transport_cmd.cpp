// `kivo transport`: the transport plugins ("kivo-transport-<name>" executables on the PATH) that can
// carry calls for a binding; `transport list` asks each for its info.
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "cli/commands.hpp"
#include "transportplugin/transportplugin.hpp"

namespace kivo::cli {

namespace {

constexpr const char* kTransportListExamples =
    "  kivo transport list\n"
    "  kivo transport list -o json";
constexpr const char* kNoTransportPlugins =
    "No transport plugins found on PATH.\n"
    "Install one by placing an \"kivo-transport-<name>\" binary on your PATH.\n";

// The JSON view of one plugin: empty members left out, an info failure as "error".
nlohmann::ordered_json transportEntry(const transportplugin::Discovered& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  if (p.info) {
    if (!p.info->version.empty()) j["version"] = p.info->version;
    if (!p.info->protocol.empty()) j["protocol"] = p.info->protocol;
    if (!p.info->description.empty()) j["description"] = p.info->description;
  }
  j["path"] = p.path;
  if (p.infoErr) j["error"] = p.infoErr.message();
  return j;
}

// A table cell from a plugin's text: "-" when empty; tabs and line breaks shown as escapes so that a
// plugin cannot add columns or rows (the printer escapes every other control).
std::string pluginCell(const std::string& text) {
  if (text.empty()) return "-";
  std::string s = replaceAll(text, "\t", "\\t");
  s = replaceAll(s, "\n", "\\n");
  return replaceAll(s, "\r", "\\r");
}

std::vector<std::string> transportRow(const transportplugin::Discovered& p) {
  std::string version, protocol, description;
  if (p.info) {
    version = p.info->version;
    protocol = p.info->protocol;
    description = p.info->description;
  }
  if (p.infoErr) description = "(error: " + p.infoErr.message() + ")";
  return {pluginCell(p.name), pluginCell(version), pluginCell(protocol), pluginCell(description),
          pluginCell(p.path)};
}

Error runTransportList(Command& c, GlobalConfig& gc) {
  std::vector<transportplugin::Discovered> plugins = transportplugin::list(c.context());
  if (gc.printer.isJson()) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& p : plugins) entries.push_back(transportEntry(p));
    return gc.printer.printJson(entries);
  }
  if (plugins.empty()) return gc.printer.write(kNoTransportPlugins);
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : plugins) rows.push_back(transportRow(p));
  return gc.printer.printTable({"NAME", "VERSION", "PROTOCOL", "DESCRIPTION", "PATH"}, rows);
}

std::unique_ptr<Command> newTransportListCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "list";
  cmd->shortHelp = "List installed transport plugins discovered on PATH";
  cmd->example = kTransportListExamples;
  cmd->args = noArgs();
  cmd->run = [&gc](Command& c, const Args&) { return runTransportList(c, gc); };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newTransportCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "transport";
  cmd->shortHelp = "Work with transport plugins";
  cmd->addCommand(newTransportListCmd(gc));
  return cmd;
}

}  // namespace kivo::cli
