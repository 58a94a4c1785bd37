// Boxed<T>: an optional value on the heap, copied deeply.
#include "base/boxed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kivo::Boxed;

// A copy holds a value of its own: changing or dropping either side leaves the other as it was, and a
// moved-from box is empty.
TEST(Boxed, CopiesOwnTheirValueAndMovesEmptyTheSource) {
  Boxed<std::vector<std::string>> box;
  EXPECT_FALSE(box.has_value());
  box = std::vector<std::string>{"a"};
  ASSERT_TRUE(box);

  Boxed<std::vector<std::string>> copy = box;
  copy->push_back("b");
  EXPECT_EQ(box->size(), 1u);
  EXPECT_EQ(copy->size(), 2u);
  box.reset();
  EXPECT_EQ(*copy, (std::vector<std::string>{"a", "b"}));

  box = copy;  // assigning a box over an empty one, then over a full one
  copy = Boxed<std::vector<std::string>>();
  EXPECT_FALSE(copy);
  EXPECT_EQ(box->size(), 2u);

  Boxed<std::vector<std::string>> moved = std::move(box);
  EXPECT_FALSE(box.has_value());  // NOLINT: the moved-from state is part of the contract
  EXPECT_EQ(moved.emplace(3, "x").size(), 3u);
}

}  // namespace
