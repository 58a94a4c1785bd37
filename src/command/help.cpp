// The help layout shared by every command, and the `help` command.
//
// Layout, each section after an empty line: the long help (else the short help); "Usage:" with the use
// line and "<path> [command]"; "Aliases:"; "Examples:"; "Available Commands:" (on the root each command
// is followed by its own subcommands, indented by four blanks, except `completion`); "Flags:" with the
// command's own options; "Global Flags:" with the inherited ones; "Additional help topics:"; and a
// closing line pointing at "<path> [command] --help".
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/strings.hpp"
#include "command/command.hpp"

namespace kivo::command {

namespace {

// The least column width for names and paths, so that lists of short names still line up from one
// group to another.
constexpr size_t kMinNamePadding = 11;

// Text that is already wide enough is returned as it is. That test also keeps the unsigned
// subtraction from wrapping round to a huge length.
std::string rpad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Names of the subcommands are padded to the longest name among their siblings (at least 11 wide).
size_t namePadding(const Command& c) {
  size_t width = kMinNamePadding;
  // Hidden siblings count as well, so a long hidden name widens the visible list. "__complete" has
  // 10 characters and stays below the minimum of 11.
  if (c.parent()) {
    for (const auto& s : c.parent()->commands()) width = std::max(width, s->name().size());
  }
  return width;
}

// The same rule applied to full paths, for the help topics: if "kivo task get" is the longest
// sibling path, the width is 13.
size_t commandPathPadding(const Command& c) {
  size_t width = kMinNamePadding;
  if (c.parent()) {
    for (const auto& s : c.parent()->commands()) width = std::max(width, s->commandPath().size());
  }
  return width;
}

// Lets the callers decide the spacing between sections, whatever newlines a help text or an option
// list ends with.
std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
  return s;
}

// The placeholder of an option given as a back-quoted name in its help text, and the text without the
// quotes; otherwise the value's type name (none for booleans).
std::pair<std::string, std::string> unquoteUsage(const Option& o) {
  // "write to `path` now" gives the placeholder "path" and the text "write to path now". This
  // comes before the type is looked at, so a quoted word gives even a boolean a placeholder. A
  // single unpaired back quote falls through and stays in the text.
  std::string usage = o.usage;
  auto start = usage.find('`');
  if (start != std::string::npos) {
    auto end = usage.find('`', start + 1);
    if (end != std::string::npos) {
      std::string name = usage.substr(start + 1, end - start - 1);
      usage = usage.substr(0, start) + name + usage.substr(end + 1);
      return {name, usage};
    }
  }
  // Types not listed here, such as "duration" or a custom kind, are shown under their own name.
  std::string name = o.value().type();
  if (name == "bool")
    name.clear();
  else if (name == "float64")
    name = "float";
  else if (name == "int64")
    name = "int";
  else if (name == "uint64")
    name = "uint";
  else if (name == "stringSlice")
    name = "strings";
  else if (name == "intSlice")
    name = "ints";
  else if (name == "uintSlice")
    name = "uints";
  else if (name == "boolSlice")
    name = "bools";
  return {name, usage};
}

// True when the declared default is the empty value of its kind, which help does not show.
bool defaultIsZero(const Option& o) {
  // Compares the text recorded at declaration, not the current value, so help shows the same
  // default after an option was set.
  const std::string t = o.value().type();
  const std::string& d = o.defValue;
  if (t == "bool") return d == "false";
  if (t == "duration") return d == "0" || d == "0s";
  if (t == "int" || t == "int64" || t == "uint" || t == "float64") return d == "0";
  if (t == "string") return d.empty();
  if (t == "stringSlice" || t == "stringArray") return d == "[]";
  // Custom value types end up here, so a type whose empty value prints differently will show a
  // default note.
  return d == "false" || d == "<nil>" || d.empty() || d == "0";
}

}  // namespace

OptionHelp optionHelp(const Option& o) {
  OptionHelp h;
  std::tie(h.placeholder, h.text) = unquoteUsage(o);
  // A string option with "auto" shows [="auto"], other kinds show the value without quotes, and a
  // boolean whose value is "true" shows nothing because a bare --name already means that.
  if (!o.noOptDefVal.empty()) {
    const std::string t = o.value().type();
    if (t == "string")
      h.optionalValue = fmt::format("[=\"{}\"]", o.noOptDefVal);
    else if (t != "bool" || o.noOptDefVal != "true")
      h.optionalValue = "[=" + o.noOptDefVal + "]";
  }
  if (!defaultIsZero(o)) {
    // Only strings are quoted: (default "text") but (default 30s).
    const std::string shown = o.value().type() == "string" ? quote(o.defValue) : o.defValue;
    h.defaultNote = "(default " + shown + ")";
  }
  return h;
}

