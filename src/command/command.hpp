// kivo's command framework: nested commands with typed, inheritable options, argument validators, a
// persistent pre-run, the help layout and the `help` and `completion` commands.
//
// How a command is built (see cli/root.cpp for a root and cli/version_cmd.cpp for a small leaf):
//
//   auto cmd = std::make_unique<Command>();
//   cmd->use = "get <task-id>";
//   cmd->shortHelp = "Get a task";
//   cmd->example = "  kivo task get abc";
//   cmd->args = exactArgs(1);
//   cmd->options().boolVar(wait, "wait", "", false, "Wait for the task to finish");
//   cmd->run = [&](Command& c, const Args& args) -> Error { ... };
//   parent.addCommand(std::move(cmd));
//
// Options declared with options() belong to the command alone; those declared with persistentOptions()
// are accepted by the command and every command below it. allOptions() is the full set the selected
// command parses: its own options, its persistent ones and those inherited from its ancestors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"

namespace kivo::command {

using Args = std::vector<std::string>;

// A boolean word as boolean options accept it: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false,
// False; nullopt for anything else.
std::optional<bool> boolWord(std::string_view s);

// ---- option values ----------------------------------------------------------------------------------

// The value behind an option. Custom value types (agent references, service parameters, helpers...)
// implement it; the built-in kinds below cover booleans, texts, integers, durations and text lists.
class Value {
 public:
  virtual ~Value() = default;
  // Sets the value from one occurrence of the option's text. List values append (after the first
  // occurrence replaced the default). The error's text is wrapped by the parser into
  // "invalid argument %q for %q flag: <text>".
  virtual Error set(std::string_view text) = 0;
  // The text form: the default shown in help, and the option's display text elsewhere.
  virtual std::string string() const = 0;
  // The type name. Help shows it as the placeholder after the option name ("string", "duration"),
  // except "bool" (no placeholder) and a few list kinds ("stringSlice" shows as "strings").
  virtual std::string type() const = 0;
};

// Implemented in addition to Value by list values, so that configuration can replace a whole list.
class SliceValue {
 public:
  virtual ~SliceValue() = default;
  virtual Error append(std::string_view text) = 0;
  virtual Error replace(const std::vector<std::string>& items) = 0;
  virtual std::vector<std::string> getSlice() const = 0;
};

// ---- options ---------------------------------------------------------------------------------------

// One declared option. Objects are shared between the set that declared them and the merged sets of
// the commands that inherit them, so a value set anywhere is seen everywhere.
class Option {
 public:
  Option(std::string name, std::string shorthand, std::string usage, Value* value,
         std::unique_ptr<Value> owned);

  std::string name;         // long name, without "--"
  std::string shorthand;    // one character, or empty
  std::string usage;        // help text
  std::string defValue;     // the text form when declared: help shows it as "(default ...)" unless zero
  std::string noOptDefVal;  // the value used when the option is given without one ("true" for booleans)
  bool hidden = false;      // left out of help and completion
  // Annotations (for example "kivo-cli/not-from-discovered-file" -> {"true"}).
  std::map<std::string, std::vector<std::string>> annotations;
  // Fixed candidates offered by shell completion for the option's value (for example text, json).
  std::vector<std::string> completions;

  // True once the option was set on the command line or by configuration binding.
  bool changed = false;
  // Where the value came from when changed: "flag" for the command line; configuration binding passes
  // its own source kind ("env", "local-file"...). Empty while the value is the default.
  std::string source;

  Value& value() const { return *value_; }
  // The list interface of the value, or nullptr when it is not a list.
  SliceValue* slice() const;
  // The option's text form (Value::string()).
  std::string text() const { return value_->string(); }
  // The display text used by configuration: list elements joined by ",", else the text form.
  std::string displayText() const;
  bool isBool() const { return value_->type() == "bool"; }

  // Sets the value from a text and marks the option changed with the given source. The error is
  // the parser's message: invalid argument "x" for "-o, --output" flag: <cause>.
  Error set(std::string_view text, std::string_view source = "flag");

 private:
  Value* value_;
  std::unique_ptr<Value> owned_;
};

// An ordered set of options (declaration order), looked up by long name or shorthand.
class OptionSet {
 public:
  // Declares an option over a value that the caller owns and keeps alive (custom value types).
  Option& var(Value& value, std::string name, std::string shorthand, std::string usage);
  // Declares an option over a value that the set owns.
  Option& var(std::unique_ptr<Value> value, std::string name, std::string shorthand, std::string usage);

