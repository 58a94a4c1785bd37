/*
 * Checks the byte-to-text encoders, the SHA-256 digest and the random source against fixed
 * expectations. Valid inputs are encoded and decoded in both directions, while refused inputs are
 * matched on their exact error text, so a reworded message fails here just as a wrong byte offset
 * does. The tests share no state and can run in any order. Inputs holding a zero byte are built
 * with an explicit length, because a plain literal would stop at it.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kivo {
namespace {

TEST(Encoding, Base64Vectors) {
  // RFC 4648 section 10, plus bytes that differ between the two alphabets.
  struct Case {
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\x00\x00", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.std);
    EXPECT_EQ(base64UrlEncode(c.raw), c.url);
    auto s = base64Decode(c.std);
    ASSERT_TRUE(s.ok()) << c.std << ": " << s.error().message();
    EXPECT_EQ(*s, c.raw);
    auto u = base64UrlDecode(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_EQ(*u, c.raw);
  }
  // Line breaks inside the text are skipped.
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy\n").valueOr("?"), "foobar");
}

// The offset is not always that of an offending character. Text that ends inside a group names the
// start of that group, so "Zm9" gives 0, but once padding has begun the place of the missing sign
// is named, so "Zg=" gives 3.
TEST(Encoding, Base64RefusalsNameTheByte) {
  struct Case {
    bool url;
    const char* text;
    const char* want;
  } cases[] = {
      {false, "Zm9", "illegal base64 data at input byte 0"},        // padding missing
      {false, "Zg=", "illegal base64 data at input byte 3"},        // second "=" missing
      {false, "Z===", "illegal base64 data at input byte 1"},
      {false, "Zm9v*mFy", "illegal base64 data at input byte 4"},
      {false, "Zm9v-_", "illegal base64 data at input byte 4"},     // URL alphabet in standard text
      {false, "Zg==Zg==", "illegal base64 data at input byte 4"},   // data after padding
      {true, "Zg==", "illegal base64 data at input byte 2"},        // no padding in base64url
      {true, "Z", "illegal base64 data at input byte 0"},
      {true, "Zm9v+/", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = c.url ? base64UrlDecode(c.text) : base64Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

TEST(Encoding, Hex) {
  // Three escaped bytes, a space and four letters make the 8 bytes of the explicit length; the
  // space shows up as 20 in the digits.
  EXPECT_EQ(hexEncode(std::string("\x00\x7f\xff kivo", 8)), "007fff206b69766f");
  EXPECT_EQ(hexDecode("007FFF206b69766f").valueOr("?"), std::string("\x00\x7f\xff kivo", 8));
  EXPECT_EQ(hexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(hexDecode("zz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(hexDecode("0g").error().message(), "encoding/hex: invalid byte: U+0067 'g'");
  // Three characters are an odd length too, yet the invalid byte is what gets reported. A control
  // character is named by its code point alone, without the quoted form.
  EXPECT_EQ(hexDecode("00\n").error().message(), "encoding/hex: invalid byte: U+000A");
}

TEST(Encoding, Sha256KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw digest is 32 bytes; the next line ties it to the hexadecimal form, so the two
  // functions cannot drift apart.
  EXPECT_EQ(sha256("abc").size(), 32u);
  EXPECT_EQ(hexEncode(sha256("abc")), sha256Hex("abc"));
}

// The published test vectors, and lengths around the block edges where the padding takes one block
// or two (55/56 bytes, 63/64/65, 119/120).
TEST(Encoding, Sha256TestVectorsAndPaddingEdges) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // Three rounds of 256 values give 768 bytes, exactly 12 blocks of 64. Half of them are above
  // 0x7F, which would expose a sign extension when a char is widened.
  std::string everyByte;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  }
  // Padding adds one marker byte and an eight-byte length: 55 + 9 = 64 just fills a block, while
  // 56 + 9 = 65 spills into a second. 119 and 120 repeat that step one block later.
  const Case cases[] = {
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(63, 'x'), "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {std::string(65, 'x'), "9537c5fdf120482f7d58d25e9ed583f52c02b4e304ea814db1633ad565aed7e9"},
      {std::string(119, 'x'), "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
      {std::string(120, 'x'), "13f05a0b594787f5ecd315edc96141bd3243203d1b7d4f0836f37308b276ba98"},
      {everyByte, "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363"},
  };
  for (const Case& c : cases) EXPECT_EQ(sha256Hex(c.input), c.digest) << "length " << c.input.size();
}

TEST(Encoding, RandomBytesAreFreshEachCall) {
  EXPECT_EQ(randomBytes(0), "");
  // A set drops duplicates, so 50 entries after 50 inserts mean that no value came twice. With 16
  // random bytes a chance repeat is too unlikely to matter.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string b = randomBytes(16);
    ASSERT_EQ(b.size(), 16u);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace kivo