// Works in two passes, because the help column depends on the longest option. The first pass
// builds the lines and measures them, the second fills the gap between option and help text.
std::string OptionSet::usages(bool sortByName) const {
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (Option* o : sortByName ? sorted() : all()) {
    if (o->hidden) continue;
    // The six blanks take the place of "  -o, ", so long names line up with or without a
    // shorthand.
    std::string line = o->shorthand.empty() ? "      --" + o->name : "  -" + o->shorthand + ", --" + o->name;
    OptionHelp h = optionHelp(*o);
    if (!h.placeholder.empty()) line += " " + h.placeholder;
    line += h.optionalValue;
    // A NUL marks where the help text starts; the second pass looks for it and replaces it with
    // padding. It is counted in maxlen, which is therefore one more than the widest left part.
    line += '\0';
    maxlen = std::max(maxlen, line.size());
    line += h.text;
    if (!h.defaultNote.empty()) line += " " + h.defaultNote;
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : lines) {
    size_t sidx = line.find('\0');
    // Continuation lines start under the help text, at column maxlen + 2. If "  -o, --output
    // string" is the longest, sidx is 21 and maxlen is 22. One blank, one of padding and one more
    // put the text at column 24, the same as 22 + 2.
    std::string rest = replaceAll(line.substr(sidx + 1), "\n", "\n" + std::string(maxlen + 2, ' '));
    out += line.substr(0, sidx) + " " + std::string(maxlen - sidx, ' ') + " " + rest + "\n";
  }
  return out;
}

