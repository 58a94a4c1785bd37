// The `config` command and its `show` subcommand: where each option's value came from.
#include "cli/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "clierr/clierr.hpp"

namespace kivo::cli {

namespace {

constexpr const char* kShowLong =
    "Show the effective configuration and where each value resolved from.\n\n"
    "Change settings by exporting the matching KIVOCLI_* environment variables or adding them to a .env "
    "file.";
constexpr const char* kShowExamples =
    "  kivo config show\n"
    "  kivo config show -o json\n"
    "  kivo --config ./prod.yaml config show";

std::string shownValue(const clicfg::FlagBinding& b) {
  if (b.Sensitive) return "<redacted>";
  if (b.Value.empty()) return "(unset)";
  return b.Value;
}

}  // namespace

// ---- config show -----------------------------------------------------------------------------------

Error printBindings(output::Printer& printer, const std::vector<clicfg::FlagBinding>& bindings) {
  if (printer.IsJSON()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& b : bindings) {
      nlohmann::ordered_json item;
      item["name"] = b.Name;
      item["envVar"] = b.EnvVar;
      item["value"] = shownValue(b);
      item["source"] = b.Source;
      if (!b.Path.empty()) item["path"] = b.Path;
      list.push_back(std::move(item));
    }
    return printer.PrintJSON(list);
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& b : bindings) rows.push_back({b.Name, shownValue(b), b.Source});
  return printer.PrintTable({"SETTING", "VALUE", "SOURCE"}, rows);
}

std::unique_ptr<Command> newConfigCmd(globalConfig& gc) {
  RunFunc show = [&gc](Command&, const Args&) -> Error { return printBindings(gc.printer, gc.bindings); };

  auto cmd = std::make_unique<Command>();
  cmd->use = "config";
  cmd->shortHelp = "Inspect configuration";
  cmd->args = NoArgs();
  cmd->run = show;

  auto sub = std::make_unique<Command>();
  sub->use = "show";
  sub->shortHelp = "Show the effective configuration and where each value resolved from";
  sub->longHelp = kShowLong;
  sub->example = kShowExamples;
  sub->args = NoArgs();
  sub->run = show;
  cmd->addCommand(std::move(sub));
  return cmd;
}

}  // namespace kivo::cli
