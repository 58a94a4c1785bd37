#include "base/stream.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kivo
