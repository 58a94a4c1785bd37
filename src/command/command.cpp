// The command tree, option values and argument parsing of kivo's command framework.
#include "command/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>

#include "base/strings.hpp"
#include "base/time.hpp"

namespace kivo::command {

// The spellings are exact: "tRUE" or "yes" gives none, and the caller decides whether that is an
// error.
std::optional<bool> boolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

namespace {

// ---- built-in value kinds ---------------------------------------------------------------------------

Error syntaxError(std::string_view fn, std::string_view text) {
  return Error::msg(fmt::format("{}: parsing {}: invalid syntax", fn, quote(text)));
}

Result<bool> parseBool(std::string_view s) {
  if (std::optional<bool> b = boolWord(s)) return *b;
  return syntaxError("strconv.ParseBool", s);
}

// Writes through a reference, so the target must outlive the option, as with the other scalar
// kinds below. A text that fails to parse leaves the target unchanged.
class BoolValue final : public Value {
 public:
  explicit BoolValue(bool& t) : t_(t) {}
  Error set(std::string_view text) override {
    auto b = parseBool(text);
    if (!b) return b.error();
    t_ = *b;
    return {};
  }
  std::string string() const override { return t_ ? "true" : "false"; }
  std::string type() const override { return "bool"; }

 private:
  bool& t_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string& t) : t_(t) {}
  Error set(std::string_view text) override {
    t_ = std::string(text);
    return {};
  }
  std::string string() const override { return t_; }
  std::string type() const override { return "string"; }

 private:
  std::string& t_;
};

// Integers accept the usual base prefixes (0x, 0o, 0b, and a leading 0 for octal), as the shells'
// users expect from other tools.
Result<int64_t> parseInt(std::string_view text) {
  // s is consumed step by step, while text keeps the whole input for the error messages.
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" has no second character and stays decimal. "0x1F" becomes "1F" in base 16, and
  // "017" becomes "17" in base 8, which is 15.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 folds ASCII letters to lower case, so "0X", "0O" and "0B" work too.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    // Inner underscores are dropped, so "1_000" reads as 1000. A leading or trailing one is kept,
    // which makes the number parse fail.
    if (s[i] == '_' && i > 0 && i + 1 < s.size()) continue;
    digits += s[i];
  }
  // Reached by "", "-" and "0x", where nothing is left after the sign and prefix.
  if (digits.empty()) return syntaxError("strconv.ParseInt", text);
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  // The magnitude is parsed unsigned, so its limit depends on the sign: 9223372036854775808 is
  // accepted only after a minus. The sign limit applies only once the whole text was consumed;
  // otherwise the syntax check below decides.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && p == digits.data() + digits.size() &&
                                               u > (neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX)))) {
    return Error::msg(fmt::format("strconv.ParseInt: parsing {}: value out of range", quote(text)));
  }
  if (ec != std::errc() || p != digits.data() + digits.size()) return syntaxError("strconv.ParseInt", text);
  // Negating while unsigned avoids signed overflow: for a magnitude of 2^63, 0 - u is 2^63 again,
  // which converts to INT64_MIN.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t& t) : t_(t) {}
  Error set(std::string_view text) override {
    auto v = parseInt(text);
    if (!v) return v.error();
    t_ = *v;
    return {};
  }
  std::string string() const override { return std::to_string(t_); }
  std::string type() const override { return "int"; }

 private:
  int64_t& t_;
};

// Accepts what parseDuration accepts and prints through formatDuration, so the default shown in
// help has that function's form.
class DurationValue final : public Value {
 public:
  explicit DurationValue(Duration& t) : t_(t) {}
  Error set(std::string_view text) override {
    auto d = parseDuration(text);
    if (!d) return d.error();
    t_ = *d;
    return {};
  }
  std::string string() const override { return formatDuration(t_); }
  std::string type() const override { return "duration"; }

 private:
  Duration& t_;
};

