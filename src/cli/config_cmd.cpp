// The `config` command and its `show` subcommand: where each option's value came from.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/commands.hpp"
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

// The text both output forms show for a setting. Sensitivity is tested before emptiness, so a
// sensitive setting reads "<redacted>" even when it has no value, and the output does not tell
// whether one is set.
std::string shownValue(const clicfg::FlagBinding& b) {
  if (b.sensitive) return "<redacted>";
  if (b.value.empty()) return "(unset)";
  return b.value;
}

}  // namespace

// ---- config show -----------------------------------------------------------------------------------

Error printBindings(output::Printer& printer, const std::vector<clicfg::FlagBinding>& bindings) {
  if (printer.isJson()) {
    // Made an array explicitly: a default-constructed json is null, so with no bindings the output
    // would be null instead of [].
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& b : bindings) {
      nlohmann::ordered_json item;
      item["name"] = b.name;
      item["envVar"] = b.envVar;
      item["value"] = shownValue(b);
      item["source"] = b.source;
      // The path key is left out when empty; the table form has no column for it or for envVar.
      if (!b.path.empty()) item["path"] = b.path;
      list.push_back(std::move(item));
    }
    return printer.printJson(list);
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& b : bindings) rows.push_back({b.name, shownValue(b), b.source});
  return printer.printTable({"SETTING", "VALUE", "SOURCE"}, rows);
}

std::unique_ptr<Command> newConfigCmd(GlobalConfig& gc) {
  // One function serves both `config` and `config show`. It captures gc by reference, so gc must
  // outlive the command tree, and it reads gc.bindings when it runs, after configPreRun has filled
  // them.
  RunFunc show = [&gc](Command&, const Args&) -> Error { return printBindings(gc.printer, gc.bindings); };

  auto cmd = std::make_unique<Command>();
  cmd->use = "config";
  cmd->shortHelp = "Inspect configuration";
  cmd->args = noArgs();
  cmd->run = show;

  auto sub = std::make_unique<Command>();
  sub->use = "show";
  sub->shortHelp = "Show the effective configuration and where each value resolved from";
  sub->longHelp = kShowLong;
  sub->example = kShowExamples;
  sub->args = noArgs();
  sub->run = show;
  cmd->addCommand(std::move(sub));
  return cmd;
}

}  // namespace kivo::cli
