// Binding: before a command runs, every option that the command line left alone takes its value from
// the highest configuration source that has one, and each option records where its value came from.
#include <algorithm>

#include "clicfg/clicfg.hpp"
#include "clicfg/detail.hpp"

namespace kivo::clicfg {

namespace {

std::string trimBlanks(std::string_view s) {
  // A text of blanks alone has no first non-blank and gives an empty result.
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string redactParam(const std::string& item) {
  // The name ends at the first ':' or '=', and is compared without regard to case or surrounding
  // blanks. "Authorization: Bearer x" becomes "Authorization:<redacted>", while "trace=1" comes
  // back unchanged.
  size_t sep = item.find_first_of(":=");
  if (sep == std::string::npos) return item;
  if (!equalFoldAscii(trimBlanks(std::string_view(item).substr(0, sep)), "authorization")) return item;
  return item.substr(0, sep + 1) + "<redacted>";
}

std::vector<std::string> splitTrimmed(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;  // an empty text is an empty list, not one empty element
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last piece comma is npos, and substr cuts the oversized length back to the end of
    // the text. "a, b" gives "a" and "b"; "a," gives "a" and an empty element.
    out.push_back(trimBlanks(std::string_view(text).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Error bindError(const std::string& option, const Source& src, const std::string& variable, const Error& cause) {
  std::string msg = "invalid value for --" + option + " from ";
  // The user sees the place to correct: the variable for an environment value, the path for a file
  // value, and the bare source kind when there is no path.
  if (src.kind == kSourceEnv) {
    msg += "environment variable " + variable;
  } else if (!src.path.empty()) {
    msg += "config file " + src.path;
  } else {
    msg += src.kind;
  }
  return detail::usageError(msg + ": " + cause.message());
}

}  // namespace

Value redactServiceParams(const Value& value) {
  // Handles both shapes the option can have in a file, one text or a list of them; anything that
  // is not a string passes through as it is.
  if (value.is_string()) return redactParam(value.get<std::string>());
  if (!value.is_array()) return value;
  Value out = Value::array();
  for (const Value& item : value) out.push_back(item.is_string() ? Value(redactParam(item.get<std::string>())) : item);
  return out;
}

Error writeConfigValue(BindableOption& opt, const Value& value) {
  // An option with its own ConfigValue gets the value in its original structure, before any
  // conversion to text.
  if (ConfigValue* cv = opt.configValue()) return cv->setConfig(value);
  if (value.is_array()) {
    if (opt.isList()) {
      std::vector<std::string> items;
      for (const Value& item : value) items.push_back(defaultText(item));
      return opt.replace(items);
    }
    // An option that is not a list is set once per item. The first failure stops the loop, and the
    // items before it stay applied.
    for (const Value& item : value) {
      if (Error err = opt.set(defaultText(item))) return err;
    }
    return {};
  }
  if (value.is_boolean()) return opt.set(value.get<bool>() ? "true" : "false");
  if (value.is_string() || value.is_null()) {
    // A key left empty in YAML ("timeout:") reads as an empty text.
    std::string text = value.is_string() ? value.get<std::string>() : std::string();
    // A list option accepts one comma-separated text here, so "a, b" has the same effect as an
    // array of "a" and "b".
    if (opt.isList()) return opt.replace(splitTrimmed(text));
    return opt.set(text);
  }
  return opt.set(defaultText(value));
}

std::pair<std::vector<FlagBinding>, Error> bind(const std::vector<BindableOption*>& options,
                                                const Store& store) {
  std::vector<BindableOption*> sorted = options;
  // Sorting by name makes the order of bindings and error messages independent of the order in
  // which options were registered.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](BindableOption* a, BindableOption* b) { return a->name() < b->name(); });
  std::vector<FlagBinding> bindings;
  std::vector<Error> errors;
  for (BindableOption* opt : sorted) {
    const std::string name = opt->name();
    // These options are neither filled from configuration nor listed in the result.
    if (name == "help" || name == "config" || name == "stream" || name == "version") continue;
    FlagBinding b;
    b.name = name;
    b.envVar = envVarName(name);
    b.sensitive = name == "auth";
    // The command line outranks every source, so the store is not even asked.
    if (opt->changed()) {
      b.source = kSourceFlag;
      b.value = opt->displayText();
      bindings.push_back(std::move(b));
      continue;
    }
    ValueLookup found = store.lookupFlag(name, b.envVar);
    // Such an option may not take its value from a file found by searching. The file's path is
    // kept in ignored, and the second lookup goes on to the remaining sources, which may still
    // supply a value or leave the default.
    if (found.found && found.source.discovered && opt->hasAnnotation(kNotFromDiscoveredFile, "true")) {
      b.ignored = found.source.path;
      found = store.lookupFlagSkipDiscovered(name, b.envVar);
    }
    if (!found.found) {
      b.source = kSourceDefault;
      b.value = opt->displayText();
      bindings.push_back(std::move(b));
      continue;
    }
    if (Error err = writeConfigValue(*opt, found.value)) {
      // Errors are collected rather than returned at once, so that one run reports all bad
      // options. A failed option gets no binding and is not marked as set.
      errors.push_back(bindError(name, found.source, b.envVar, err));
      continue;
    }
    opt->markSet(found.source.kind);
    b.source = found.source.kind;
    b.path = found.source.path;
    // The recorded text is for display, so service parameters are redacted here; the option itself
    // has already received the full value.
    b.value = displayTextOf(name == "svc-param" ? redactServiceParams(found.value) : found.value);
    // An option with a ConfigValue describes itself after conversion, replacing the text made from
    // the raw value.
    if (opt->configValue()) b.value = opt->displayText();
    bindings.push_back(std::move(b));
  }
  if (errors.empty()) return {std::move(bindings), Error()};
  // A single error keeps its own type; several are merged into one usage error with a message per
  // line.
  if (errors.size() == 1) return {std::move(bindings), errors.front()};
  std::string msg;
  for (const Error& e : errors) {
    if (!msg.empty()) msg += '\n';
    msg += e.message();
  }
  return {std::move(bindings), detail::usageError(msg)};
}

}  // namespace kivo::clicfg