// The two list kinds: the first occurrence replaces the default, later ones append.
class ListValue final : public Value, public SliceValue {
 public:
  ListValue(std::vector<std::string>& t, bool split) : t_(t), split_(split) {}
  Error set(std::string_view text) override {
    std::vector<std::string> items = parse(text);
    // With the default [a], setting "b" gives [b], and then "c" gives [b,c]. The flag belongs to
    // this value and is separate from the option's own changed mark.
    if (!changed_) {
      t_ = std::move(items);
      changed_ = true;
    } else {
      t_.insert(t_.end(), items.begin(), items.end());
    }
    return {};
  }
  std::string string() const override { return "[" + joinStrings(t_, ",") + "]"; }
  std::string type() const override { return split_ ? "stringSlice" : "stringArray"; }
  Error append(std::string_view text) override {
    // Adds to the default instead of replacing it, and leaves changed_ alone, so a first set
    // afterwards still replaces the list.
    for (auto& item : parse(text)) t_.push_back(std::move(item));
    return {};
  }
  Error replace(const std::vector<std::string>& items) override {
    t_ = items;
    return {};
  }
  std::vector<std::string> getSlice() const override { return t_; }

 private:
  std::vector<std::string> parse(std::string_view text) const {
    // The array kind keeps the text whole, commas included, and an empty text becomes one empty
    // item.
    if (!split_) return {std::string(text)};
    std::vector<std::string> items;
    // For the slice kind an empty text means no items, so "--name=" as the first occurrence clears
    // the default.
    if (text.empty()) return items;
    for (const auto& piece : split(text, ",")) items.emplace_back(trim(piece));
    return items;
  }
  std::vector<std::string>& t_;
  bool split_;
  bool changed_ = false;
};

bool isHelpRequest(const Error& err) {
  return is(err, errHelp());
}

}  // namespace

const Error& errHelp() {
  // The function-local static gives every caller the same instance to compare with, and it is
  // ready even during static initialisation of other files.
  static const Error e = sentinel("help requested");
  return e;
}

// ---- Option ----------------------------------------------------------------------------------------

Option::Option(std::string n, std::string sh, std::string u, Value* value, std::unique_ptr<Value> owned)
    : name(std::move(n)),
      shorthand(std::move(sh)),
      usage(std::move(u)),
      value_(value),
      owned_(std::move(owned)) {
  // Records the target's current text as the default, so the target must hold its default by now.
  // That is why the typed helpers of OptionSet assign def before they call var.
  defValue = value_->string();
  // A non-empty noOptDefVal marks an option that can stand without a value. The parser then leaves
  // the next word alone and uses this text.
  if (isBool()) noOptDefVal = "true";
}

SliceValue* Option::slice() const {
  // Null when the value is not one of the list kinds, which callers use as the test for a list.
  return dynamic_cast<SliceValue*>(value_);
}

std::string Option::displayText() const {
  // Lists are joined without the brackets that their string() adds.
  if (SliceValue* s = slice()) return joinStrings(s->getSlice(), ",");
  return value_->string();
}

Error Option::set(std::string_view text, std::string_view src) {
  // The mark and the source are updated only after the value accepted the text, so a rejected
  // argument does not count as a change.
  if (Error err = value_->set(text)) {
    std::string flagName = shorthand.empty() ? "--" + name : "-" + shorthand + ", --" + name;
    return withCause(
        fmt::format("invalid argument {} for {} flag: {}", quote(text), quote(flagName), err.message()), err);
  }
  changed = true;
  source = std::string(src);
  return {};
}

// ---- OptionSet -------------------------------------------------------------------------------------

Option& OptionSet::var(Value& value, std::string name, std::string shorthand, std::string usage) {
  // The value is borrowed here: the caller keeps it alive for as long as any set shares this
  // option.
  opts_.push_back(
      std::make_shared<Option>(std::move(name), std::move(shorthand), std::move(usage), &value, nullptr));
  return *opts_.back();
}

Option& OptionSet::var(std::unique_ptr<Value> value, std::string name, std::string shorthand,
                       std::string usage) {
  // The option works through the raw pointer and holds the owner beside it, so the value lives
  // until the last set sharing the option is gone.
  Value* raw = value.get();
  opts_.push_back(std::make_shared<Option>(std::move(name), std::move(shorthand), std::move(usage), raw,
                                           std::move(value)));
  return *opts_.back();
}

