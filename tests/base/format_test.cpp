/*
 * Checks how errors and lists are turned into text, and that an error built from a formatted
 * message still lets its causes be found.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(Format, ErrorsFormatAsTheirMessage) {
  Error e = wrap(Error::msg("connection refused"), "failed to send message");
  EXPECT_EQ(fmt::format("Error: {}", e), "Error: failed to send message: connection refused");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
  EXPECT_EQ(errorf("invalid --output {} (want text or json)", quote("x y")).message(),
            R"(invalid --output "x y" (want text or json))");
}

TEST(Format, CausesStayFindableBehindAFormattedMessage) {
  static const Error kMissing = sentinel("missing");
  static const Error kAgent = sentinel("agent said no");
  // kMissing is passed twice, first as the cause to attach and then as a format argument, because
  // attaching a cause adds nothing to the message.
  Error one = errorfWith(kMissing, "credential helper {}: {}: {}", quote("h"), kMissing, "stderr text");
  EXPECT_EQ(one.message(), R"(credential helper "h": missing: stderr text)");
  EXPECT_TRUE(is(one, kMissing));

  // The empty error in the middle is passed over, and kAgent behind it is still found.
  Error both = withCauses(fmt::format("{}: {}", kMissing, kAgent), {kMissing, Error(), kAgent});
  EXPECT_EQ(both.message(), "missing: agent said no");
  EXPECT_TRUE(is(both, kMissing));
  EXPECT_TRUE(is(wrap(both, "outer"), kAgent));
}

TEST(Format, ListsPrintInBracketsSeparatedBySpaces) {
  EXPECT_EQ(formatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(formatList({}), "[]");
}

}  // namespace
}  // namespace kivo
