// `kivo catalog`: register AI Catalogs in the store shared with other AI Catalog tools, list, refresh
// and unregister them, and search the A2A agents they list.
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "cli/agent_client.hpp"
#include "cli/agents.hpp"
#include "cli/commands.hpp"

namespace kivo::cli {

namespace {

// Implements the catalog subcommands as thin layers over the shared registry. Each constructor
// binds a run handler that opens the registry through openCatalogs, or through catalogEntries for
// search, performs one operation and prints the outcome. Output has two forms chosen by
// gc.printer.isJson(): JSON built by the view functions from the raw field values, or text and
// tables whose catalog text goes through cell or tableCell first. Commands that fetch set a
// deadline, and add and update also call initTLS before they build a fetcher.
constexpr const char* kCatalogLong =
    "Register AI Catalogs and find the A2A agents they list.\n\n"
    "Catalogs are kept in the store shared with ai-catalog-cli (~/.ai-catalog, or $AI_CATALOG_CACHE_DIR), so "
    "a catalog registered with either tool is visible to both. Pass an agent's identifier to --agent-card to "
    "talk to it.\n\n"
    "These commands are experimental: the store layout is not part of the AI Catalog specification.";
constexpr const char* kAddLong =
    "Fetch the AI Catalog at a URL or local path, and the catalogs nested in it, and register it under a "
    "name. A URL without a path, or a bare host, gets the well-known path /.well-known/ai-catalog.json.";
constexpr const char* kUpdateLong =
    "Fetch a registered AI Catalog from its source again, or every registered catalog when no name is "
    "given.";
constexpr const char* kSearchLong =
    "List the A2A agents (entries of type application/a2a-agent-card+json) whose identifier, name, "
    "description or tags contain the query, ignoring case. Without a query every agent is listed.\n\n"
    "Searches the registered catalogs, or only the one given with --catalog, which may also be the URL of a "
    "catalog that is not registered.";
constexpr const char* kSearchExamples =
    "  kivo catalog search finance\n"
    "  kivo catalog search --catalog corp\n"
    "  kivo send -a <identifier> \"hello\"";
// Shared by list and update, in text mode only; with JSON output both print an empty array
// instead.
constexpr const char* kNoCatalogsLine = "No catalogs registered. Add one with: kivo catalog add <name> <url>\n";
constexpr size_t kDescriptionWidth = 60;

// ---- views -------------------------------------------------------------------------------------------

nlohmann::ordered_json catalogView(const aicatalog::Catalog& c) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of keys in
  // the output.
  nlohmann::ordered_json j;
  j["name"] = c.name;
  j["source"] = c.source;
  j["entries"] = c.entryCount;
  if (!c.lastUpdated.empty()) j["lastUpdated"] = c.lastUpdated;
  return j;
}

// Empty optional fields are left out rather than written as empty strings, so a consumer must
// expect them to be missing. The identifier and catalog keys are present for each agent.
nlohmann::ordered_json catalogAgentView(const aicatalog::Entry& e) {
  nlohmann::ordered_json j;
  j["identifier"] = e.identifier;
  if (!e.displayName.empty()) j["displayName"] = e.displayName;
  if (!e.version.empty()) j["version"] = e.version;
  if (!e.description.empty()) j["description"] = e.description;
  if (!e.tags.empty()) j["tags"] = e.tags;
  if (!e.url.empty()) j["url"] = e.url;
  j["catalog"] = e.catalog;
  return j;
}

// RFC 3339 text as "2006-01-02 15:04:05" in the local zone; other text as written; "-" for none.
std::string formatTimestamp(const std::string& text) {
  if (text.empty()) return "-";
  auto t = parseRFC3339(text);
  // Text that does not parse still goes to the terminal, hence displayText on that path.
  return t.ok() ? formatLocalDateTime(*t) : aicatalog::displayText(text);
}

// A table cell from catalog text: safe for the terminal, "-" when empty.
std::string cell(const std::string& text) {
  return text.empty() ? "-" : aicatalog::displayText(text);
}

// The description cut to kDescriptionWidth characters, the last of them "…" when cut.
std::string descriptionCell(const std::string& text) {
  // A description of 60 characters stays whole; one of 61 becomes its first 59 and the ellipsis.
  return tableCell(text, kDescriptionWidth);
}

// ---- shared steps ------------------------------------------------------------------------------------

Error warnAll(GlobalConfig& gc, const std::vector<std::string>& warnings) {
  // Unlike logWarnings, which goes through gc.logf, this writes straight to the error stream and
  // treats a failed write as an error. Flushing after each line lets the check catch the failure
  // at the warning it belongs to.
  std::ostream& e = gc.errStream();
  for (const std::string& w : warnings) {
    e << "warning: " << w << "\n";
    e.flush();
    if (!e) return Error::msg("writing a warning to standard error failed");
  }
  return {};
}

Error catalogCmdError(std::string_view verb, std::string_view name, const Error& err) {
  // An unknown name keeps the usage error and hint from catalogError. Other failures get the
  // action and the quoted name in front, so a failed update of several catalogs tells which one it
  // was.
  if (as<aicatalog::UnknownCatalogError>(err) != nullptr) return catalogError(err);
  return errorfWith(err, "{} catalog {}: {}", verb, quote(name), err);
}

Error printCatalogs(GlobalConfig& gc, const std::vector<aicatalog::Catalog>& catalogs) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : catalogs) list.push_back(catalogView(c));
  return gc.printer.printJson(list);
}

