// Shell completion: the scripts printed by `completion bash|zsh|fish`, and the candidates they ask the
// program for through the hidden "__complete" command. The scripts stay small; the program decides
// the candidates, so completion always matches the command tree of the binary that is installed.
#include <fmt/format.h>

#include "base/strings.hpp"
#include "command/command.hpp"

namespace kivo::command {

namespace {

// Directives, the last line of a "__complete" answer.
constexpr int kDefault = 0;     // nothing matched: the shell may offer file names
// The scripts test this value as a bit (directive & 4), so a further directive needs a bit of its
// own and must leave this one clear unless it also rules out file names.
constexpr int kNoFileComp = 4;  // do not offer file names

// An answer holds one candidate per line, so a newline inside a description would turn its
// remainder into a bogus candidate. Without a newline, find() gives npos and substr() returns the
// whole text.
std::string firstLine(const std::string& s) {
  return s.substr(0, s.find('\n'));
}

void addCandidate(std::string& out, const std::string& value, const std::string& description) {
  out += value;
  if (!description.empty()) out += "\t" + firstLine(description);
  out += "\n";
}

// Candidates for an option's value, each prefixed with `prefix` ("--output=" when completing inside the
// word). Returns the directive.
int completeValue(std::string& out, const Option& o, std::string_view partial, const std::string& prefix) {
  // With no fixed candidates, as for an option taking a path, the shell is left free to offer file
  // names.
  if (o.completions.empty()) return kDefault;
  for (const auto& c : o.completions) {
    if (startsWith(c, partial)) addCandidate(out, prefix + c, "");
  }
  // Returned even when no candidate matched: the list is closed, so a file name could not be a
  // better answer.
  return kNoFileComp;
}

}  // namespace

// Works out what the last word can become from the command and option chosen by the words before
// it. The cases are tried from the most specific to the least, and the first that applies answers.
// `words` must hold at least one element, because back() is called on it unchecked.
std::string completeWords(Command& root, const Args& words) {
  root.initDefaultCommands();
  const std::string& partial = words.back();
  Args prior(words.begin(), words.end() - 1);
  // Only the finished words select the command; the partial one is kept out so that a half-typed
  // name is not taken for a command or an argument.
  auto [cmd, rest] = root.find(prior);
  std::string out;
  int directive = kDefault;
  // A pass-through command interprets its own arguments, so no options are suggested for it and
  // file names stay allowed.
  if (cmd->disableFlagParsing) return ":0\n";
  OptionSet& opts = cmd->allOptions();

  // The word before is an option that takes a value: complete that value.
  if (!prior.empty()) {
    const std::string& prev = prior.back();
    Option* o = nullptr;
    // "--output=json" already carries its value, so the next word is not one. In the short form
    // only a two-character word such as "-o" counts.
    if (startsWith(prev, "--") && prev.find('=') == std::string::npos)
      o = opts.lookup(prev.substr(2));
    else if (prev.size() == 2 && prev[0] == '-' && prev[1] != '-')
      o = opts.lookupShorthand(prev[1]);
    bool afterDash = std::find(prior.begin(), prior.end(), "--") != prior.end();
    // An option with a noOptDefVal, such as a boolean, does not consume the next word. After "--"
    // a word that looks like an option is a plain argument.
    if (o && o->noOptDefVal.empty() && !afterDash) {
      directive = completeValue(out, *o, partial, "");
      return out + fmt::format(":{}\n", directive);
    }
  }

  if (startsWith(partial, "--") && partial.find('=') != std::string::npos) {
    auto c = cut(std::string_view(partial).substr(2), "=");
    if (Option* o = opts.lookup(c.before)) {
      // For "--output=js" the lookup uses "output" and the filter uses "js". The prefix is put
      // back so that the candidate "--output=json" replaces the whole word.
      directive = completeValue(out, *o, c.after, "--" + std::string(c.before) + "=");
    }
    return out + fmt::format(":{}\n", directive);
  }

  if (startsWith(partial, "-")) {
    for (Option* o : opts.sorted()) {
      if (o->hidden) continue;
      std::string longForm = "--" + o->name;
      if (startsWith(longForm, partial)) addCandidate(out, longForm, o->usage);
      // Short forms are offered only for a bare "-", since a word like "-o" is already complete.
      if (partial.size() == 1 && !o->shorthand.empty()) addCandidate(out, "-" + o->shorthand, o->usage);
    }
    return out + fmt::format(":{}\n", kNoFileComp);
  }

  // `help <command path>` completes the path like the commands themselves.
  Command* listed = cmd;
  // For `kivo help task g`, the selected command is help and rest is {"task"}, so the second
  // find() leads to task and its subcommands starting with "g" are listed.
  if (cmd->name() == "help" && cmd->parent() == &root) listed = root.find(rest).first;
  // A command without subcommands keeps kDefault, so its arguments complete as file names. A group
  // refuses them even when no name matches.
  if (listed->hasSubCommands()) {
    for (Command* sub : listed->sortedCommands()) {
      if (!sub->isAvailableCommand() && sub->name() != "help") continue;
      if (startsWith(sub->name(), partial)) addCandidate(out, sub->name(), sub->shortHelp);
    }
    directive = kNoFileComp;
  }
  return out + fmt::format(":{}\n", directive);
}

// In the templates {0} is the program name and {1} the same name with "-" turned into "_" for use
// in function names: "my-tool" gives __my_tool_complete in bash. The templates go through fmt, so
// each literal shell brace must be doubled.
std::string completionScript(const Command& rootCmd, std::string_view shell) {
  const std::string name = rootCmd.name();
  std::string fn = replaceAll(name, "-", "_");
  if (shell == "bash") {
    // A line ending in a blank gets an extra empty word, which asks for everything that may
    // follow. For "--output=js" the program answers "--output=json" and the script strips
    // "--output=", because bash replaces only the part after "=". File names come from `complete
    // -o default`, which compopt switches off when nothing matched and bit 4 is set.
    return fmt::format(R"BASH(# bash completion for {0}
# Load with: source <({0} completion bash)

__{1}_complete() {{
    local line="${{COMP_LINE:0:COMP_POINT}}"
    local -a words
    read -r -a words <<< "$line"
    [[ $line == *[[:space:]] ]] && words+=("")
    local last="${{words[${{#words[@]}}-1]}}"
    # Bash splits "--name=value" at "="; answer with the part after it.
    local prefix=""
    if [[ $last == --*=* && $COMP_WORDBREAKS == *=* ]]; then
        prefix="${{last%%=*}}="
    fi
    local out
    out=$("${{COMP_WORDS[0]}}" __complete "${{words[@]:1}}" 2>/dev/null) || return 0
    local directive=0 entry
    COMPREPLY=()
    while IFS= read -r entry; do
        [[ -z $entry ]] && continue
        if [[ $entry == :* ]]; then
            directive=${{entry#:}}
            continue
        fi
        entry=${{entry%%$'\t'*}}
        COMPREPLY+=("${{entry#"$prefix"}}")
    done <<< "$out"
    if (( ${{#COMPREPLY[@]}} == 0 && (directive & 4) != 0 )); then
        compopt +o default 2>/dev/null
    fi
    return 0
}}

complete -o default -F __{1}_complete {0}
)BASH",
                       name, fn);
  }
  if (shell == "zsh") {
    // _describe splits a value from its description at ":", so colons inside the value are
    // escaped. The closing test runs the function directly when zsh has loaded the script as the
    // completion function, and registers it with compdef when the script is sourced.
    return fmt::format(R"ZSH(#compdef {0}
# zsh completion for {0}
# Load with: source <({0} completion zsh)

_{1}() {{
    local -a lines candidates
    local entry value desc directive=0
    lines=("${{(@f)$("${{words[1]}}" __complete "${{(@)words[2,CURRENT]}}" 2>/dev/null)}}")
    for entry in "${{lines[@]}}"; do
        [[ -z $entry ]] && continue
        if [[ $entry == :* ]]; then
            directive=${{entry#:}}
            continue
        fi
        value=${{entry%%$'\t'*}}
        desc=""
        [[ $entry == *$'\t'* ]] && desc=${{entry#*$'\t'}}
        candidates+=("${{value//:/\\:}}${{desc:+:$desc}}")
    done
    if (( ${{#candidates}} )); then
        _describe -t values '{0}' candidates
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}}

if [[ "${{funcstack[1]}}" == "_{1}" ]]; then
    _{1} "$@"
else
    compdef _{1} {0}
fi
)ZSH",
                       name, fn);
  }
  if (shell == "fish") {
    // Fish itself splits a candidate from its description at the tab, so entries pass through
    // unchanged. The -f at the end turns off fish's own file completion, which is why the function
    // has to offer paths itself.
    return fmt::format(R"FISH(# fish completion for {0}
# Load with: {0} completion fish | source

function __{1}_complete
    set -l words (commandline -opc)
    set -l prog $words[1]
    set -e words[1]
    set -l current (commandline -ct)
    set -l directive 0
    set -l candidates
    for entry in ($prog __complete $words $current 2>/dev/null)
        if string match -q -- ':*' $entry
            set directive (string sub -s 2 -- $entry)
        else if test -n "$entry"
            set -a candidates $entry
        end
    end
    # Nothing matched and file names are allowed (an option taking a path, an argument): offer them.
    if test (count $candidates) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $current
        return
    end
    string join \n -- $candidates
end

complete -c {0} -e
complete -c {0} -f -a '(__{1}_complete)'
)FISH",
                       name, fn);
  }
  // An unknown shell name yields an empty script and no error, so callers must pass one of the
  // three names above.
  return {};
}

}  // namespace kivo::command
