// Child processes over posix_spawn: start a program with arguments, environment, working directory and
// pipes; wait with a time limit; kill it (or its process group); run it to completion bound to a
// Context; start it detached. Errors name what failed in a fixed form: "exit status 1",
// "signal: killed", `exec: "x": executable file not found in $PATH`, "fork/exec /x: permission denied".
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"

namespace kivo::process {

enum class Stdio { Inherit, Pipe, Null };

struct Options {
  // argv[0] is the program: a path when it holds a "/", else a name looked up on PATH.
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value" entries; unset inherits this process's.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty inherits
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Puts the child in a process group of its own, so that kill() also reaches what it started.
  bool newProcessGroup = false;
  // run(): the most bytes kept of each captured stream; a child that writes more is killed and the
  // run reports Output::overflowed. Zero keeps everything.
  size_t captureLimit = 0;
};

struct ExitStatus {
  int code = -1;    // the exit code, or -1 when a signal ended the process
  int signal = 0;   // the signal that ended it, or 0
  bool coreDumped = false;
  bool success() const { return code == 0; }
  // "exit status 2", "signal: killed", "signal: terminated (core dumped)".
  std::string toString() const;
};

// A process that ended unsuccessfully; its text is the status.
class ExitError : public ErrorNode {
 public:
  explicit ExitError(ExitStatus s) : status(s) {}
  std::string message() const override { return status.toString(); }
  ExitStatus status;
};
// An ExitError for an unsuccessful status, empty for success.
Error checkExit(const ExitStatus& status);

// `exec: "name": executable file not found in $PATH` matches this sentinel.
const Error& errExecutableNotFound();

// Finds an executable like a shell does: a name with "/" is checked as given; a bare name is looked up
// in the directories of PATH (an empty entry meaning "."). An executable found only through a relative
// PATH entry is refused, so that a file planted in the working directory is never run by accident.
Result<std::string> lookPath(std::string_view name);
// The executables named `prefix` + a non-empty name in the directories of `pathList` (a PATH value),
// as name -> path; a name found in several directories maps to the first. Directories and files without
// an execute bit are left out, and so are relative and empty entries: they name the working directory,
// where anyone may have left a file.
std::map<std::string, std::string> findPrefixedExecutables(std::string_view pathList, std::string_view prefix);
// The path of the running program (/proc/self/exe).
Result<std::string> executablePath();
// Where the private shared library `file` of a program at `executable` is looked for, in order: beside
// the program (a build tree), then in <bin>/../<libdir>/kivo (an installed kivo). kivo opens its gRPC
// transports and its own libcurl from there.
std::vector<std::string> privateLibraryPaths(std::string_view executable, std::string_view file);
// This process's environment as "NAME=value" entries.
std::vector<std::string> currentEnviron();

class Child {
 public:
  static Result<Child> start(const Options& opts);

  Child() = default;
  Child(Child&& o) noexcept = default;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the pipes; a child still running is killed (with its group) and reaped.
  ~Child();

  pid_t pid() const;
  bool running() const;
  // Our ends of the pipes (invalid unless that stream was Stdio::Pipe).
  FileHandle& stdinPipe() { return in_; }
  FileHandle& stdoutPipe() { return out_; }
  FileHandle& stderrPipe() { return err_; }
  // Writes all of data to the child's standard input; a child that closed it gives "broken pipe"
  // (never a SIGPIPE).
  Error writeStdin(std::string_view data);
  void closeStdin() { in_.reset(); }

  // Blocks until the child has ended. Calling it again returns the same status.
  Result<ExitStatus> wait();
  // Waits at most `limit`; nullopt when the child is still running then.
  Result<std::optional<ExitStatus>> waitFor(Duration limit);
  // Sends sig to the child, or to its whole group when it has one. Does nothing once it was reaped,
  // so a recycled process id is never signalled. Safe to call from any thread, also during wait().
  Error kill(int sig = SIGKILL);
  // kill() as a callable that stays valid after the Child is gone (for cancel callbacks).
  std::function<void(int)> killer() const;

  struct State;

 private:
  void release();

  std::shared_ptr<State> state_;
  FileHandle in_, out_, err_;
};

struct Output {
  ExitStatus status;
  std::string out;  // captured standard output (when opts.out is Pipe)
  std::string err;  // captured standard error (when opts.err is Pipe)
  bool overflowed = false;  // a captured stream passed opts.captureLimit; the child was killed
};

// Runs a program to its end: writes `input` to its standard input when opts.in is Pipe (then closes
// it), captures the streams set to Pipe. An unsuccessful exit is not an error here (see checkExit).
// When ctx ends first, the child (its group, with newProcessGroup) is killed and the run fails with
// the status text ("signal: killed"), an error that also matches ctx.err() through is().
Result<Output> run(const Context& ctx, const Options& opts, std::string_view input = {});

// Starts a program detached from this one: a new session (no controlling terminal), standard streams
// on /dev/null, never waited for by the caller. opts.in/out/err and newProcessGroup are ignored.
Error startDetached(const Options& opts);

}  // namespace kivo::process
