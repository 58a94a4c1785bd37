// The printer's JSON modes, tables, the push-configuration delete answer and batched writing.
#include "output/printer.hpp"
#include "output/terminal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

namespace kivo::output {
namespace {

nlohmann::ordered_json record() {
  nlohmann::ordered_json j;
  j["zeta"] = "<b>&</b>";
  j["alpha"] = nlohmann::ordered_json::array({1, 2});
  j["empty"] = nlohmann::ordered_json::object();
  return j;
}

TEST(PrintJson, IndentedOrCompactOneValuePerLine) {
  struct Case {
    std::string mode;
    std::string want;
  };
  const Case cases[] = {
      {"json",
       "{\n  \"zeta\": \"<b>&</b>\",\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}\n"
       "{\n  \"zeta\": \"<b>&</b>\",\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}\n"},
      {"jsonl",
       "{\"zeta\":\"<b>&</b>\",\"alpha\":[1,2],\"empty\":{}}\n{\"zeta\":\"<b>&</"
       "b>\",\"alpha\":[1,2],\"empty\":{}}\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    Printer p(out);
    p.mode = c.mode;
    EXPECT_TRUE(p.isJson());
    ASSERT_FALSE(p.printJson(record()));
    ASSERT_FALSE(p.printJson(record()));
    EXPECT_EQ(out.str(), c.want) << c.mode;
  }
}

TEST(PrintJson, MapsAreSortedAndBadTextIsReplaced) {
  std::ostringstream out;
  Printer p(out);
  p.mode = "jsonl";
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"c", 3}};
  nlohmann::ordered_json rec;
  rec["map"] = nlohmann::json(m);
  rec["bad"] = std::string("x\xff");
  ASSERT_FALSE(p.printJson(nlohmann::json::object({{"z", 1}, {"a", 2}})));
  ASSERT_FALSE(p.printJson(rec));
  EXPECT_EQ(out.str(), "{\"a\":2,\"z\":1}\n{\"map\":{\"a\":1,\"b\":2,\"c\":3},\"bad\":\"x\xEF\xBF\xBD\"}\n");
}

TEST(Printer, ModesOtherThanJSONAreText) {
  for (const std::string mode : {"", "text", "yaml"}) {
    std::ostringstream out;
    Printer p(out);
    p.mode = mode;
    EXPECT_FALSE(p.isJson());
    ASSERT_FALSE(p.printPushConfigDeleted("task-1", "cfg-9"));
    EXPECT_EQ(out.str(), "Deleted:  cfg-9 (task task-1)\n");
  }
  std::ostringstream out;
  Printer p(out);
  p.mode = "jsonl";
  ASSERT_FALSE(p.printPushConfigDeleted("task-1", "cfg-9"));
  EXPECT_EQ(out.str(), "{\"deleted\":true,\"id\":\"cfg-9\",\"taskId\":\"task-1\"}\n");
}

TEST(PrintTable, ColumnsAsWideAsTheWidestCellPlusTwo) {
  std::ostringstream out;
  Printer p(out);
  p.mode = "json";  // tables look the same in every mode
  ASSERT_FALSE(
      p.printTable({"SETTING", "VALUE", "SOURCE"},
                   {{"timeout", "45s", "env"}, {"agent-card", "", "default"}, {"naïve", "héllo", "flag"}}));
  EXPECT_EQ(out.str(),
            "SETTING     VALUE  SOURCE\n"
            "timeout     45s    env\n"
            "agent-card         default\n"
            "naïve       héllo  flag\n");
}

TEST(PrintTable, LongCellsAreMeasuredInCharacters) {
  std::ostringstream out;
  Printer p(out);
  // Twelve characters in 19 bytes (the continuation bytes fall in both halves of an eight-byte word).
  ASSERT_FALSE(p.printTable({"NAME", "X"},
                            {{"\xC3\xA9t\xC3\xA9-\xE2\x82\xAC\xE2\x82\xAC-caf\xC3\xA9s", "1"}, {"plain-twelve", "2"}}));
  EXPECT_EQ(out.str(),
            "NAME          X\n"
            "\xC3\xA9t\xC3\xA9-\xE2\x82\xAC\xE2\x82\xAC-caf\xC3\xA9s  1\n"
            "plain-twelve  2\n");
}

// Cells are measured as they are shown, escapes included; a tab in a cell starts a new cell and a line's
// last cell is not padded, so short and long lines keep their columns.
TEST(PrintTable, EscapedCellsAndTabsKeepTheirColumns) {
  std::ostringstream out;
  Printer p(out);
  ASSERT_FALSE(p.printTable({"A", "B"}, {{"\x1bx", "1"}, {"a\tb", "2"}, {"\xC3\xA9", ""}}));
  EXPECT_EQ(out.str(),
            "A      B\n"
            "\\x1bx  1\n"
            "a      b  2\n"
            "\xC3\xA9      \n");
}

// Standard error's stream: escapes like the printer's text mode, also when a character or an escape
// sequence arrives in pieces over several writes; only a sequence never finished shows as bytes.
TEST(EscapingStream, EscapesAcrossWritesAndKeepsUTF8Whole) {
  std::ostringstream target;
  EscapingStream err(target);
  err << "Error: failed\r\x1b" << "[2K" << "Success!\n";
  err << "caf\xc3" << "\xa9 \xe2\x82" << "\xac \xc2" << "\x9b" << 'x' << '\x07' << "\n";
  err.flush();
  EXPECT_EQ(target.str(),
            "Error: failed\\x0d\\x1b[2KSuccess!\n"
            "caf\xc3\xa9 \xe2\x82\xac \\u009bx\\x07\n");
  err << "cut \xe2\x82";
  err.flush();
  EXPECT_EQ(target.str().substr(target.str().rfind('\n') + 1), "cut \\xe2\\x82");

  std::ostringstream other;
  err.retarget(other);
  err << "\x1b[31mred" << std::endl;
  EXPECT_EQ(other.str(), "\\x1b[31mred\n");
}

TEST(Printer, WriteErrorsAreReturned) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  Printer p(out);
  p.mode = "json";
  EXPECT_TRUE(p.printJson(record()));
  EXPECT_TRUE(p.printTable({"A"}, {}));
  EXPECT_TRUE(p.printPushConfigDeleted("t", "c"));
}

