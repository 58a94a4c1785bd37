#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

namespace kivo {
namespace {

TEST(Uuid, CanonicalFormVersionAndVariant) {
  const std::regex v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  const std::regex v7(R"([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string a = uuidV4(), b = uuidV7();
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    EXPECT_TRUE(std::regex_match(b, v7)) << b;
    EXPECT_TRUE(isUuid(a));
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 400u);
}

TEST(Uuid, V7CarriesTheTimeAndSortsInCreationOrder) {
  auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = ms();
  std::string first = uuidV7();
  int64_t after = ms();
  int64_t stamp = std::stoll(first.substr(0, 8) + first.substr(9, 4), nullptr, 16);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after + 1);

  // Many in a row share milliseconds; they must still be strictly increasing.
  std::string prev = first;
  for (int i = 0; i < 20000; ++i) {
    std::string next = uuidV7();
    ASSERT_LT(prev, next) << "after " << i;
    prev = next;
  }
}

TEST(Uuid, IsUuid) {
  EXPECT_TRUE(isUuid("0190B1B2-3C4D-7E8F-9A0B-1C2D3E4F5A6B"));
  EXPECT_FALSE(isUuid("0190b1b2-3c4d-7e8f-9a0b-1c2d3e4f5a6"));
  EXPECT_FALSE(isUuid("0190b1b2x3c4d-7e8f-9a0b-1c2d3e4f5a6b"));
  EXPECT_FALSE(isUuid("0190b1b2-3c4d-7e8f-9a0b-1c2d3e4f5a6g"));
}

}  // namespace
}  // namespace kivo
