// Command plugins: executables named "kivo-<name>" on the PATH that kivo offers as the command
// `kivo <name>`. discover() finds them, queryInfo() asks one for its name, version and description
// (the JSON it prints when run with the single argument "info"), and exec() runs one with the
// terminal's standard streams and gives back the status to exit with.
//
// A plugin is a program kivo does not know: its info answer is read within a fixed size and time, and
// parsed with a depth limit; what it prints there reaches the terminal only through the caller's
// escaping. Names that begin with "kivo-transport-" belong to transport plugins and are never command
// plugins.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"

namespace kivo::commandplugin {

inline constexpr std::string_view kPrefix = "kivo-";
inline constexpr std::string_view kTransportPrefix = "kivo-transport-";
// How long one info query may take.
inline constexpr std::chrono::seconds kInfoTimeout{3};
// The largest info answer read; a plugin printing more fails its query.
inline constexpr size_t kMaxInfoBytes = 64 * 1024;

// The JSON a plugin prints for "info": {"name", "version", "description"}, the last two optional.
struct Info {
  std::string name;
  std::string version;
  std::string description;
};

struct Discovered {
  std::string name;  // the part after "kivo-"
  std::string path;
  std::optional<Info> info;
  Error infoErr;  // why the info query failed, when it did
};

// The command plugins on the PATH, sorted by name. Directories are searched in PATH order and the
// first one that provides a name wins. Only absolute PATH entries are searched, as for every program
// kivo starts by name, so that a file in the working directory never becomes a command. A candidate
// must not be a directory and must have an execute bit; its name must be a plain command word
// (letters, digits, ".", "_" and "-", not beginning with "-"). Unreadable directories are skipped.
std::vector<Discovered> discover();

// discover(), then queryInfo() for each plugin in turn.
std::vector<Discovered> list(const Context& ctx);

// Runs `path info` with standard input and error on /dev/null, for at most kInfoTimeout (and never
// past ctx), and decodes its standard output. Errors: "running \"<path>\" info: <cause>" (cause such as
// "exit status 1" or "context deadline exceeded"), "parsing info from \"<path>\": <cause>".
Result<Info> queryInfo(const Context& ctx, const std::string& path);

// Runs the plugin with the arguments, the program's standard streams and environment, and waits for
// it. While it runs, kivo ignores interrupt and quit so that Ctrl-C is the plugin's to handle. Gives the
// status to exit with: the plugin's exit code, or -1 when it ended without one (by a signal). An error
// only when it could not be started.
Result<int> exec(const std::string& path, const std::vector<std::string>& args);

}  // namespace kivo::commandplugin