// A stream buffer that shows bytes only once they are flushed, as a pipe behind a buffered stream
// does, and counts the flushes.
class FlushedOnly : public std::streambuf {
 public:
  std::string shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }
  int flushes() {
    std::lock_guard lk(mu_);
    return flushes_;
  }

 protected:
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) held_ += static_cast<char>(ch);
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    held_.append(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    std::lock_guard lk(mu_);
    shown_ += held_;
    held_.clear();
    ++flushes_;
    return 0;
  }

 private:
  std::mutex mu_;
  std::string held_, shown_;
  int flushes_ = 0;
};

// Polls until the buffer shows `want`, for at most five seconds.
bool showsWithin(FlushedOnly& buf, const std::string& want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (buf.shown() != want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Printer, BatchingWritesManyLinesInFewFlushesAndHoldsNoLineBack) {
  FlushedOnly buf;
  std::ostream out(&buf);
  Printer p(out);
  p.mode = "text";
  p.startBatching();
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    std::string line = "[status] working " + std::to_string(i) + "\n";
    ASSERT_FALSE(p.write(line));
    want += line;
  }
  // Nothing more is written: the last lines still appear, without waiting for the end of batching.
  EXPECT_TRUE(showsWithin(buf, want)) << buf.shown().size() << " of " << want.size() << " bytes shown";
  EXPECT_LT(buf.flushes(), 200);

  // A line written after a pause is not held back either.
  ASSERT_FALSE(p.write("[status] completed\n"));
  want += "[status] completed\n";
  EXPECT_TRUE(showsWithin(buf, want));

  // The end writes what is held at once; afterwards every write is flushed as it is made.
  ASSERT_FALSE(p.write("[agent] done\n"));
  EXPECT_FALSE(p.endBatching());
  want += "[agent] done\n";
  EXPECT_EQ(buf.shown(), want);
  int before = buf.flushes();
  ASSERT_FALSE(p.write("after\n"));
  EXPECT_EQ(buf.flushes(), before + 1);
  EXPECT_EQ(buf.shown(), want + "after\n");
}

TEST(Printer, BatchingReportsWriteErrors) {
  std::ostringstream out;
  Printer p(out);
  p.mode = "text";
  p.startBatching();
  out.setstate(std::ios::badbit);
  EXPECT_TRUE(p.write("lost\n"));
  EXPECT_TRUE(p.endBatching());
}

}  // namespace
}  // namespace kivo::output