  // Built-in kinds, each writing into the caller's variable (which takes the default at once).
  Option& boolVar(bool& target, std::string name, std::string shorthand, bool def, std::string usage);
  Option& stringVar(std::string& target, std::string name, std::string shorthand, std::string def,
                    std::string usage);
  Option& intVar(int64_t& target, std::string name, std::string shorthand, int64_t def, std::string usage);
  Option& durationVar(Duration& target, std::string name, std::string shorthand, Duration def,
                      std::string usage);
  // A text list: each occurrence is split at "," with blanks trimmed (type name "stringSlice").
  Option& stringSliceVar(std::vector<std::string>& target, std::string name, std::string shorthand,
                         std::vector<std::string> def, std::string usage);
  // A text list: each occurrence is one element, commas kept (type name "stringArray").
  Option& stringArrayVar(std::vector<std::string>& target, std::string name, std::string shorthand,
                         std::vector<std::string> def, std::string usage);

  // Adds an option declared elsewhere (used when merging inherited options). Ignored when the name is
  // already present.
  void add(const std::shared_ptr<Option>& opt);

  Option* lookup(std::string_view name) const;
  Option* lookupShorthand(char c) const;
  // Sets the named option from a text with a source and marks it changed; "no such flag -name" when
  // the set has no such option.
  Error set(std::string_view name, std::string_view text, std::string_view source = "flag");
  bool changed(std::string_view name) const;
  // Adds an annotation to the named option; "no such flag -name" when there is none.
  Error setAnnotation(std::string_view name, const std::string& key, std::vector<std::string> values);

  // Options in declaration order, and sorted by name.
  std::vector<Option*> all() const;
  std::vector<Option*> sorted() const;
  bool empty() const { return opts_.empty(); }
  bool hasVisible() const;
  const std::vector<std::shared_ptr<Option>>& shared() const { return opts_; }

  // The help lines of the visible options, in the set's order or sorted by name:
  // "  -o, --output string   text (default ...)".
  std::string usages(bool sortByName = false) const;

 private:
  std::vector<std::shared_ptr<Option>> opts_;
};

// How help shows an option: the placeholder after its name ("string", or the back-quoted word of its
// help text: "host|url|path"; none for booleans), the value used when it is given without one
// ("[=\"auto\"]"), its help text without the back quotes, and its default ("(default 30s)"; empty when
// the default is the empty value of its kind). Help and the manual page both present options this way.
struct OptionHelp {
  std::string placeholder;
  std::string optionalValue;
  std::string text;
  std::string defaultNote;
};
OptionHelp optionHelp(const Option& o);

// ---- argument validators ----------------------------------------------------------------------------

class Command;
using ArgsValidator = std::function<Error(Command&, const Args&)>;
using RunFunc = std::function<Error(Command&, const Args&)>;

ArgsValidator noArgs();                     // "unknown command %q for %q" (first argument, command path)
ArgsValidator arbitraryArgs();              // anything
ArgsValidator exactArgs(int n);             // "accepts %d arg(s), received %d"
ArgsValidator maximumNArgs(int n);          // "accepts at most %d arg(s), received %d"
ArgsValidator minimumNArgs(int n);          // "requires at least %d arg(s), only received %d"
ArgsValidator rangeArgs(int min, int max);  // "accepts between %d and %d arg(s), received %d"

// ---- commands --------------------------------------------------------------------------------------

class Command {
 public:
  Command();
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;                   // "send [message]": the first word is the name
  std::vector<std::string> aliases;  // other names that select the command
  std::string shortHelp;             // one line, listed by the parent's help
  std::string longHelp;              // shown at the top of the command's own help (else shortHelp)
  std::string example;               // example lines, each indented by two blanks
  std::map<std::string, std::string> annotations;  // e.g. "kivo-cli/agent-call" -> "true"
  bool hidden = false;                             // not listed in help or completion, but runnable
  std::string version;                             // root only: offers --version ("<name> version <version>")
  // Hands every argument to run unparsed (no option parsing, no --help); used by pass-through
  // commands such as command plugins.
  bool disableFlagParsing = false;
  // Skips options the command does not know instead of failing ("--x", "--x=v", "-x"); used by
  // commands that other programs call with arguments kivo cannot foresee, such as the hook.
  bool ignoreUnknownOptions = false;
  // Help lists options in declaration order: the command's own, then its persistent ones, then --help
  // (and --version on the root); inherited ones nearest ancestor first. True sorts them by name.
  bool sortOptions = false;

  ArgsValidator args;  // the argument rule; empty accepts anything (a group prints its help)
  RunFunc run;         // empty: the command is a group and running it prints its help
  // Runs before `run` of this command and of every command below it that has none of its own
  // (the nearest one wins), after options and arguments were checked.
  RunFunc persistentPreRun;
  // Turns an option-parsing error into the error returned (the nearest ancestor's handler is used).
  std::function<Error(Command&, const Error&)> flagErrorFunc;
  // Runs each time this command's own help is about to be printed (not for the commands below it);
  // the root uses it to fill in command plugins' descriptions only when they are shown.
  std::function<void(Command&)> beforeHelp;

  // Adds a subcommand and returns it.
  Command& addCommand(std::unique_ptr<Command> child);
  // Removes and returns a direct subcommand (nullptr when absent).
  std::unique_ptr<Command> removeCommand(std::string_view name);

