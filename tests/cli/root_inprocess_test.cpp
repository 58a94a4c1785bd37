// The root's pieces run in this process: the diagnostic logger of the pre-run, renderError, the
// interrupt-aware context and the terminal test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "base/log.hpp"
#include "cli/root.hpp"
#include "clierr/clierr.hpp"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

// Stands in for the default handler and keeps the message text alone, dropping attributes. Its
// threshold is Info, so a debug record is refused while a warning is stored.
class Capture final : public log::Handler {
 public:
  bool enabled(log::Level level) const override { return level >= log::Level::Info; }
  void handle(const log::Record& r) override { messages.push_back(r.message); }
  std::vector<std::string> messages;
};

// Saves the process-wide logger when constructed and puts it back on scope exit, also when an
// ASSERT returns early. It has to be created before the test installs its own logger, or it would
// save the wrong one.
struct DefaultLoggerGuard {
  log::Logger saved = log::defaultLogger();
  ~DefaultLoggerGuard() { log::setDefaultLogger(saved); }
};

TEST(PreRun, DiagnosticLogger) {
  DefaultLoggerGuard guard;
  auto capture = std::make_shared<Capture>();
  log::setDefaultLogger(log::Logger(capture));

  // Both rounds share one capture, so the order matters: the verbose round must leave it empty for
  // the second round to find exactly one message.
  for (bool verbose : {true, false}) {
    std::ostringstream out, err;
    GlobalConfig gc(out, &err);
    gc.verbose = verbose;
    Command cmd;
    cmd.use = "x";
    ASSERT_FALSE(preRun(gc, completeDeps({}), cmd, {}));
    // The logger is read back from the command's context, where preRun has put it; code further
    // down reaches it the same way.
    log::Logger logger = log::from(cmd.context());
    logger.with({{"binding", "jsonrpc"}}).debug("skipping unknown stream response", {{"fields", "x"}});
    logger.warn("plain warning");
    gc.logf("fetching {}", "https://agent.example/card");

    if (verbose) {
      EXPECT_EQ(err.str(),
                "# skipping unknown stream response binding=jsonrpc fields=x\n"
                "# plain warning\n"
                "# fetching https://agent.example/card\n");
      EXPECT_TRUE(capture->messages.empty());
    } else {
      // Without --verbose: the default logger's own level decides.
      EXPECT_EQ(err.str(), "");
      EXPECT_EQ(capture->messages, (std::vector<std::string>{"plain warning"}));
    }
  }
}

TEST(PreRun, SetsTheOutputModeOrRefusesIt) {
  std::ostringstream out;
  GlobalConfig gc(out);
  Command cmd;
  // The printer has no mode until preRun copies a validated --output into it.
  EXPECT_EQ(gc.printer.mode, "");
  gc.output = "jsonl";
  ASSERT_FALSE(preRun(gc, completeDeps({}), cmd, {}));
  EXPECT_EQ(gc.printer.mode, "jsonl");

  // Mode names are case-sensitive: "jsonl" was accepted above, "JSON" is refused as a usage error.
  gc.output = "JSON";
  auto c = clierr::classify(preRun(gc, completeDeps({}), cmd, {}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, "KIVOCLI_ERR_USAGE");
  EXPECT_EQ(c->text, "invalid --output \"JSON\" (want text or json)");
}

TEST(RenderError, FallsBackToTextWhenTheJSONWriteFails) {
  std::ostringstream out, err;
  // A stream with badbit set drops whatever is written to it, which simulates a closed or full
  // output.
  out.setstate(std::ios::badbit);
  GlobalConfig gc(out, &err);
  gc.output = "json";
  // The deadline error is wrapped, so exit code 5 also shows that classification follows the cause
  // and not the outer text.
  int code = renderError(gc, wrap(errDeadlineExceeded(), "failed to send message"));
  EXPECT_EQ(code, 5) << "the classified exit code is returned even when printing fails";
  EXPECT_EQ(err.str(), "Error: failed to send message: context deadline exceeded\n");
}

TEST(RenderError, TextModeShowsMessageAndHint) {
  std::ostringstream out, err;
  GlobalConfig gc(out, &err);
  // An error without a class of its own exits with 1 and prints no hint line, and nothing reaches
  // standard output.
  EXPECT_EQ(renderError(gc, Error::msg("boom")), 1);
  EXPECT_EQ(err.str(), "Error: boom\n");
  EXPECT_EQ(out.str(), "");
}

TEST(NotifyInterrupt, CancelsOnSigintAndRestoresTheHandler) {
  struct sigaction before {};
  // A null new action makes sigaction report the current handler without changing it.
  sigaction(SIGINT, nullptr, &before);

  auto [ctx, stop] = notifyInterrupt(Context::background());
  EXPECT_FALSE(ctx.done());
  // Under the default action this signal would end the test process, so the handler must already
  // be installed when notifyInterrupt returns.
  ASSERT_EQ(raise(SIGINT), 0);
  // The wait is bounded so that a lost interrupt fails the test and does not hang it.
  EXPECT_TRUE(ctx.waitFor(10s));
  stop();

  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  // Stopping without an interrupt cancels the context too, and is safe to repeat.
  auto [ctx2, stop2] = notifyInterrupt(Context::background());
  stop2();
  stop2();
  EXPECT_TRUE(ctx2.done());
}

}  // namespace
}  // namespace kivo::cli