std::unique_ptr<Command> catalogCommand(std::string use, std::string shortHelp, ArgsValidator args) {
  auto cmd = std::make_unique<Command>();
  cmd->use = std::move(use);
  cmd->shortHelp = std::move(shortHelp);
  cmd->args = std::move(args);
  return cmd;
}

// ---- add ---------------------------------------------------------------------------------------------

Error runAdd(Command& c, GlobalConfig& gc, const std::string& name, const std::string& source) {
  auto [ctx, done] = withTimeout(c.context(), gc.timeout);
  // Releases the timeout on every return path; done stays valid because it is declared first and
  // so outlives the guard.
  CancelOnExit deadline{done};
  if (Error e = initTLS(gc)) return e;
  auto registry = openCatalogs(gc);
  if (!registry.ok()) return registry.error();
  auto added = registry->add(ctx, catalogFetcher(gc), name, source);
  if (!added.ok()) return added.error();
  // The catalog has already been added at this point, so an error from here on concerns reporting
  // and does not undo the registration.
  if (Error e = warnAll(gc, added->warnings)) return e;
  if (gc.printer.isJson()) return gc.printer.printJson(catalogView(added->catalog));
  return gc.printer.write(fmt::format("Added catalog {} from {} ({} entries)\n", quote(added->catalog.name),
                                      added->catalog.source, added->catalog.entryCount));
}

std::unique_ptr<Command> newCatalogAddCmd(GlobalConfig& gc) {
  auto cmd = catalogCommand("add <name> <url|path>", "Register an AI Catalog", exactArgs(2));
  cmd->longHelp = kAddLong;
  cmd->run = [&gc](Command& c, const Args& args) { return runAdd(c, gc, args[0], args[1]); };
  return cmd;
}

// ---- list --------------------------------------------------------------------------------------------

Error runList(GlobalConfig& gc) {
  // Needs no deadline or TLS setup, since it shows what the registry holds and builds no fetcher.
  auto registry = openCatalogs(gc);
  if (!registry.ok()) return registry.error();
  std::vector<aicatalog::Catalog> catalogs = registry->catalogs();
  if (gc.printer.isJson()) return printCatalogs(gc, catalogs);
  if (catalogs.empty()) return gc.printer.write(kNoCatalogsLine);
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : catalogs) {
    rows.push_back({cell(c.name), cell(c.source), std::to_string(c.entryCount), formatTimestamp(c.lastUpdated)});
  }
  return gc.printer.printTable({"NAME", "SOURCE", "ENTRIES", "LAST UPDATED"}, rows);
}

