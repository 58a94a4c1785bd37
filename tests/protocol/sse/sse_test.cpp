#include "protocol/sse/sse.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace kivo::protocol::sse {
namespace {

// A body that hands out the given pieces one per read (a piece larger than the read is split), then
// ends, or fails with `failure` when set.
class PiecesBody final : public http::Body {
 public:
  PiecesBody(std::vector<std::string> pieces, Error failure = {}, int* consumed = nullptr)
      : pieces_(std::move(pieces)), failure_(std::move(failure)), consumed_(consumed) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (i_ == pieces_.size()) {
      if (failure_) return failure_;
      return size_t{0};
    }
    std::string& p = pieces_[i_];
    size_t k = std::min(n, p.size() - off_);
    std::memcpy(buf, p.data() + off_, k);
    off_ += k;
    if (off_ == p.size()) {
      ++i_, off_ = 0;
      if (consumed_) ++*consumed_;
    }
    return k;
  }

 private:
  std::vector<std::string> pieces_;
  Error failure_;
  int* consumed_;
  size_t i_ = 0, off_ = 0;
};

// How a consumer takes the items: moved out one by one, or read in place (the reader then collects
// each event into the buffer of the one before).
enum class Take { kMoved, kInPlace };

std::vector<std::string> collect(std::vector<std::string> pieces, Error failure = {},
                                 std::string* err = nullptr, Take take = Take::kMoved) {
  std::vector<std::string> out;
  auto data = readData(std::make_unique<PiecesBody>(std::move(pieces), failure));
  if (take == Take::kInPlace) {
    while (const std::string* text = data.pull()) out.push_back(*text);
    if (err && data.failure()) *err = data.failure().message();
    return out;
  }
  for (auto& item : data) {
    if (!item) {
      if (err) *err = item.error().message();
      break;
    }
    out.push_back(*item);
  }
  return out;
}

TEST(SseReader, Framing) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const std::string bom = "\xEF\xBB\xBF";
  std::vector<Case> cases = {
      {"data lines are joined", {"data: a\ndata: b\n\n"}, {"a\nb"}},
      {"one blank after the colon is dropped", {"data:x\n\ndata: x\n\ndata:  x\n\n"}, {"x", "x", " x"}},
      {"an empty data line still joins", {"data:\ndata: b\n\n"}, {"\nb"}},
      {"the last event needs no blank line", {"data: a\n\ndata: b"}, {"a", "b"}},
      {"other fields and comments are ignored", {": hi\nevent: x\nid: 7\nretry: 5\ndata: a\n\n"}, {"a"}},
      {"an event without data delivers nothing", {"event: ping\n\n\n\ndata: a\n\n"}, {"a"}},
      {"byte order mark before the first line", {bom + "data: a\n\n"}, {"a"}},
      {"byte order mark only on the first line", {"data: a\n\n" + bom + "data: b\n\n"}, {"a"}},
      {"carriage returns end lines", {"data: a\r\rdata: b\r\n\r\n"}, {"a", "b"}},
      {"CR LF between the data lines of one event", {"data: a\r\ndata: b\r\n\r\n"}, {"a\nb"}},
      {"CR between the data lines of one event", {"data: a\rdata: b\r\r"}, {"a\nb"}},
      {"CR LF between data lines split across reads", {"data: a\r", "\ndata: b\r", "\n\r\n"}, {"a\nb"}},
      {"CR LF split across reads is one line end",
       {"data: a\r", "\n", "\r", "\ndata: b\n", "\n"},
       {"a", "b"}},
      {"lines split across many reads", {"da", "ta", ": he", "llo\n", "\n"}, {"hello"}},
      {"a line longer than the first buffer",
       {"data: " + std::string(200000, 'z') + "\n\n"},
       {std::string(200000, 'z')}},
      {"shorter events after longer ones",
       {"data: " + std::string(300, 'y') + "\ndata: b\n\ndata: c\n\n:\n\ndata:\ndata:\n\n"},
       {std::string(300, 'y') + "\nb", "c", "\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect(c.pieces), c.want) << c.name;
    EXPECT_EQ(collect(c.pieces, {}, nullptr, Take::kInPlace), c.want) << c.name << ", read in place";
  }
}

TEST(SseReader, ReadFailuresEndTheStream) {
  static const Error kBoom = sentinel("boom");
  for (Take take : {Take::kMoved, Take::kInPlace}) {
    std::string err;
    EXPECT_EQ(collect({"data: a\n\ndata: partial"}, kBoom, &err, take), std::vector<std::string>{"a"});
    EXPECT_EQ(err, "SSE stream error: boom");
  }
}

// `count` data lines of `size` bytes each, in one event not yet ended.
std::vector<std::string> dataLines(size_t count, size_t size) {
  return std::vector<std::string>(count, "data: " + std::string(size, 'x') + "\n");
}

TEST(SseReader, OverlongLinesAndEventsEndTheStreamNamingTheLimit) {
  const size_t mib = 1 << 20;
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    size_t delivered;    // events handed over before the end
    const Error* limit;  // the refusal that ends the stream; none: the stream ends cleanly
    std::string message;
  } cases[] = {
      {"one line past the line limit", {"data: a\n\n", "data: " + std::string(kMaxLine, 'x')}, 1,
       &errLineTooLong(), "SSE stream error: line longer than 10 MiB"},
      {"short data lines past the event limit", dataLines(161, 64 * 1024), 0, &errEventTooLarge(),
       "SSE stream error: event data larger than 10 MiB"},
      {"an event just within the limit", dataLines(10, mib - 1), 1, nullptr, ""},
      {"an event just past the limit", dataLines(10, mib), 0, &errEventTooLarge(),
       "SSE stream error: event data larger than 10 MiB"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Result<std::string>> items;
    for (auto& item : readData(std::make_unique<PiecesBody>(c.pieces))) items.push_back(item);
    ASSERT_EQ(items.size(), c.delivered + (c.limit ? 1 : 0));
    for (size_t i = 0; i < c.delivered; ++i) EXPECT_TRUE(items[i].ok());
    if (!c.limit) continue;
    ASSERT_FALSE(items.back().ok());
    EXPECT_TRUE(is(items.back().error(), *c.limit));
    EXPECT_EQ(items.back().error().message(), c.message);
  }
}

// An event is handed over when its blank line has arrived, before the next piece is even asked for.
TEST(SseReader, NoReadAhead) {
  int consumed = 0;
  auto stream = readData(std::make_unique<PiecesBody>(
      std::vector<std::string>{"data: a\n\n", "data: b\r", "\r", "data: c\n\n"}, Error(), &consumed));
  auto first = stream.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "a");
  EXPECT_EQ(consumed, 1);
  auto second = stream.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "b");
  EXPECT_EQ(consumed, 3);  // the "\r" that ends the event is enough; no waiting for a "\n"
}

}  // namespace
}  // namespace kivo::protocol::sse
