/*
 * Starts real programs and checks how they are fed, read, limited, stopped and reaped. run() does
 * a whole exchange in one call, while Child leaves waiting and killing to the caller, and a helper
 * builds the options for a small shell script with all three streams on pipes. Scripts that must
 * be stopped sleep for 30 seconds, so an end within 10 shows that they did not finish by
 * themselves. The tests need a Unix system with /proc and the usual command line tools.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/strings.hpp"
#include "support/support.hpp"

namespace kivo::process {
namespace {

using namespace std::chrono_literals;
using kivo::testing::TempDir;

Options sh(const std::string& script) {
  Options o;
  // With -c, the argument after the script becomes its $0, which is what the last "sh" fills in.
  o.argv = {"sh", "-c", script, "sh"};
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  return o;
}

// Polls for a file's content, for processes this test does not wait for.
std::string waitForFile(const std::string& path, std::chrono::seconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = kivo::testing::readFile(path);
    // The closing newline marks a complete line. Without this check, a file that the shell has
    // created but not yet filled could be taken for the answer.
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Signal 0 delivers nothing and only asks whether the process exists. A process that has ended but
// was not reaped still counts as existing, which the tests below rely on.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Process, RunFeedsInputAndCapturesBothStreams) {
  // A non-zero exit is not a failure of run(): the result is ok and carries the code, and
  // checkExit() turns it into an error for callers that want one.
  auto r = run(Context::background(), sh("tr a-z A-Z; echo oops >&2; exit 3"), "hello\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "HELLO\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->status.code, 3);
  Error e = checkExit(r->status);
  EXPECT_EQ(e.message(), "exit status 3");
  ASSERT_NE(as<ExitError>(e), nullptr);
  EXPECT_EQ(as<ExitError>(e)->status.code, 3);
  EXPECT_FALSE(checkExit(ExitStatus{0, 0, false}));
}

TEST(Process, RunMovesLargeDataBothWaysWithoutDeadlock) {
  // Three MiB is far more than a pipe holds. cat stops reading once its output pipe is full, so
  // writing all the input before reading any output would block both sides for good.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  auto r = run(Context::background(), sh("cat; cat /dev/null >&2"), big);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_EQ(r->out, big);
}

// With a capture limit, a child that writes more is killed instead of growing the buffer, whichever
// stream it floods; within the limit nothing changes.
TEST(Process, CaptureLimitStopsAFloodingChild) {
  for (std::string script : {"head -c 5000000 /dev/zero; sleep 30", "head -c 5000000 /dev/zero >&2; sleep 30"}) {
    Options o = sh(script);
    o.captureLimit = 1000;
    // A group of its own lets a kill reach the programs started by the shell as well. A surviving
    // sleep would hold the output pipes open.
    o.newProcessGroup = true;
    auto start = std::chrono::steady_clock::now();
    auto r = run(Context::background(), o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->overflowed) << script;
    EXPECT_LE(r->out.size() + r->err.size(), 1000u) << script;
    EXPECT_EQ(r->status.signal, SIGKILL) << script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << script;
  }
  Options o = sh("echo fits");
  // "fits" and its newline are five bytes, exactly the limit, so reaching the limit is not yet an
  // overflow.
  o.captureLimit = 5;
  auto r = run(Context::background(), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->overflowed);
  EXPECT_EQ(r->out, "fits\n");
}

TEST(Process, ChildThatIgnoresItsInputIsNotAFailure) {
  // Writing into a closed pipe must neither kill this process (SIGPIPE) nor fail the run.
  auto r = run(Context::background(), sh("exec 0<&-; echo done"), std::string(1 << 20, 'y'));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(r->status.success());
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  TempDir dir;
  Options o = sh("echo \"$KIVO_X|$HOME|$(pwd)\"");
  // The list replaces the environment and does not add to it. HOME is not in it, so the script
  // expands it to nothing and the output has two bars side by side.
  o.env = std::vector<std::string>{"KIVO_X=42", "PATH=/usr/bin:/bin"};
  o.dir = dir.path();
  auto r = run(Context::background(), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  char real[4096];
  // The child may print its directory with symbolic links resolved, so the expected path is
  // resolved in the same way.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(r->out, std::string("42||") + real + "\n");

  o.dir = dir.file("missing");
  auto bad = run(Context::background(), o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "chdir " + o.dir + ": no such file or directory");
}

TEST(Process, StartFailuresNameTheProgramAndTheReason) {
  Options missing;
  missing.argv = {"kivo-no-such-program-xyz"};
  auto a = Child::start(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), R"(exec: "kivo-no-such-program-xyz": executable file not found in $PATH)");
  EXPECT_TRUE(is(a.error(), errExecutableNotFound()));

  TempDir dir;
  dir.write("notexec", "#!/bin/sh\n");
  Options notExec;
  // A path with a slash is not searched for in $PATH, so the failure comes from the exec step and
  // its message has the other form.
  notExec.argv = {dir.file("notexec")};
  auto b = Child::start(notExec);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "fork/exec " + dir.file("notexec") + ": permission denied");

  Options none;
  EXPECT_EQ(Child::start(none).error().message(), "exec: no command");
}

TEST(Process, LookPath) {
  auto found = lookPath("sh");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_TRUE(endsWith(*found, "/sh"));
  EXPECT_EQ(found->front(), '/');
  EXPECT_EQ(lookPath("/bin/sh").valueOr(""), "/bin/sh");
  EXPECT_EQ(lookPath("/nonexistent/x").error().message(),
            R"(exec: "/nonexistent/x": stat /nonexistent/x: no such file or directory)");

  // A program found only through a relative PATH entry is refused.
  TempDir dir;
  dir.write("kivo-rel-tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.file("kivo-rel-tool").c_str(), 0755), 0);
  // Copied into a string, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string oldPath = getenv("PATH");
  char oldCwd[4096];
  ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  setenv("PATH", (oldPath + ":.").c_str(), 1);
  auto rel = lookPath("kivo-rel-tool");
  setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  auto abs = lookPath("kivo-rel-tool");
  // PATH and the working directory are restored before the checks. A failed assertion would
  // otherwise leave later tests running in a temporary directory that is about to be removed.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(chdir(oldCwd), 0);
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().message(), R"(exec: "kivo-rel-tool": cannot run executable found relative to current directory)");
  EXPECT_EQ(abs.valueOr(""), dir.file("kivo-rel-tool"));
}

TEST(Process, CancelledContextKillsTheRunPromptly) {
  auto [ctx, cancel] = withTimeout(Context::background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  Options o = sh("echo started; sleep 30");
  o.newProcessGroup = true;
  auto r = run(ctx, o);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(r.ok());
  // The message tells how the child ended, while the reason for the kill, the deadline, stays
  // findable as a cause.
  EXPECT_EQ(r.error().message(), "signal: killed");
  EXPECT_TRUE(is(r.error(), errDeadlineExceeded()));
  EXPECT_LT(took, 10s);
}

TEST(Process, AlreadyCancelledContextStartsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  TempDir dir;
  auto r = run(ctx, sh("touch '" + dir.file("ran") + "'"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), errCanceled()));
  // The script would have created this file, so its absence shows that no child ran at all.
  EXPECT_FALSE(fileExists(dir.file("ran")));
}

TEST(Process, TimeLimitedWaitAndKill) {
  Options o;
  o.argv = {"sleep", "30"};
  auto c = Child::start(o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // A wait that times out is not an error: the result is ok and holds an empty optional, and the
  // child stays running and can be waited for again.
  auto early = c->waitFor(50ms);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  EXPECT_TRUE(c->running());
  ASSERT_FALSE(c->kill(SIGTERM));
  auto done = c->waitFor(10s);
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->signal, SIGTERM);
  EXPECT_EQ((*done)->toString(), "signal: terminated");
  EXPECT_FALSE(c->running());
  EXPECT_FALSE(c->kill());  // reaped: nothing is signalled
  // The child can be reaped only once, so a later wait has to give back the status kept from the
  // first one.
  EXPECT_EQ(c->wait()->signal, SIGTERM);

  Options quick;
  quick.argv = {"true"};
  auto q = Child::start(quick);
  ASSERT_TRUE(q.ok());
  auto exited = q->waitFor(10s);
  ASSERT_TRUE(exited.ok() && exited->has_value());
  EXPECT_TRUE((*exited)->success());
}

TEST(Process, KillReachesTheWholeProcessGroup) {
  TempDir dir;
  Options o = sh("sleep 30 & echo $! > '" + dir.file("grandchild") + "'; wait");
  o.newProcessGroup = true;
  auto c = Child::start(o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::string text = waitForFile(dir.file("grandchild"));
  ASSERT_FALSE(text.empty());
  pid_t grandchild = std::stoi(text);
  ASSERT_TRUE(alive(grandchild));
  // The shell and its background sleep share the group. Signalling only the shell would leave the
  // sleep running for its 30 seconds.
  ASSERT_FALSE(c->kill(SIGKILL));
  EXPECT_EQ(c->wait()->signal, SIGKILL);
  // The grandchild is not ours to reap; wait until init collects it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (alive(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
  // Declared outside the block, so that the number is still known after the Child has been
  // destroyed.
  pid_t pid;
  {
    Options o;
    o.argv = {"sleep", "30"};
    auto c = Child::start(o);
    ASSERT_TRUE(c.ok());
    pid = c->pid();
  }
  EXPECT_FALSE(alive(pid));  // reaped, not a zombie
}

TEST(Process, WriteStdinToAClosedPipeReportsBrokenPipe) {
  Options o = sh("exit 0");
  auto c = Child::start(o);
  ASSERT_TRUE(c.ok());
  // The wait comes first because the reading end of the pipe closes only when the child has ended.
  // Before that, the four bytes could land in the pipe buffer and the write would succeed.
  c->wait().ok();
  Error e = c->writeStdin("data");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "write |1: broken pipe");
}

TEST(Process, DetachedStartRunsInItsOwnSessionWithoutOurStreams) {
  TempDir dir;
  std::string out = dir.file("session");
  Options o;
  // The sixth field of the stat line is the session. $$ stays the number of the main shell even
  // inside the substitution, so readlink looks at the stream of that shell and not at its own
  // pipe. The line goes to a temporary name first and is then renamed, so the polling test sees it
  // whole or not at all.
  o.argv = {"sh", "-c",
            "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; "
            "if [ -t 0 ] || [ -t 1 ]; then t=tty; else t=notty; fi; "
            "echo \"$$ $sid $(readlink /proc/$$/fd/1) $t\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'"};
  ASSERT_FALSE(startDetached(o));
  std::string text = waitForFile(out);
  ASSERT_FALSE(text.empty());
  auto f = fields(text);
  ASSERT_EQ(f.size(), 4u) << text;
  // A process whose session number equals its own process number leads that session, so it is not
  // in the session of this test.
  EXPECT_EQ(f[0], f[1]) << "session leader";
  EXPECT_EQ(f[2], "/dev/null");
  EXPECT_EQ(f[3], "notty");

  Options missing;
  // Although nobody waits for a detached program, a failed exec must still come back to the caller
  // as an error.
  missing.argv = {"/nonexistent/kivo"};
  EXPECT_EQ(startDetached(missing).message(), "fork/exec /nonexistent/kivo: no such file or directory");
}

TEST(Process, ExecutablePathIsThisTestProgram) {
  auto p = executablePath();
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Tied to the name of the built test binary: renaming that target breaks this check.
  EXPECT_TRUE(endsWith(*p, "/test_base")) << *p;
}

TEST(Process, ExitStatusText) {
  // The three values are the exit code, the signal and whether a core was dumped. When a signal is
  // set, it decides the text and the code of -1 is not shown.
  EXPECT_EQ((ExitStatus{1, 0, false}).toString(), "exit status 1");
  EXPECT_EQ((ExitStatus{-1, SIGKILL, false}).toString(), "signal: killed");
  EXPECT_EQ((ExitStatus{-1, SIGSEGV, true}).toString(), "signal: segmentation fault (core dumped)");
  // A signal without a name of its own is given by its number.
  EXPECT_EQ((ExitStatus{-1, 40, false}).toString(), "signal: signal 40");
}

}  // namespace
}  // namespace kivo::process