std::unique_ptr<Command> newCatalogListCmd(GlobalConfig& gc) {
  auto cmd = catalogCommand("list", "List registered AI Catalogs", noArgs());
  cmd->run = [&gc](Command&, const Args&) { return runList(gc); };
  return cmd;
}

// ---- update ------------------------------------------------------------------------------------------

Error runUpdate(Command& c, GlobalConfig& gc, const Args& args) {
  // One deadline covers the whole run, not each catalog: with a timeout of 30 seconds, three
  // catalogs share those 30 seconds.
  auto [ctx, done] = withTimeout(c.context(), gc.timeout);
  CancelOnExit deadline{done};
  if (Error e = initTLS(gc)) return e;
  auto registry = openCatalogs(gc);
  if (!registry.ok()) return registry.error();
  // Names are copied before the first update, so the loop below does not walk the registry's own
  // list while update works on that registry.
  std::vector<std::string> names;
  if (!args.empty()) {
    names.push_back(args[0]);
  } else {
    for (const auto& cat : registry->catalogs()) names.push_back(cat.name);
  }
  // In JSON mode an empty list falls through: the loop does nothing and the end of the function
  // prints an empty array.
  if (names.empty() && !gc.printer.isJson()) return gc.printer.write(kNoCatalogsLine);

  std::vector<aicatalog::Catalog> updated;
  for (const std::string& name : names) {
    auto outcome = registry->update(ctx, catalogFetcher(gc), name);
    // The first failure ends the run, and later names are not tried. In text mode the lines for
    // earlier catalogs are already out; in JSON mode the collected list is not printed.
    if (!outcome.ok()) return catalogCmdError("updating", name, outcome.error());
    if (Error e = warnAll(gc, outcome->warnings)) return e;
    updated.push_back(outcome->catalog);
    // JSON must be a single document, so results are only collected here and printed once after
    // the loop. Text mode reports each catalog as soon as it is done.
    if (gc.printer.isJson()) continue;
    std::string state = outcome->changed ? fmt::format("updated ({} entries)", outcome->catalog.entryCount) : "up to date";
    if (Error e = gc.printer.write(fmt::format("Catalog {} {}\n", quote(outcome->catalog.name), state))) return e;
  }
  return gc.printer.isJson() ? printCatalogs(gc, updated) : Error();
}

std::unique_ptr<Command> newCatalogUpdateCmd(GlobalConfig& gc) {
  auto cmd = catalogCommand("update [name]", "Fetch registered AI Catalogs again", maximumNArgs(1));
  cmd->longHelp = kUpdateLong;
  cmd->run = [&gc](Command& c, const Args& args) { return runUpdate(c, gc, args); };
  return cmd;
}

// ---- remove ------------------------------------------------------------------------------------------

Error runRemove(Command& c, GlobalConfig& gc, const std::string& nameOrSource) {
  auto registry = openCatalogs(gc);
  if (!registry.ok()) return registry.error();
  // Runs on the command's own context with no added timeout. The argument may be a name or a
  // source, so the messages differ: an error quotes what the user typed, success quotes the
  // registered name.
  auto removed = registry->remove(c.context(), nameOrSource);
  if (!removed.ok()) return catalogCmdError("removing", nameOrSource, removed.error());
  if (gc.printer.isJson()) return gc.printer.printJson(catalogView(*removed));
  return gc.printer.write(fmt::format("Removed catalog {}\n", quote(removed->name)));
}

std::unique_ptr<Command> newCatalogRemoveCmd(GlobalConfig& gc) {
  auto cmd = catalogCommand("remove <name|source>", "Unregister an AI Catalog", exactArgs(1));
  cmd->aliases = {"rm"};
  cmd->run = [&gc](Command& c, const Args& args) { return runRemove(c, gc, args[0]); };
  return cmd;
}

