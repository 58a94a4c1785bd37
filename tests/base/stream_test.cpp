#include "base/stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

struct Cleanup {
  int* counter;
  ~Cleanup() { ++*counter; }
};

Stream<int> counting(int n, int* cleanups, bool failAtEnd) {
  Cleanup c{cleanups};
  for (int i = 0; i < n; ++i) co_yield i;
  if (failAtEnd) co_yield Error::msg("broken");
  co_yield 999;  // never reached after an error item
}

TEST(Stream, EarlyStopRunsProducerCleanup) {
  int cleanups = 0;
  {
    auto s = counting(100, &cleanups, false);
    auto first = s.next();
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ(**first, 0);
  }
  EXPECT_EQ(cleanups, 1);
}

TEST(Stream, ErrorIsLastItem) {
  int cleanups = 0;
  auto s = counting(2, &cleanups, true);
  std::vector<std::string> seen;
  for (auto& item : s) seen.push_back(item.ok() ? std::to_string(*item) : item.error().message());
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "broken"}));
  EXPECT_FALSE(s.next().has_value());
  s.reset();
  EXPECT_EQ(cleanups, 1);
}

TEST(Stream, FromItemsAndFunction) {
  auto s = Stream<std::string>::fromItems({std::string("a"), Error::msg("e"), std::string("never")});
  EXPECT_EQ(**s.next(), "a");
  EXPECT_FALSE(s.next()->ok());
  EXPECT_FALSE(s.next().has_value());
}

// A value that counts its copies and moves and knows when it has been destroyed.
struct Tracked {
  static inline int copies = 0, moves = 0;
  std::string text;
  bool alive = true;
  explicit Tracked(std::string t) : text(std::move(t)) {}
  Tracked(const Tracked& o) : text(o.text) { ++copies; }
  Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++moves; }
  ~Tracked() { alive = false; }
};

Tracked made(int i) {
  return Tracked("value number " + std::to_string(i) + " of the stream");
}

Stream<Tracked> tracked(int n, bool failAtEnd) {
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      Tracked named = made(i);
      co_yield std::move(named);
    } else {
      co_yield made(i);  // a temporary of the co_yield expression
    }
  }
  if (failAtEnd) co_yield Error::msg("broken");
}

TEST(Stream, PullReadsEachValueWhereTheProducerHoldsIt) {
  Tracked::copies = Tracked::moves = 0;
  auto s = tracked(4, true);
  std::vector<std::string> seen;
  while (Tracked* v = s.pull()) {
    ASSERT_TRUE(v->alive);
    seen.push_back(v->text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"value number 0 of the stream", "value number 1 of the stream",
                                            "value number 2 of the stream", "value number 3 of the stream"}));
  EXPECT_EQ(Tracked::copies + Tracked::moves, 0);
  EXPECT_EQ(s.failure().message(), "broken");
  EXPECT_EQ(s.pull(), nullptr);
  EXPECT_FALSE(s.next().has_value());

  // next() moves each value out once, and an error is its item.
  Tracked::copies = Tracked::moves = 0;
  auto t = tracked(2, true);
  EXPECT_EQ((*t.next())->text, "value number 0 of the stream");
  EXPECT_EQ((*t.next())->text, "value number 1 of the stream");
  EXPECT_EQ(Tracked::copies, 0);
  EXPECT_EQ(Tracked::moves, 2);
  auto last = t.next();
  ASSERT_TRUE(last && !last->ok());
  EXPECT_EQ(last->error().message(), "broken");
  EXPECT_FALSE(t.next().has_value());
}

TEST(Stream, PullOfFunctionStreamsAndNormalEnds) {
  auto s = Stream<std::string>::fromItems({std::string("a"), std::string("b")});
  std::string* a = s.pull();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, "a");
  EXPECT_EQ(*s.pull(), "b");
  EXPECT_EQ(s.pull(), nullptr);
  EXPECT_FALSE(s.failure());

  auto e = Stream<std::string>::ofError(Error::msg("e"));
  EXPECT_EQ(e.pull(), nullptr);
  EXPECT_EQ(e.failure().message(), "e");

  int cleanups = 0;
  auto c = counting(1, &cleanups, false);
  EXPECT_EQ(*c.pull(), 0);    // an lvalue: yielded as a copy
  EXPECT_EQ(*c.pull(), 999);  // a temporary: read in place
  EXPECT_EQ(c.pull(), nullptr);
  EXPECT_FALSE(c.failure());
  EXPECT_EQ(cleanups, 1);  // a stream that ended releases its producer at once
}

}  // namespace
}  // namespace kivo