// Every section brings its own leading newlines and ends without one, so a section can be left out
// without leaving a gap. Keep to this when adding one.
std::string Command::usageText() {
  std::string s = "Usage:";
  // A command that both runs and has subcommands gets both usage lines; a pure group gets only the
  // second.
  if (runnable()) s += "\n  " + useLine();
  if (hasAvailableSubCommands()) s += "\n  " + commandPath() + " [command]";
  if (!aliases.empty()) {
    std::vector<std::string> names{name()};
    names.insert(names.end(), aliases.begin(), aliases.end());
    s += "\n\nAliases:\n  " + joinStrings(names, ", ");
  }
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (hasAvailableSubCommands()) {
    s += "\n\nAvailable Commands:";
    for (Command* c : sortedCommands()) {
      // `help` is let through by name even if it does not count as available.
      if (!c->isAvailableCommand() && c->name() != "help") continue;
      s += "\n  " + rpad(c->name(), namePadding(*c)) + " " + c->shortHelp;
      // The root shows the whole tree at once, one level deep.
      if (parent_ || c->name() == "completion") continue;
      for (Command* sub : c->sortedCommands()) {
        if (!sub->isAvailableCommand()) continue;
        // The width comes from the siblings of sub, so each group has its own column.
        s += "\n    " + rpad(sub->name(), namePadding(*sub)) + " " + sub->shortHelp;
      }
    }
  }
  OptionSet local = localOptions();
  // usages() ends each line with a newline, which is trimmed here because the next section adds
  // its own. Testing hasVisible() first avoids a title with nothing below it when all options are
  // hidden.
  if (local.hasVisible()) s += "\n\nFlags:\n" + trimTrailingSpace(local.usages(sortOptions));
  OptionSet inherited = inheritedOptions();
  if (inherited.hasVisible()) s += "\n\nGlobal Flags:\n" + trimTrailingSpace(inherited.usages(sortOptions));
  if (hasHelpSubCommands()) {
    s += "\n\nAdditional help topics:";
    for (Command* c : sortedCommands()) {
      if (c->isAdditionalHelpTopicCommand())
        s += "\n  " + rpad(c->commandPath(), commandPathPadding(*c)) + " " + c->shortHelp;
    }
  }
  if (hasAvailableSubCommands()) {
    s += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

std::string Command::helpText() {
  std::string head = trimTrailingSpace(longHelp.empty() ? shortHelp : longHelp);
  std::string s = head.empty() ? "" : head + "\n\n";
  // A pure help topic, with neither a run function nor subcommands, prints only its text. The
  // usage layout would have nothing to say about it.
  if (runnable() || hasSubCommands()) s += usageText();
  return s;
}

// ---- the default commands --------------------------------------------------------------------------

namespace {

std::unique_ptr<Command> newHelpCmd(const std::string& rootName) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "help [command]";
  cmd->shortHelp = "Help about any command";
  cmd->longHelp = "Help provides help for any command in the application.\nSimply type " + rootName +
                  " help [path to command] for full details.";
  cmd->run = [](Command& c, const Args& args) -> Error {
    // The search starts at the root, so the words are a full command path: `kivo help task get`
    // prints what belongs to `task get`. Words that find() leaves over are ignored.
    auto [target, rest] = c.root().find(args);
    return target->printHelp();
  };
  return cmd;
}

// Builds a group without a run function, with one subcommand per shell. The names in the table are
// also the keys that completionScript() compares, so both must change together.
std::unique_ptr<Command> newCompletionCmd(const std::string& rootName) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "completion";
  cmd->shortHelp = "Generate the autocompletion script for the specified shell";
  cmd->longHelp =
      "Generate the autocompletion script for " + rootName +
      " for the specified shell.\nSee each sub-command's help for details on how to use the generated "
      "script.\n";
  cmd->args = noArgs();
  struct Shell {
    const char* name;
    const char* howTo;
  };
  // The howTo texts are fmt templates: {0} becomes the program name, and doubled braces print as
  // single ones, so "${{fpath[1]}}" reads "${fpath[1]}".
  const Shell shells[] = {
      {"bash",
       "To load completions in your current shell session:\n\n\tsource <({0} completion bash)\n\nTo load "
       "completions for every new session, execute once:\n\n\t{0} completion bash > "
       "/etc/bash_completion.d/{0}\n\nYou will need to start a new shell for this setup to take effect.\n"},
      {"zsh",
       "To load completions in your current shell session:\n\n\tsource <({0} completion zsh)\n\nTo load "
       "completions for every new session, execute once:\n\n\t{0} completion zsh > "
       "\"${{fpath[1]}}/_{0}\"\n\nYou will need to start a new shell for this setup to take effect.\n"},
      {"fish",
       "To load completions in your current shell session:\n\n\t{0} completion fish | source\n\nTo load "
       "completions for every new session, execute once:\n\n\t{0} completion fish > "
       "~/.config/fish/completions/{0}.fish\n\nYou will need to start a new shell for this setup to take "
       "effect.\n"},
  };
  for (const Shell& sh : shells) {
    auto sub = std::make_unique<Command>();
    sub->use = sh.name;
    sub->shortHelp = fmt::format("Generate the autocompletion script for {}", sh.name);
    // The template is picked at run time, so fmt::runtime is needed to skip the compile-time
    // check. A wrong placeholder in the table would only show as an exception while the commands
    // are being built.
    sub->longHelp = fmt::format("Generate the autocompletion script for the {} shell.\n\n", sh.name) +
                    fmt::format(fmt::runtime(sh.howTo), rootName);
    sub->args = noArgs();
    // The run function outlives this loop and its local table, so it captures its own copy of the
    // name.
    std::string shell = sh.name;
    sub->run = [shell](Command& c, const Args&) -> Error {
      std::ostream& o = c.out();
      o << completionScript(c.root(), shell);
      // Flushing before the test brings out errors still hidden by buffering, such as a full disk
      // when the script is redirected to a file.
      o.flush();
      if (!o) return Error::msg("writing completion script: output stream failed");
      return {};
    };
    cmd->addCommand(std::move(sub));
  }
  return cmd;
}

// The hidden command that the completion scripts call: "<root> __complete <words...>".
std::unique_ptr<Command> newCompleteCmd() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "__complete";
  cmd->hidden = true;
  // The words to complete may themselves be options, such as "--output" or "--help". They must
  // reach run untouched instead of being applied to this command.
  cmd->disableFlagParsing = true;
  // Completing must not load configuration or check the output mode: its own pre-run does nothing.
  cmd->persistentPreRun = [](Command&, const Args&) -> Error { return {}; };
  cmd->run = [](Command& c, const Args& args) -> Error {
    std::ostream& o = c.out();
    // completeWords() needs a last word, so a call without arguments becomes one empty word, which
    // lists the root's subcommands.
    o << completeWords(c.root(), args.empty() ? Args{""} : args);
    o.flush();
    return {};
  };
  return cmd;
}

}  // namespace

// May be called repeatedly: each command is added only when no child answers to its name or alias,
// so a program can supply its own `help` or `completion`. A root without subcommands gets none of
// them.
void Command::initDefaultCommands() {
  if (parent_ || children_.empty()) return;
  if (!findChild("help")) addCommand(newHelpCmd(name()));
  if (!findChild("completion")) addCommand(newCompletionCmd(name()));
  if (!findChild("__complete")) addCommand(newCompleteCmd());
}

}  // namespace kivo::command