// ---- search ------------------------------------------------------------------------------------------

Error printAgents(GlobalConfig& gc, const std::vector<aicatalog::Entry>& agents, const Args& args) {
  // The JSON branch comes before the empty check, so a search without matches prints [] there and
  // a sentence in text mode. args serves only to word that sentence.
  if (gc.printer.isJson()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& a : agents) list.push_back(catalogAgentView(a));
    return gc.printer.printJson(list);
  }
  if (agents.empty()) {
    return gc.printer.write(args.empty() ? std::string("No A2A agents found.\n")
                                         : fmt::format("No A2A agents match {}.\n", quote(args[0])));
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& a : agents) {
    rows.push_back({cell(a.identifier), cell(a.displayName), cell(a.version), cell(a.catalog),
                    descriptionCell(a.description)});
  }
  return gc.printer.printTable({"IDENTIFIER", "NAME", "VERSION", "CATALOG", "DESCRIPTION"}, rows);
}

Error runSearch(Command& c, GlobalConfig& gc, const Args& args) {
  auto [ctx, done] = withTimeout(c.context(), gc.timeout);
  CancelOnExit deadline{done};
  // Passing false keeps the contact book in the results, unlike agentFromCatalog. TLS setup is not
  // needed here because adHocCatalog does it when gc.catalog turns out to be a location.
  auto scope = catalogEntries(ctx, gc, gc.catalog, false);
  if (!scope.ok()) return scope.error();
  return printAgents(gc, aicatalog::search(scope->entries, args.empty() ? "" : args[0]), args);
}

std::unique_ptr<Command> newCatalogSearchCmd(GlobalConfig& gc) {
  auto cmd = catalogCommand("search [query]", "Find A2A agents in AI Catalogs", maximumNArgs(1));
  cmd->longHelp = kSearchLong;
  cmd->example = kSearchExamples;
  cmd->run = [&gc](Command& c, const Args& args) { return runSearch(c, gc, args); };
  return cmd;
}

}  // namespace

std::string tableCell(const std::string& text, size_t width) {
  // Cleaning comes before counting, so the width applies to the text as shown, and the "-" for
  // empty text is produced here too.
  std::string safe = cell(text);
  size_t points = 0;
  for (size_t i = 0; i < safe.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping them counts code points and
    // keeps the cut below on a character boundary.
    if ((static_cast<unsigned char>(safe[i]) & 0xC0) == 0x80) continue;
    // Reached at the start of the last character that fits. If nothing follows it the text is
    // returned whole, otherwise it gives way to the ellipsis: with width 3, "abc" stays and "abcd"
    // becomes "ab…". A width of 0 never matches, so the text is then not cut.
    if (points + 1 == width) {
      size_t rest = 0;
      for (size_t k = i; k < safe.size(); ++k) rest += (static_cast<unsigned char>(safe[k]) & 0xC0) != 0x80;
      return rest <= 1 ? safe : safe.substr(0, i) + "\xE2\x80\xA6";
    }
    ++points;
  }
  return safe;
}

std::unique_ptr<Command> newCatalogCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "catalog";
  cmd->aliases = {"catalogs"};
  cmd->shortHelp = "Work with AI Catalogs of agents (experimental)";
  cmd->longHelp = kCatalogLong;
  // Each subcommand keeps a reference to gc in its run handler, so gc must outlive the command
  // tree.
  cmd->addCommand(newCatalogAddCmd(gc));
  cmd->addCommand(newCatalogListCmd(gc));
  cmd->addCommand(newCatalogUpdateCmd(gc));
  cmd->addCommand(newCatalogRemoveCmd(gc));
  cmd->addCommand(newCatalogSearchCmd(gc));
  return cmd;
}

}  // namespace kivo::cli
