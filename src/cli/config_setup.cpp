// Configuration in the pre-run: the early load while the tree is built, the configuration check, the
// load, the binding of every option to its value and the warnings about values refused from
// discovered files.
#include "cli/config_setup.hpp"

#include <fmt/format.h>

#include <ostream>

#include "base/strings.hpp"
#include "clierr/clierr.hpp"

namespace kivo::cli {

namespace {

// One option of the command framework as configuration binding sees it.
class OptionTarget final : public clicfg::BindableOption {
 public:
  explicit OptionTarget(Option& o) : o_(o) {}
  std::string name() const override { return o_.name; }
  bool changed() const override { return o_.changed && (o_.source.empty() || o_.source == "flag"); }
  bool hasAnnotation(std::string_view key, std::string_view value) const override {
    auto it = o_.annotations.find(std::string(key));
    if (it == o_.annotations.end()) return false;
    for (const auto& v : it->second)
      if (v == value) return true;
    return false;
  }
  std::string displayText() const override { return o_.displayText(); }
  bool isList() const override { return o_.slice() != nullptr; }
  Error set(const std::string& text) override { return o_.value().set(text); }
  Error replace(const std::vector<std::string>& items) override {
    if (SliceValue* s = o_.slice()) return s->replace(items);
    for (const auto& item : items) {
      if (Error err = o_.value().set(item)) return err;
    }
    return {};
  }
  clicfg::ConfigValue* configValue() override { return dynamic_cast<clicfg::ConfigValue*>(&o_.value()); }
  void markSet(std::string_view source) override {
    o_.changed = true;
    o_.source = std::string(source);
  }

 private:
  Option& o_;
};

bool notAvailable(const Option& o) {
  return o.annotations.count(kNotAvailableAnnotation) != 0;
}

// A configured value for an option of a feature not available yet is refused, never ignored.
Error refuseNotAvailable(OptionSet& options, const clicfg::Store& store) {
  for (Option* o : options.all()) {
    if (!notAvailable(*o)) continue;
    std::string variable = clicfg::envVarName(o->name);
    clicfg::ValueLookup found = store.lookupFlag(o->name, variable);
    if (!found.found) continue;
    std::string where =
        found.source.path.empty() ? "by " + variable + " in the environment" : "in " + found.source.path;
    return clierr::usage(fmt::format("--{} is not available yet (set {})", o->name, where));
  }
  return {};
}

}  // namespace

// ---- binding and the pre-run -------------------------------------------------------------------------

std::pair<std::vector<clicfg::FlagBinding>, Error> bindOptions(OptionSet& options,
                                                               const clicfg::Store& store) {
  std::vector<OptionTarget> targets;
  std::vector<Option*> all = options.all();
  targets.reserve(all.size());
  std::vector<clicfg::BindableOption*> ptrs;
  for (Option* o : all) {
    if (notAvailable(*o)) continue;
    targets.emplace_back(*o);
    ptrs.push_back(&targets.back());
  }
  return clicfg::bind(ptrs, store);
}

void earlyConfigLoad(GlobalConfig& gc, const Deps& d) {
  auto store = d.cfgLoader(clicfg::LoadOpts{});
  gc.earlyConfigError = store ? Error() : store.error();
  // Command plugins run programs found on the PATH (root help runs each of them): a file found by
  // searching upward from the working directory may not turn them on.
  if (store) {
    clicfg::ValueLookup found =
        store->lookupFlagSkipDiscovered(kPluginsEnabledSetting, clicfg::envVarName(kPluginsEnabledSetting));
    gc.pluginsEnabled =
        found.found && command::boolWord(trim(clicfg::displayTextOf(found.value))).value_or(false);
  }
}

Error configCheck(const GlobalConfig& gc, const Deps& d) {
  if (gc.configPath.empty()) return gc.earlyConfigError;
  clicfg::LoadOpts opts;
  opts.configPath = gc.configPath;
  auto store = d.cfgLoader(opts);
  return store ? Error() : store.error();
}

void wrapConfigCheck(Command& root, const GlobalConfig& gc, std::shared_ptr<const Deps> d) {
  if (!gc.earlyConfigError) return;
  auto inner = root.flagErrorFunc;
  root.flagErrorFunc = [&gc, d, inner](Command& c, const Error& err) -> Error {
    if (Error cfgErr = configCheck(gc, *d)) return cfgErr;
    return inner ? inner(c, err) : err;
  };
  std::function<void(Command&)> visit = [&](Command& c) {
    if (c.name() == "hook" && c.parent() == &root) return;  // the hook runs whatever the configuration
    if (c.args) {
      ArgsValidator validate = std::move(c.args);
      c.args = [&gc, d, validate](Command& cmd, const Args& args) -> Error {
        if (Error cfgErr = configCheck(gc, *d)) return cfgErr;
        return validate(cmd, args);
      };
    }
    for (const auto& child : c.commands()) visit(*child);
  };
  visit(root);
}

Error configPreRun(GlobalConfig& gc, const Deps& d, Command& cmd) {
  // The check and the load are one step here: with --config, loading reports the check's error.
  if (gc.configPath.empty() && gc.earlyConfigError) return gc.earlyConfigError;
  clicfg::LoadOpts opts;
  opts.configPath = gc.configPath;
  auto store = d.cfgLoader(opts);
  if (!store) return store.error();

  if (Error err = refuseNotAvailable(cmd.allOptions(), *store)) return err;
  auto [bindings, err] = bindOptions(cmd.allOptions(), *store);
  if (err) return err;
  gc.bindings = std::move(bindings);

  std::ostream& e = gc.errStream();
  if (const auto& skipped = store->skippedDiscovered()) {
    e << fmt::format("warning: ignoring {}: {}\n", skipped->path, skipped->reason);
  }
  for (const auto& b : gc.bindings) {
    if (b.ignored.empty()) continue;
    e << fmt::format("warning: ignoring {} from {}; pass --config {} to use it\n", b.name, b.ignored,
                     b.ignored);
  }
  e.flush();
  if (!e) return Error::msg("writing to standard error failed");
  gc.configStore = std::make_shared<const clicfg::Store>(std::move(*store));
  return {};
}

}  // namespace kivo::cli