Option& OptionSet::boolVar(bool& target, std::string name, std::string shorthand, bool def,
                           std::string usage) {
  target = def;
  return var(std::make_unique<BoolValue>(target), std::move(name), std::move(shorthand), std::move(usage));
}

Option& OptionSet::stringVar(std::string& target, std::string name, std::string shorthand, std::string def,
                             std::string usage) {
  target = std::move(def);
  return var(std::make_unique<StringValue>(target), std::move(name), std::move(shorthand), std::move(usage));
}

Option& OptionSet::intVar(int64_t& target, std::string name, std::string shorthand, int64_t def,
                          std::string usage) {
  target = def;
  return var(std::make_unique<IntValue>(target), std::move(name), std::move(shorthand), std::move(usage));
}

Option& OptionSet::durationVar(Duration& target, std::string name, std::string shorthand, Duration def,
                               std::string usage) {
  target = def;
  return var(std::make_unique<DurationValue>(target), std::move(name), std::move(shorthand),
             std::move(usage));
}

Option& OptionSet::stringSliceVar(std::vector<std::string>& target, std::string name, std::string shorthand,
                                  std::vector<std::string> def, std::string usage) {
  target = std::move(def);
  // With true, each occurrence is split at commas, so "a, b" gives the items "a" and "b".
  return var(std::make_unique<ListValue>(target, true), std::move(name), std::move(shorthand),
             std::move(usage));
}

Option& OptionSet::stringArrayVar(std::vector<std::string>& target, std::string name, std::string shorthand,
                                  std::vector<std::string> def, std::string usage) {
  target = std::move(def);
  // With false, each occurrence is one item, for values that may contain commas themselves.
  return var(std::make_unique<ListValue>(target, false), std::move(name), std::move(shorthand),
             std::move(usage));
}

void OptionSet::add(const std::shared_ptr<Option>& opt) {
  // The first option of a name wins, so the order in which callers merge sets decides which one
  // hides the other. The pointer is shared: setting an option through a merged set changes the
  // declared one.
  if (!lookup(opt->name)) opts_.push_back(opt);
}

Option* OptionSet::lookup(std::string_view name) const {
  // var does not check for repeated names; of two equal ones, only the first declared is found.
  for (const auto& o : opts_) {
    if (o->name == name) return o.get();
  }
  return nullptr;
}

Option* OptionSet::lookupShorthand(char c) const {
  for (const auto& o : opts_) {
    // The size test passes over options without a shorthand, whose string is empty.
    if (o->shorthand.size() == 1 && o->shorthand[0] == c) return o.get();
  }
  return nullptr;
}

Error OptionSet::set(std::string_view name, std::string_view text, std::string_view source) {
  Option* o = lookup(name);
  if (!o) return Error::msg(fmt::format("no such flag -{}", name));
  return o->set(text, source);
}

bool OptionSet::changed(std::string_view name) const {
  // An unknown name simply counts as unchanged here, whereas set and setAnnotation report it as an
  // error.
  Option* o = lookup(name);
  return o && o->changed;
}

Error OptionSet::setAnnotation(std::string_view name, const std::string& key,
                               std::vector<std::string> values) {
  Option* o = lookup(name);
  if (!o) return Error::msg(fmt::format("no such flag -{}", name));
  o->annotations[key] = std::move(values);
  return {};
}

std::vector<Option*> OptionSet::all() const {
  std::vector<Option*> out;
  // The pointers are borrowed and stay valid only while some set still holds the options.
  for (const auto& o : opts_) out.push_back(o.get());
  return out;
}

std::vector<Option*> OptionSet::sorted() const {
  auto out = all();
  // Sorts the copied list, so the set itself keeps its declaration order.
  std::stable_sort(out.begin(), out.end(), [](Option* a, Option* b) { return a->name < b->name; });
  return out;
}

bool OptionSet::hasVisible() const {
  return std::any_of(opts_.begin(), opts_.end(), [](const auto& o) { return !o->hidden; });
}

// ---- argument validators ---------------------------------------------------------------------------

ArgsValidator noArgs() {
  // The first leftover word is reported as an unknown command, because find leaves a word that
  // matches no child among the arguments.
  return [](Command& c, const Args& args) -> Error {
    if (!args.empty()) {
      return Error::msg(fmt::format("unknown command {} for {}", quote(args[0]), quote(c.commandPath())));
    }
    return {};
  };
}

