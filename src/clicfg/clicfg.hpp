// Configuration layering: every option can come from the command line, a KIVOCLI_* environment
// variable, a local file (the --config file, or the nearest ".env" upward from the working directory),
// the user's YAML file or the global ".env" in the user's configuration directory, in that order of
// precedence. Load reads the files into a Store; the Store answers where an option's value comes from.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace kivo::clicfg {

// A configured value as read from a file: text, boolean, number, list or map (.env files give texts).
using Value = nlohmann::json;

// Options with this annotation (value "true") never take their value from a discovered file.
inline constexpr std::string_view kNotFromDiscoveredFile = "kivo-cli/not-from-discovered-file";
inline constexpr std::string_view kEnvPrefix = "KIVOCLI_";

// Source kinds. Lookups give the first four; bindings add "flag" and "default".
inline constexpr std::string_view kSourceEnv = "env";
inline constexpr std::string_view kSourceLocalFile = "local-file";
inline constexpr std::string_view kSourceUserFile = "user-file";
inline constexpr std::string_view kSourceGlobalFile = "global-file";
inline constexpr std::string_view kSourceFlag = "flag";
inline constexpr std::string_view kSourceDefault = "default";

// "agent-card" -> "KIVOCLI_AGENT_CARD".
std::string envVarName(std::string_view option);
// "KIVOCLI_AGENT_CARD" -> "agent-card"; the text must begin with the prefix.
std::string optionName(std::string_view envVar);

// The display text of a configured value: empty for none, a text as is, list elements in their
// default text form joined by ",", anything else in its default text form.
std::string displayTextOf(const Value& v);
// The default text form of a value, as the rest of kivo prints it: "true", "45", "1.5", "[a b]",
// "map[k:v]".
std::string defaultText(const Value& v);

// Reads an environment variable; nullopt when it is not set (an empty value counts as set).
using LookupEnvFunc = std::function<std::optional<std::string>(const std::string&)>;

struct LoadedFile {
  std::string path;
  Value values = Value::object();
  bool discovered = false;
};

struct LoadOpts {
  std::string configPath;   // the --config value
  std::string workingDir;   // default: the current directory
  std::string userPath;     // default: ~/.config/kivo-cli/config.yaml
  std::string globalPath;   // default: ~/.config/kivo-cli/.env
  LookupEnvFunc lookupEnv;  // default: the process environment
};

// A discovered ".env" that kivo could not use (unreadable, too large or not parsable): the layer is
// left out and the command line warns about it once, instead of every command below that directory
// failing on a file the user may never have written.
struct SkippedFile {
  std::string path;
  std::string reason;  // "parsing .env config: line 3: expected \"=\" after \"F\""
};

// A discovered ".env" larger than this is skipped unread.
inline constexpr size_t kMaxDiscoveredFileBytes = 1 << 20;

struct Source {
  std::string kind;
  std::string path;  // empty for the environment
  bool discovered = false;
  const std::string& str() const { return kind; }
};

struct TextLookup {
  std::string value;  // display text
  Source source;
  bool found = false;
};

struct ValueLookup {
  Value value;
  Source source;
  bool found = false;
};

// The loaded configuration of one invocation. Immutable once loaded.
class Store {
 public:
  Store() = default;
  Store(LookupEnvFunc lookupEnv, std::optional<LoadedFile> local, std::optional<LoadedFile> user,
        std::optional<LoadedFile> global, std::optional<SkippedFile> skipped = std::nullopt);

  // key is an option name ("agent-card") or a variable name ("KIVOCLI_AGENT_CARD").
  TextLookup lookup(std::string_view key) const;
  // True only when found and the trimmed display text is one of 1 t T TRUE true True.
  bool lookupBool(std::string_view key) const;
  ValueLookup lookupFlag(std::string_view name, std::string_view variable) const;
  // The same, but a discovered local file is not consulted.
  ValueLookup lookupFlagSkipDiscovered(std::string_view name, std::string_view variable) const;

  // The environment for a child process: env followed by the keys of the global and local files
  // that env does not already have (the local file wins over the global one), sorted by key. A
  // discovered local file does not pass variables that choose the code a program loads at start-up
  // (LD_*, DYLD_*, PATH, NODE_OPTIONS, PYTHONPATH and the like).
  std::vector<std::string> childEnvironment(const std::vector<std::string>& env) const;

  const std::optional<LoadedFile>& local() const { return local_; }
  const std::optional<LoadedFile>& user() const { return user_; }
  const std::optional<LoadedFile>& global() const { return global_; }
  // The discovered ".env" that was found but left out, if any.
  const std::optional<SkippedFile>& skippedDiscovered() const { return skipped_; }

