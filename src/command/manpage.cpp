// The manual page: one roff document with the program's description, its options and every command
// help lists, written from the same command records and option texts as help.
//
// Texts are help texts, written for a terminal: a paragraph is separated by an empty line; lines that
// start with blanks (examples, commands to type) are kept as written; other lines are filled by the
// formatter. Everything is escaped, so no help text can be read as a roff request, and non-ASCII
// characters are written as \[uXXXX] so the page does not depend on the formatter's input encoding.
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.hpp"
#include "command/command.hpp"

namespace kivo::command {

namespace {

// The code point of the UTF-8 sequence at s[i], and its length; a stray byte is taken as itself.
std::pair<uint32_t, size_t> decodeUtf8(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {b, 1};
  uint32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// One line of text, escaped for roff: backslashes; hyphens and quotes, so that options and commands
// copied from the page stay ASCII; non-ASCII and control characters; and a leading "." or "'" that
// would start a request.
std::string roffEscape(std::string_view line) {
  std::string out;
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out += "\\&";
  for (size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\'') {
      out += "\\(aq";
    } else if (c == '`') {
      out += "\\(ga";
    } else if (c == '\t') {
      out += "    ";
    } else if (c < 0x20 || c == 0x7F) {
      // Control characters have no place on a page.
    } else if (c >= 0x80) {
      auto [cp, len] = decodeUtf8(line, i);
      out += fmt::format("\\[u{:04X}]", cp);
      i += len;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

bool startsWithBlank(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// Lines kept as written, indented as a block, their common indent removed.
std::string roffVerbatim(const std::vector<std::string>& lines) {
  size_t indent = std::string::npos;
  std::vector<std::string> expanded;
  for (const auto& l : lines) {
    std::string e = replaceAll(l, "\t", "    ");
    if (!trim(e).empty()) indent = std::min(indent, e.find_first_not_of(' '));
    expanded.push_back(std::move(e));
  }
  if (indent == std::string::npos) indent = 0;
  std::string out = ".RS 4\n.nf\n";
  for (const auto& e : expanded) {
    std::string line = e.size() > indent ? e.substr(indent) : "";
    // An empty line inside a block would be read as a blank-line request; \& keeps it a text line.
    out += line.empty() ? "\\&\n" : roffEscape(line) + "\n";
  }
  return out + ".fi\n.RE\n";
}

// A help text: paragraphs, each made of filled runs and verbatim runs of lines.
std::string roffText(std::string_view text) {
  std::string out;
  std::string t = replaceAll(text, "\r", "");
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  bool firstParagraph = true;
  for (const auto& para : split(t, "\n\n")) {
    if (trim(para).empty()) continue;
    if (!firstParagraph) out += ".PP\n";
    firstParagraph = false;
    std::vector<std::string> verbatim;
    for (const auto& line : split(para, "\n")) {
      if (startsWithBlank(line)) {
        verbatim.push_back(line);
        continue;
      }
      if (!verbatim.empty()) out += roffVerbatim(verbatim);
      verbatim.clear();
      if (!trim(line).empty()) out += roffEscape(trim(line)) + "\n";
    }
    if (!verbatim.empty()) out += roffVerbatim(verbatim);
  }
  return out;
}

// ".TP" entry of one option: "-o, --output string" in bold and italics, then its help text and default.
std::string roffOption(const Option& o) {
  OptionHelp h = optionHelp(o);
  std::string head;
  if (!o.shorthand.empty()) head += "\\fB" + roffEscape("-" + o.shorthand) + "\\fR, ";
  head += "\\fB" + roffEscape("--" + o.name) + "\\fR";
  if (!h.placeholder.empty()) head += " \\fI" + roffEscape(h.placeholder) + "\\fR";
  head += roffEscape(h.optionalValue);
  std::string text = h.text;
  if (!h.defaultNote.empty()) text += " " + h.defaultNote;
  return ".TP\n" + head + "\n" + roffText(text);
}

// The visible options of a set, except those named in `skip`.
std::string roffOptions(const OptionSet& set, const std::vector<std::string>& skip = {}) {
  std::string out;
  for (Option* o : set.all()) {
    if (o->hidden || std::find(skip.begin(), skip.end(), o->name) != skip.end()) continue;
    out += roffOption(*o);
  }
  return out;
}

// "kivo task get <task-id> [flags]" with the command path in bold.
std::string roffUseLine(const Command& c) {
  std::string path = c.commandPath();
  std::string line = c.useLine();
  std::string rest = startsWith(line, path) ? line.substr(path.size()) : line;
  return "\\fB" + roffEscape(path) + "\\fR" + roffEscape(rest);
}

bool listedInManual(const Command& c) {
  if (c.hidden) return false;
  return c.isAvailableCommand() || c.isAdditionalHelpTopicCommand() || c.name() == "help";
}

// The ancestors below the root whose persistent options reach this command.
std::vector<Command*> ancestorsWithOptions(const Command& c) {
  std::vector<Command*> out;
  for (Command* p = c.parent(); p && p->hasParent(); p = p->parent()) {
    if (p->persistentOptions().hasVisible()) out.push_back(p);
  }
  return out;
}

std::string roffCommand(Command& c) {
  std::string out = ".SS \"" + roffEscape(c.commandPath()) + "\"\n";
  std::vector<std::string> uses;
  if (c.runnable()) uses.push_back(roffUseLine(c));
  if (c.hasAvailableSubCommands()) uses.push_back("\\fB" + roffEscape(c.commandPath()) + "\\fR [command]");
  if (!uses.empty()) out += ".nf\n" + joinStrings(uses, "\n") + "\n.fi\n.PP\n";
  out += roffText(c.longHelp.empty() ? c.shortHelp : c.longHelp);
  if (!c.aliases.empty()) {
    std::vector<std::string> names;
    for (const auto& a : c.aliases) names.push_back("\\fB" + roffEscape(a) + "\\fR");
    out += ".PP\nAliases: " + joinStrings(names, ", ") + ".\n";
  }
  OptionSet own = c.localOptions();
  std::string options = roffOptions(own, {"help"});
  if (!options.empty()) out += ".PP\nOptions:\n.RS 4\n" + options + ".RE\n";
  for (Command* p : ancestorsWithOptions(c)) {
    out += ".PP\nAlso the options of \\fB" + roffEscape(p->commandPath()) + "\\fR.\n";
  }
  if (!trim(c.example).empty()) {
    std::vector<std::string> lines = split(c.example, "\n");
    out += ".PP\nExamples:\n" + roffVerbatim(lines);
  }
  return out;
}

// Every command listed in help, parents first, siblings sorted by name.
void collectCommands(Command& c, std::vector<Command*>& out) {
  for (Command* sub : c.sortedCommands()) {
    if (!listedInManual(*sub)) continue;
    out.push_back(sub);
    collectCommands(*sub, out);
  }
}

}  // namespace

std::string manPage(Command& root, const ManPageInfo& info) {
  root.initDefaultCommands();
  const std::string name = root.name();
  std::string out = fmt::format(".TH \"{}\" \"1\" \"{}\" \"{}\" \"User Commands\"\n",
                                roffEscape(toUpper(name)), roffEscape(info.date), roffEscape(info.source));
  // No hyphenation and a ragged right margin: option names and commands are never split or stretched.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + roffEscape(name) + " \\- " + roffEscape(root.shortHelp) + "\n";

  out += ".SH SYNOPSIS\n.nf\n";
  if (root.runnable()) out += roffUseLine(root) + "\n";
  if (root.hasAvailableSubCommands()) out += "\\fB" + roffEscape(name) + "\\fR [command] [flags]\n";
  out += ".fi\n";

  out += ".SH DESCRIPTION\n" + roffText(root.longHelp.empty() ? root.shortHelp : root.longHelp);

  // Options: the global ones (persistent on the root, and --help, which every command has), then
  // those of the program alone (--version).
  OptionSet own = root.localOptions();
  std::vector<std::string> rootOnly;
  for (Option* o : own.all()) {
    if (!root.persistentOptions().lookup(o->name) && o->name != "help") rootOnly.push_back(o->name);
  }
  std::string global;
  for (Option* o : own.all()) {
    if (!o->hidden && std::find(rootOnly.begin(), rootOnly.end(), o->name) == rootOnly.end())
      global += roffOption(*o);
  }
  std::string programOnly;
  for (Option* o : own.all()) {
    if (!o->hidden && std::find(rootOnly.begin(), rootOnly.end(), o->name) != rootOnly.end())
      programOnly += roffOption(*o);
  }
  if (!global.empty() || !programOnly.empty()) {
    out += ".SH OPTIONS\n";
    if (!global.empty()) out += "Every command accepts these options:\n" + global;
    if (!programOnly.empty())
      out += ".PP\n\\fB" + roffEscape(name) + "\\fR alone also accepts:\n" + programOnly;
  }

  std::vector<Command*> commands;
  collectCommands(root, commands);
  if (!commands.empty()) {
    out += ".SH COMMANDS\n";
    for (Command* c : commands) out += roffCommand(*c);
  }

  for (const auto& [title, text] : info.sections) {
    out += ".SH \"" + roffEscape(toUpper(title)) + "\"\n" + roffText(text);
  }
  return out;
}

}  // namespace kivo::command
