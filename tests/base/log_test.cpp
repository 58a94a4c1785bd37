/*
 * Checks the logging layer, mostly by putting a capturing handler behind a logger and looking at
 * the records that reach it. A logger travels inside a context, attributes bound to the logger are
 * kept apart from those of a single call, and values of many kinds arrive as text. The default
 * logger is shared by the process, so the test that replaces it also puts the old one back.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

namespace kivo::log {
namespace {

class Capture : public Handler {
 public:
  explicit Capture(Level min = Level::Debug) : min_(min) {}
  bool enabled(Level level) const override { return level >= min_; }
  void handle(const Record& r) override {
    // The lock covers handlers called from several threads. The tests read records without it,
    // which holds only because they log from their own thread and read afterwards.
    std::lock_guard lk(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<Record> records;

 private:
  Level min_;
};

TEST(Log, ContextWithoutLoggerDiscards) {
  Logger l = from(Context::background());
  EXPECT_FALSE(l.enabled(Level::Error));
  l.error("nobody hears this", {{"k", "v"}});  // must not crash
}

TEST(Log, LoggerTravelsOnTheContextAndItsChildren) {
  auto capture = std::make_shared<Capture>();
  Context ctx = withLogger(Context::background(), Logger(capture));
  auto [child, cancel] = withCancel(ctx);
  from(child).debug("skipping unknown stream response", {{"fields", std::vector<std::string>{"a", "b"}}});
  cancel();
  ASSERT_EQ(capture->records.size(), 1u);
  const Record& r = capture->records[0];
  EXPECT_EQ(r.level, Level::Debug);
  EXPECT_EQ(r.message, "skipping unknown stream response");
  ASSERT_EQ(r.attrs.size(), 1u);
  EXPECT_EQ(r.attrs[0].key, "fields");
  EXPECT_EQ(r.attrs[0].value, "[a b]");
}

TEST(Log, AttributeValuesAndLoggerAttributesComeFirst) {
  auto capture = std::make_shared<Capture>();
  // Each with() adds to the attributes already bound, in call order, so component comes before
  // try.
  Logger l = Logger(capture).with({{"component", "oauth"}}).with({{"try", 2}});
  l.warn("refresh failed", {{"error", Error::msg("boom")}, {"ok", false}, {"wait", std::chrono::milliseconds(1500)},
                             {"none", Error()}});
  ASSERT_EQ(capture->records.size(), 1u);
  const Record& r = capture->records[0];
  ASSERT_EQ(r.loggerAttrs.size(), 2u);
  EXPECT_EQ(r.loggerAttrs[0].key, "component");
  EXPECT_EQ(r.loggerAttrs[1].value, "2");
  ASSERT_EQ(r.attrs.size(), 4u);
  EXPECT_EQ(r.attrs[0].value, "boom");
  EXPECT_EQ(r.attrs[1].value, "false");
  EXPECT_EQ(r.attrs[2].value, "1.5s");
  EXPECT_EQ(r.attrs[3].value, "<nil>");
}

TEST(Log, TextHandlerLinesAndMinimumLevel) {
  std::ostringstream out;
  Logger l(textHandler(out, Level::Info));
  l.debug("hidden");
  EXPECT_FALSE(l.enabled(Level::Debug));
  // The text handler quotes a value that is empty or holds a blank, an equals sign or a quote, and
  // escapes the inner quotes; the URL stays bare. Attributes of the logger come before those of
  // the call.
  l.with({{"url", "https://a.example/x"}}).info("some transports failed to connect",
                                                 {{"failures", "a=b"}, {"n", 3}, {"empty", ""}, {"q", "say \"hi\""}});
  l.error("plain");
  EXPECT_EQ(out.str(),
            "level=INFO msg=\"some transports failed to connect\" url=https://a.example/x failures=\"a=b\" n=3 "
            "empty=\"\" q=\"say \\\"hi\\\"\"\n"
            "level=ERROR msg=plain\n");
}

TEST(Log, DefaultLoggerCanBeReplaced) {
  auto capture = std::make_shared<Capture>(Level::Info);
  Logger previous = defaultLogger();
  EXPECT_TRUE(previous.enabled(Level::Info));
  EXPECT_FALSE(previous.enabled(Level::Debug));
  setDefaultLogger(Logger(capture));
  defaultLogger().info("hello");
  // The old logger goes back before the assertion, which could leave the test early and keep the
  // capture in place for later tests.
  setDefaultLogger(previous);
  ASSERT_EQ(capture->records.size(), 1u);
  EXPECT_EQ(levelName(capture->records[0].level), "INFO");
}

}  // namespace
}  // namespace kivo::log
