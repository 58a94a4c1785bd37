// Completion in the real shells, the way a user pressing Tab meets it. Each function starts the shell
// once for all its lines, with the test environment (a fresh HOME) and `binDir` first on PATH, so the
// completion scripts find the program by name; `cwd` is the working directory (file-name candidates).
// A shell that cannot run fails the current test.
#pragma once

#include <string>
#include <vector>

namespace kivo::testing {

// bash with bash-completion's own loader, which looks for the program's script under each directory of
// `dataDirs` (XDG_DATA_DIRS) + "/bash-completion/completions": COMPREPLY for each line, joined by blanks.
std::vector<std::string> bashComplete(const std::string& dataDirs, const std::string& binDir,
                                      const std::vector<std::string>& lines, const std::string& cwd = "");

// An interactive zsh with compinit, whose completion functions are autoloaded from `fpathDir` first:
// each line as it reads after one Tab (a single candidate is inserted with a blank after it; several
// leave their common prefix).
std::vector<std::string> zshComplete(const std::string& fpathDir, const std::string& binDir,
                                     const std::vector<std::string>& lines, const std::string& cwd = "");

// fish, which loads the program's script from each directory of `dataDirs` (XDG_DATA_DIRS) +
// "/fish/vendor_completions.d": the candidates of `complete -C` for each line, without their
// descriptions, joined by blanks.
std::vector<std::string> fishComplete(const std::string& dataDirs, const std::string& binDir,
                                      const std::vector<std::string>& lines, const std::string& cwd = "");

}  // namespace kivo::testing
