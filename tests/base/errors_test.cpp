/*
 * Checks the error type: wrapping puts a prefix before a message, joining puts messages on
 * separate lines, and both keep the inner errors findable by identity or by node type. An empty
 * error stands for no failure and converts to false.
 */
#include "base/errors.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

class StatusError : public ErrorNode {
 public:
  explicit StatusError(int code) : code(code) {}
  std::string message() const override { return "status " + std::to_string(code); }
  int code;
};

TEST(Errors, WrapAndJoinKeepKindsAtAnyDepth) {
  static const Error kNotFound = sentinel("not found");
  Error typed = makeError<StatusError>(404);
  Error deep = wrap(wrap(join({Error::msg("first"), wrap(kNotFound, "lookup")}), "middle"), "outer");
  EXPECT_TRUE(is(deep, kNotFound));
  EXPECT_FALSE(is(deep, sentinel("not found")));  // identity, not text
  EXPECT_EQ(deep.message(), "outer: middle: first\nlookup: not found");

  Error withTyped = wrap(join({Error::msg("x"), wrap(typed, "fetch")}), "call");
  const StatusError* se = as<StatusError>(withTyped);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 404);
  // No StatusError was put into this chain, so the typed lookup gives null, which a caller has to
  // check before using the pointer.
  EXPECT_EQ(as<StatusError>(deep), nullptr);
}

TEST(Errors, EmptyCasesAndResult) {
  EXPECT_FALSE(wrap(Error(), "ctx"));
  // Joining only empty errors gives an empty error, and below, an empty one beside a real one
  // leaves no blank line in the message.
  EXPECT_FALSE(join({Error(), Error()}));
  Error one = Error::msg("only");
  EXPECT_EQ(join({Error(), one}).message(), "only");
  EXPECT_TRUE(is(Error(), Error()));

  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error::msg("bad");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad");
  Result<int> emptyErr = Error();
  EXPECT_FALSE(emptyErr.ok());  // an empty error never passes as success
}

}  // namespace
}  // namespace kivo