  // ---- options
  OptionSet& options() { return local_; }                 // this command only
  OptionSet& persistentOptions() { return persistent_; }  // this command and those below
  // The full set accepted by this command (own, persistent, inherited, plus --help and, on the root,
  // --version). Rebuilt on every call; the Option objects are shared.
  OptionSet& allOptions();
  // For help: the command's own options (local and persistent) and the inherited ones.
  OptionSet localOptions();
  OptionSet inheritedOptions();

  // ---- tree
  std::string name() const;
  Command* parent() const { return parent_; }
  Command& root();
  bool hasParent() const { return parent_ != nullptr; }
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  // Subcommands sorted by name (the order help lists them in).
  std::vector<Command*> sortedCommands() const;
  Command* findChild(std::string_view nameOrAlias) const;
  std::string commandPath() const;  // "kivo task get"
  std::string useLine() const;      // "kivo task get <task-id> [flags]"
  bool hasAlias(std::string_view s) const;

  bool runnable() const { return static_cast<bool>(run); }
  bool hasSubCommands() const { return !children_.empty(); }
  bool isAvailableCommand() const;  // listed in help: not hidden, and runnable or a non-empty group
  bool hasAvailableSubCommands() const;
  bool isAdditionalHelpTopicCommand() const;  // neither runnable nor a group, and not hidden
  bool hasHelpSubCommands() const;

  // ---- help
  std::string helpText();   // long help (else short), an empty line, then the usage text
  std::string usageText();  // the usage layout: Usage, Aliases, Examples, Commands, Flags...
  Error printHelp();        // helpText on out()

  // ---- streams and context (inherited from the parent when not set)
  void setOut(std::ostream* out) { out_ = out; }
  void setErr(std::ostream* err) { err_ = err; }
  std::ostream& out();
  std::ostream& err();
  const Context& context() const { return ctx_; }
  void setContext(Context ctx) { ctx_ = std::move(ctx); }

  // ---- running (on the root)
  // Adds the `help` and `completion` commands (and the hidden completion helper) when the root has
  // subcommands and they are missing. execute() does it too; call it earlier to treat them like the
  // other commands (for example to wrap their validators).
  void initDefaultCommands();
  // Finds the command that the arguments select and the arguments left for it.
  std::pair<Command*, Args> find(const Args& args);
  // Parses the arguments, selects the command, checks options and arguments, runs the pre-run and the
  // command. Help requests print help and succeed. Returns the command that was selected (or the
  // root) and its error; nothing is printed on failure.
  std::pair<Command*, Error> execute(const Args& args);
  // The arguments left after option parsing, and how many came before "--" (-1 when no "--").
  const Args& parsedArgs() const { return parsedArgs_; }
  int argsLenAtDash() const { return argsLenAtDash_; }

  // Visits this command and every command below it, parents first.
  void walk(const std::function<void(Command&)>& fn);

 private:
  friend class Parser;
  Error executeSelf(const Args& args);
  Error parseOptions(const Args& args);
  void addHelpOption();
  void addVersionOption();

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  OptionSet local_;
  OptionSet persistent_;
  OptionSet merged_;
  bool helpValue_ = false;
  bool versionValue_ = false;
  Option* helpOption_ = nullptr;  // the --help and --version this command added for itself
  Option* versionOption_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  Context ctx_;
  Args parsedArgs_;
  int argsLenAtDash_ = -1;
};

// Returned by parsing when help was asked for (-h, --help), and by groups run without a subcommand.
const Error& errHelp();

// ---- shell completion ------------------------------------------------------------------------------

// The completion script for a shell ("bash", "zsh", "fish") of the program named by the root.
std::string completionScript(const Command& root, std::string_view shell);
// The candidates for the last word of `words` (the words after the program name; the last one is
// the word being completed, possibly empty): one "candidate" or "candidate\tdescription" per line,
// then a line ":<directive>" (0: fall back to file names when nothing matched, 4: no file names).
std::string completeWords(Command& root, const Args& words);

// ---- manual page -----------------------------------------------------------------------------------

// What a manual page says beyond the command tree.
struct ManPageInfo {
  std::string date;    // shown in the footer, e.g. "2026-12-16"
  std::string source;  // shown in the footer, e.g. "kivo 0.5.0"
  // Sections after the commands ("EXIT STATUS", "ENVIRONMENT"...): a title and a text written like a
  // long help (paragraphs separated by an empty line; a paragraph whose lines start with blanks is
  // shown as written).
  std::vector<std::pair<std::string, std::string>> sections;
};

// The roff source of one section-1 manual page for the program named by the root: its description and
// options, then every command that help lists (hidden ones are left out), parents first and siblings
// sorted by name, each with its use line, help text, aliases, options and examples, then info's
// sections. Built from the same texts and option records as help, so the two cannot disagree.
std::string manPage(Command& root, const ManPageInfo& info);

}  // namespace kivo::command
