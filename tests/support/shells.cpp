// Drives bash, zsh and fish to complete command lines (see shells.hpp).
#include "support/shells.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/support.hpp"

namespace kivo::testing {
namespace {

// Runs bash's completion as a Tab does: the function registered for the command, which
// bash-completion loads on first use; then prints COMPREPLY.
constexpr const char* kBashDriver = R"BASH(
source /usr/share/bash-completion/bash_completion
for line in "$@"; do
  COMP_LINE=$line; COMP_POINT=${#COMP_LINE}
  read -r -a COMP_WORDS <<< "$COMP_LINE"
  [[ $COMP_LINE == *[[:space:]] ]] && COMP_WORDS+=("")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  if ! complete -p "${COMP_WORDS[0]}" &>/dev/null && ! __load_completion "${COMP_WORDS[0]}"; then
    echo "bash-completion found no script for ${COMP_WORDS[0]}" >&2
    exit 3
  fi
  registered=$(complete -p "${COMP_WORDS[0]}")
  fn=${registered#*-F }; fn=${fn%% *}
  COMPREPLY=()
  "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  echo "${COMPREPLY[*]}"
done
)BASH";

// Starts an interactive zsh on a pseudo-terminal, types each line and a Tab, then a key bound to a
// widget that appends the edited line to the output file and clears it. Each line waits (bounded) for
// the one before, since zsh may drop typed-ahead keys while it completes.
constexpr const char* kZshDriver = R"ZSH(
zmodload zsh/zpty || exit 3
fpathdir=$1 out=$2
shift 2
: > $out
zpty shell env TERM=xterm zsh -f -i
zpty -w shell "fpath=(${(q)fpathdir} \$fpath); autoload -Uz compinit; compinit -u -D; PS1='> '"
zpty -w shell "dump() { print -r -- \"\$BUFFER\" >> ${(q)out}; BUFFER=; }; zle -N dump; bindkey '^X' dump"
n=0
for line in "$@"; do
  zpty -w -n shell "$line"$'\t\x18'
  (( n++ ))
  for i in {1..300}; do
    (( $(wc -l < $out) >= n )) && break
    sleep 0.05
  done
done
zpty -d shell
cat $out
)ZSH";

// Asks fish for the candidates of each line, keeping the value before each tab.
constexpr const char* kFishDriver = R"FISH(
for line in $argv
    set -l values
    for candidate in (complete -C"$line")
        set -a values (string split -m1 \t -- $candidate)[1]
    end
    echo (string join ' ' -- $values)
end
)FISH";

std::vector<std::string> outputLines(const RunResult& r, const std::string& shell, size_t want) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    if (nl == std::string::npos) nl = r.out.size();
    out.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  if (r.exitCode != 0 || out.size() != want) {
    ADD_FAILURE() << shell << " exited " << r.exitCode << " with " << out.size() << " of " << want
                  << " lines\nstdout:\n"
                  << r.out << "\nstderr:\n"
                  << r.err;
  }
  out.resize(want);
  return out;
}

RunOptions shellOptions(const std::string& binDir, const std::string& cwd) {
  RunOptions opts;
  const char* path = std::getenv("PATH");
  opts.env["PATH"] = binDir + ":" + (path ? path : "/usr/bin:/bin");
  opts.cwd = cwd;
  opts.timeoutSeconds = 120;
  return opts;
}

}  // namespace

std::vector<std::string> bashComplete(const std::string& dataDirs, const std::string& binDir,
                                      const std::vector<std::string>& lines, const std::string& cwd) {
  RunOptions opts = shellOptions(binDir, cwd);
  opts.env["XDG_DATA_DIRS"] = dataDirs;
  std::vector<std::string> args{"--norc", "--noprofile", "-c", kBashDriver, "bash"};
  args.insert(args.end(), lines.begin(), lines.end());
  return outputLines(run("bash", args, opts), "bash", lines.size());
}

std::vector<std::string> zshComplete(const std::string& fpathDir, const std::string& binDir,
                                     const std::vector<std::string>& lines, const std::string& cwd) {
  TempDir dir;
  dir.write("drive.zsh", kZshDriver);
  std::vector<std::string> args{"-f", dir.file("drive.zsh"), fpathDir, dir.file("lines")};
  args.insert(args.end(), lines.begin(), lines.end());
  return outputLines(run("zsh", args, shellOptions(binDir, cwd)), "zsh", lines.size());
}

std::vector<std::string> fishComplete(const std::string& dataDirs, const std::string& binDir,
                                      const std::vector<std::string>& lines, const std::string& cwd) {
  RunOptions opts = shellOptions(binDir, cwd);
  opts.env["XDG_DATA_DIRS"] = dataDirs;
  std::vector<std::string> args{"-c", kFishDriver};
  args.insert(args.end(), lines.begin(), lines.end());
  return outputLines(run("fish", args, opts), "fish", lines.size());
}

}  // namespace kivo::testing