 private:
  ValueLookup find(std::string_view name, std::string_view variable, bool skipDiscovered) const;

  LookupEnvFunc lookupEnv_;
  std::optional<LoadedFile> local_;
  std::optional<LoadedFile> user_;
  std::optional<LoadedFile> global_;
  std::optional<SkippedFile> skipped_;
};

// Loads the local, user and global files, in that order, stopping at the first error. A discovered
// ".env" that cannot be read or parsed is no error: it is left out and named by skippedDiscovered().
// An explicit --config file, the user file and the global file stay errors.
Result<Store> load(const LoadOpts& opts = {});

// "~/.config/kivo-cli/config.yaml", or "resolving home directory: ..." when HOME is unknown.
Result<std::string> defaultUserConfigPath();
// "~/.config/kivo-cli/.env", likewise.
Result<std::string> defaultGlobalConfigPath();

// Stores one key in the user's YAML file, creating the directory (0755) and the file (0600) as needed.
Error setUserValue(const std::string& path, const std::string& key, const Value& value);

// Implemented by option values that accept structured configuration (a list or a map from YAML or
// JSON) instead of a text.
class ConfigValue {
 public:
  virtual ~ConfigValue() = default;
  virtual Error setConfig(const Value& v) = 0;
};

// ---- binding options to configuration ----------------------------------------------------------

// Where one option's value came from, recorded by Bind.
struct FlagBinding {
  std::string name;        // option name
  std::string envVar;      // its variable name
  std::string value;       // display text of the effective value
  std::string source;      // "flag", "env", "local-file", "user-file", "global-file" or "default"
  std::string path;        // the file, when the value came from one
  bool sensitive = false;  // the value must never be shown
  std::string ignored;     // a discovered file whose value was refused for this option; else empty
};

// What binding needs from one option of the command framework.
class BindableOption {
 public:
  virtual ~BindableOption() = default;
  virtual std::string name() const = 0;
  // Set on the command line.
  virtual bool changed() const = 0;
  virtual bool hasAnnotation(std::string_view key, std::string_view value) const = 0;
  // List elements joined by ",", else the option's text form.
  virtual std::string displayText() const = 0;
  virtual bool isList() const = 0;
  // Sets the value from one occurrence of a text; the error is the value's own (no option name).
  virtual Error set(const std::string& text) = 0;
  // Replaces the whole content of a list option.
  virtual Error replace(const std::vector<std::string>& items) = 0;
  // The option's value as a ConfigValue, or nullptr.
  virtual ConfigValue* configValue() = 0;
  // Marks the option as set, so later code treats it like a typed option; source is the kind.
  virtual void markSet(std::string_view source) = 0;
};

// Writes configured values into the options that the command line did not set, in the order of their
// names, skipping help, config, stream and version. Returns a binding per option and, when values
// were rejected, one usage error naming every rejected option and its source (one per line).
std::pair<std::vector<FlagBinding>, Error> bind(const std::vector<BindableOption*>& options,
                                                const Store& store);

// Writes one configured value into an option (ConfigValue, list, boolean, text, other).
Error writeConfigValue(BindableOption& opt, const Value& value);

// Hides the credentials of service parameters: in each element whose name (the text before the
// first ":" or "=", trimmed, any case) is Authorization, what follows the separator becomes
// "<redacted>".
Value redactServiceParams(const Value& value);

// ---- file formats ----------------------------------------------------------------------------------

struct DotenvEntry {
  std::string key;
  std::string value;
};

// The usual .env syntax: KEY=VALUE per line, blank lines and "#" comments, an optional "export "
// prefix, 'single-quoted' literal values, "double-quoted" values with backslash escapes (both may span
// lines) and unquoted values ending at a " #" comment, trimmed.
Result<std::vector<DotenvEntry>> parseDotenv(std::string_view text);

// A JSON or YAML document holding one object (empty text, and a null YAML document, give an empty
// object). Errors read "parsing JSON config: ..." and "parsing YAML config: ...".
Result<Value> parseJsonConfig(std::string_view text);
Result<Value> parseYamlConfig(std::string_view text);
// A .env document as an object of texts (later assignments win).
Result<Value> parseDotenvConfig(std::string_view text);
// A mapping encoded as YAML (keys sorted), for the user file; refused when the text would not read
// back ("the YAML written does not read back: ...").
Result<std::string> encodeYaml(const Value& mapping);

}  // namespace kivo::clicfg