ArgsValidator arbitraryArgs() {
  return [](Command&, const Args&) -> Error { return {}; };
}

ArgsValidator exactArgs(int n) {
  return [n](Command&, const Args& args) -> Error {
    // The size is cast to int so that both sides are signed. A negative n would otherwise turn
    // into a huge unsigned number.
    if (static_cast<int>(args.size()) != n) {
      return Error::msg(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

ArgsValidator maximumNArgs(int n) {
  return [n](Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) > n) {
      return Error::msg(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

ArgsValidator minimumNArgs(int n) {
  return [n](Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) < n) {
      return Error::msg(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
    return {};
  };
}

ArgsValidator rangeArgs(int min, int max) {
  return [min, max](Command&, const Args& args) -> Error {
    int n = static_cast<int>(args.size());
    // Both ends are inclusive: with 1 and 2, one or two arguments pass, while none or three fail.
    if (n < min || n > max) {
      return Error::msg(fmt::format("accepts between {} and {} arg(s), received {}", min, max, n));
    }
    return {};
  };
}

// ---- Command: tree ---------------------------------------------------------------------------------

Command::Command() : ctx_(Context::background()) {}
Command::~Command() = default;

Command& Command::addCommand(std::unique_ptr<Command> child) {
  // children_ owns the child and parent_ only points back. The returned reference survives growth
  // of the vector, since the command itself stays at its heap address.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::unique_ptr<Command> Command::removeCommand(std::string_view name) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if ((*it)->name() == name) {
      // Moved out before the erase, which would otherwise destroy the command. Clearing parent_
      // then makes it a root of its own, and the caller owns it.
      auto out = std::move(*it);
      children_.erase(it);
      out->parent_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

std::string Command::name() const {
  // The name is the first word of use, so "send <text>" gives "send".
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::sortedCommands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  return out;
}

bool Command::hasAlias(std::string_view s) const {
  return std::find(aliases.begin(), aliases.end(), s) != aliases.end();
}

Command* Command::findChild(std::string_view nameOrAlias) const {
  for (const auto& c : children_) {
    // Declaration order decides: an alias of an earlier child wins over the name of a later one.
    if (c->name() == nameOrAlias || c->hasAlias(nameOrAlias)) return c.get();
  }
  return nullptr;
}

std::string Command::commandPath() const {
  // Recurses to the root and builds the path on the way back, for example "kivo", then "kivo
  // auth", then "kivo auth login".
  return parent_ ? parent_->commandPath() + " " + name() : name();
}

std::string Command::useLine() const {
  std::string line = parent_ ? parent_->commandPath() + " " + use : use;
  // The merged set is what the command accepts; every command has at least --help.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::isAvailableCommand() const {
  if (hidden) return false;
  // The parent's own help command is not counted as available, so a group whose only child is help
  // does not become available through it.
  if (parent_ && parent_->findChild("help") == this && name() == "help") return false;
  return runnable() || hasAvailableSubCommands();
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->isAvailableCommand(); });
}

bool Command::isAdditionalHelpTopicCommand() const {
  // A visible command that cannot run and has no children counts as a help topic. A single child
  // that is runnable or hidden makes its parent fail the test.
  if (runnable() || hidden) return false;
  for (const auto& c : children_) {
    if (!c->isAdditionalHelpTopicCommand()) return false;
  }
  return true;
}

bool Command::hasHelpSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->isAdditionalHelpTopicCommand(); });
}

void Command::walk(const std::function<void(Command&)>& fn) {
  // The command comes before its children. fn may add children to the command it is given, but not
  // to an ancestor, whose loop is still in progress.
  fn(*this);
  for (auto& c : children_) c->walk(fn);
}

std::ostream& Command::out() {
  // The nearest stream set on the way up wins, so one set on the root serves the whole tree.
  // Without any, standard output is used.
  for (Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::err() {
  for (Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}

// ---- Command: options ------------------------------------------------------------------------------

void Command::addHelpOption() {
  // Makes repeated calls harmless, since the option added earlier is found in local_. A "help"
  // option declared by the command itself also prevents the built-in one.
  if (local_.lookup("help") || persistent_.lookup("help")) return;
  // -h unless the command already sees another option with that shorthand.
  std::string sh = local_.lookupShorthand('h') ? "" : "h";
  // Starts at this command, so its own persistent options count as well. If -h is taken at any
  // level, --help remains without a shorthand.
  for (Command* c = this; c; c = c->parent_) {
    if (c->persistent_.lookupShorthand('h')) sh.clear();
  }
  std::string n = name();
  helpOption_ = &local_.boolVar(helpValue_, "help", sh, false,
                                "help for " + (n.empty() ? std::string("this command") : n));
}

void Command::addVersionOption() {
  // Only a root command with a version text gets the option, and only once.
  if (parent_ || version.empty() || local_.lookup("version") || persistent_.lookup("version")) return;
  std::string sh = (local_.lookupShorthand('v') || persistent_.lookupShorthand('v')) ? "" : "v";
  versionOption_ = &local_.boolVar(versionValue_, "version", sh, false, "version for " + name());
}

OptionSet& Command::allOptions() {
  // Both calls must precede the merge, or --help and --version would be missing from the result.
  addHelpOption();
  addVersionOption();
  // Rebuilt from scratch on each call, so the returned reference shows the state of the latest
  // call, and options declared afterwards need another one.
  merged_ = OptionSet();
  // add skips names already present, so local options hide persistent ones, and those hide the
  // ancestors', the nearest ancestor first.
  for (const auto& o : local_.shared()) merged_.add(o);
  for (const auto& o : persistent_.shared()) merged_.add(o);
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& o : p->persistent_.shared()) merged_.add(o);
  }
  return merged_;
}

OptionSet Command::localOptions() {
  addHelpOption();
  addVersionOption();
  // Declaration order, with the options the framework added (--help, --version) after the declared ones.
  OptionSet out;
  std::vector<std::shared_ptr<Option>> added;
  for (const auto& o : local_.shared()) {
    // Compared by address and not by name, so an option called "help" that the command declared
    // itself keeps its declared place.
    if (o.get() == helpOption_ || o.get() == versionOption_)
      added.push_back(o);
    else
      out.add(o);
  }
  for (const auto& o : persistent_.shared()) out.add(o);
  for (const auto& o : added) out.add(o);
  return out;
}

OptionSet Command::inheritedOptions() {
  OptionSet own = localOptions();
  OptionSet out;
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& o : p->persistent_.shared()) {
      // An ancestor's option that this command redefines is left out. Between ancestors, add lets
      // the nearest win.
      if (!own.lookup(o->name)) out.add(o);
    }
  }
  return out;
}

// ---- Command: parsing ------------------------------------------------------------------------------

namespace {

// True when the option named by a "--name" word takes no value (so the next word is not its value).
bool longTakesNoValue(const OptionSet& set, std::string_view name) {
  // An unknown option gives false, so it is taken to have a value and firstWord skips the word
  // after it.
  Option* o = set.lookup(name);
  return o && !o->noOptDefVal.empty();
}

bool shortTakesNoValue(const OptionSet& set, char c) {
  Option* o = set.lookupShorthand(c);
  return o && !o->noOptDefVal.empty();
}

// The index of the first word that is not an option or an option's value, or -1. Words after "--"
// never name a command.
int firstWord(const Args& args, const OptionSet& set) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return -1;
    bool hasEq = s.find('=') != std::string::npos;
    // If --timeout takes a value, "--timeout 5s send" gives 2: the option and its value are
    // stepped over together. With "--timeout=5s send" the "=" keeps the value in the same word,
    // and the result is 1.
    if (startsWith(s, "--") && !hasEq && !longTakesNoValue(set, std::string_view(s).substr(2))) {
      ++i;  // its value
      continue;
    }
    // A two-character word such as "-n" may have its value in the next word; "-n5" carries its own
    // and is stepped over alone.
    if (s.size() == 2 && s[0] == '-' && s[1] != '-' && !hasEq && !shortTakesNoValue(set, s[1])) {
      ++i;
      continue;
    }
    // Empty words and a lone "-" are passed over too.
    if (!s.empty() && s[0] != '-') return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::pair<Command*, Args> Command::find(const Args& args) {
  // Goes down one level per round and removes only the command word, so earlier options stay for
  // the final command to parse. If --verbose takes no value, "--verbose auth login x" selects
  // login and leaves "--verbose x".
  Command* c = this;
  Args rest = args;
  for (;;) {
    if (c->disableFlagParsing) break;
    // Only options visible to the command reached so far are known. One that belongs to a deeper
    // command counts as value-taking when it stands before that command's name.
    int i = firstWord(rest, c->allOptions());
    if (i < 0) break;
    Command* next = c->findChild(rest[static_cast<size_t>(i)]);
    // Only the first word is tried. If it names no child, it stays in rest as an argument of this
    // command.
    if (!next) break;
    rest.erase(rest.begin() + i);
    c = next;
  }
  return {c, rest};
}

// Reads options from the arguments of the selected command, in the manner of the common GNU-style
// parsers: "--name=value", "--name value", "-n value", "-nvalue", "-n=value", grouped booleans
// ("-vh"), options and arguments in any order, and "--" ending the options.
class Parser {
 public:
  // The parser keeps references and writes results straight into them, so the set and both outputs
  // must outlive it.
  Parser(OptionSet& set, Args& positional, int& lenAtDash, bool ignoreUnknown = false)
      : set_(set), pos_(positional), dash_(lenAtDash), ignoreUnknown_(ignoreUnknown) {}

  Error parse(const Args& in) {
    pos_.clear();
    // -1 means that no "--" was seen, which differs from 0, a "--" before the first argument.
    dash_ = -1;
    size_t i = 0;
    while (i < in.size()) {
      const std::string& s = in[i++];
      // An empty word and a lone "-" are arguments, not options.
      if (s.size() < 2 || s[0] != '-') {
        pos_.push_back(s);
        continue;
      }
      if (s == "--") {
        // Counts the arguments before the dashes: "a -- b c" gives 1, with a, b and c all
        // collected.
        dash_ = static_cast<int>(pos_.size());
        pos_.insert(pos_.end(), in.begin() + static_cast<long>(i), in.end());
        return {};
      }
      // i already points past this word and is passed by reference, so the helpers can also
      // consume the word after it as a value.
      Error err = s[1] == '-' ? parseLong(s, in, i) : parseShorts(s, in, i);
      if (err) return err;
    }
    return {};
  }

 private:
  Error parseLong(const std::string& s, const Args& in, size_t& i) {
    std::string_view name = std::string_view(s).substr(2);
    // Rejects forms such as "---x" and "--=x", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error::msg("bad flag syntax: " + s);
    }
    auto c = cut(name, "=");
    Option* o = set_.lookup(c.before);
    if (!o) {
      // Tested ahead of ignoreUnknown_, so a help request is not dropped as an unknown option.
      if (c.before == "help") return errHelp();
      // Drops only this word; a value given as a separate word is then read as an argument.
      if (ignoreUnknown_) return {};
      return Error::msg(fmt::format("unknown flag: --{}", c.before));
    }
    std::string value;
    if (c.found) {
      value = std::string(c.after);
    } else if (!o->noOptDefVal.empty()) {
      // The next word is not consumed: "--verbose false" sets true and leaves "false" as an
      // argument, so switching off needs "--verbose=false".
      value = o->noOptDefVal;
    } else if (i < in.size()) {
      // Taken even when it starts with a dash, so "--count -5" passes "-5" as the value.
      value = in[i++];
    } else {
      return Error::msg("flag needs an argument: " + s);
    }
    return o->set(value);
  }

  Error parseShorts(const std::string& s, const Args& in, size_t& i) {
    std::string_view shorts = std::string_view(s).substr(1);
    // Each round handles one letter. In "-vn5", with v a boolean, v is set and "n5" remains; n
    // then takes "5" and the loop ends.
    while (!shorts.empty()) {
      char ch = shorts[0];
      Option* o = set_.lookupShorthand(ch);
      if (!o) {
        if (ch == 'h') return errHelp();
        // Ends the whole group, so the letters after an unknown one are not read.
        if (ignoreUnknown_) return {};
        return Error::msg(fmt::format("unknown shorthand flag: '{}' in -{}", ch, shorts));
      }
      std::string value;
      std::string_view rest = shorts.substr(1);
      if (shorts.size() > 2 && shorts[1] == '=') {
        // In "-n=5" the value is "5"; clearing rest keeps its characters from being read as
        // further shorthands.
        value = std::string(shorts.substr(2));
        rest = {};
      } else if (!o->noOptDefVal.empty()) {
        value = o->noOptDefVal;
      } else if (shorts.size() > 1) {
        value = std::string(shorts.substr(1));
        rest = {};
      } else if (i < in.size()) {
        value = in[i++];
      } else {
        return Error::msg(fmt::format("flag needs an argument: '{}' in -{}", ch, shorts));
      }
      if (Error err = o->set(value)) return err;
      shorts = rest;
    }
    return {};
  }

  OptionSet& set_;
  Args& pos_;
  int& dash_;
  bool ignoreUnknown_;
};

Error Command::parseOptions(const Args& args) {
  bool ignoreUnknown = false;
  // The setting is inherited: one ancestor that ignores unknown options is enough.
  for (const Command* c = this; c && !ignoreUnknown; c = c->parent_) ignoreUnknown = c->ignoreUnknownOptions;
  Parser p(allOptions(), parsedArgs_, argsLenAtDash_, ignoreUnknown);
  return p.parse(args);
}

// ---- Command: running ------------------------------------------------------------------------------

Error Command::executeSelf(const Args& in) {
  if (disableFlagParsing) {
    // The words go to the command untouched, so even --help and "--" arrive as plain arguments.
    parsedArgs_ = in;
  } else {
    if (Error err = parseOptions(in)) {
      // Help is not a mistake of the user, so it skips flagErrorFunc and goes up for execute to
      // handle.
      if (isHelpRequest(err)) return err;
      for (Command* c = this; c; c = c->parent_) {
        // The nearest handler wins, and it receives the command that failed, not the one that
        // defined the handler.
        if (c->flagErrorFunc) return c->flagErrorFunc(*this, err);
      }
      return err;
    }
    // Looked at only after the whole line was parsed, so an option error on the same line is
    // reported instead of the help.
    if (helpValue_) return errHelp();
  }
  // Comes before the runnable and argument checks, so --version also works on a root that only
  // groups commands.
  if (!parent_ && !version.empty() && versionValue_) {
    out() << name() << " version " << version << "\n";
    out().flush();
    return {};
  }
  // A command that only groups others answers with its help instead of an error.
  if (!runnable()) return errHelp();
  if (args) {
    // Arguments are checked before the hook below, so a wrong count causes none of its side
    // effects.
    if (Error err = args(*this, parsedArgs_)) return err;
  }
  for (Command* c = this; c; c = c->parent_) {
    if (c->persistentPreRun) {
      // Only the nearest hook runs. A command that defines its own therefore replaces those of its
      // ancestors.
      if (Error err = c->persistentPreRun(*this, parsedArgs_)) return err;
      break;
    }
  }
  return run(*this, parsedArgs_);
}

std::pair<Command*, Error> Command::execute(const Args& args) {
  // Has to precede find, which can select only children that exist by then.
  initDefaultCommands();
  auto [cmd, rest] = find(args);
  // The selected command was constructed with a background context, so it must receive the
  // caller's before it runs.
  if (cmd != this) cmd->ctx_ = ctx_;
  Error err = cmd->executeSelf(rest);
  // A request for help becomes the outcome of printing it, which is success unless the output
  // fails. The command is returned too, so the caller knows which one ran.
  if (isHelpRequest(err)) return {cmd, cmd->printHelp()};
  return {cmd, err};
}

Error Command::printHelp() {
  // Runs before helpText is built, so changes it makes to the command can still appear in the
  // text.
  if (beforeHelp) beforeHelp(*this);
  std::ostream& o = out();
  o << helpText();
  o.flush();
  // Checked after the flush, because a failure to write buffered text may show only then.
  if (!o) return Error::msg("writing help: output stream failed");
  return {};
}

}  // namespace kivo::command
