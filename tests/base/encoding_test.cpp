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
  EXPECT_EQ(hexEncode(std::string("\x00\x7f\xff kivo", 8)), "007fff206b69766f");
  EXPECT_EQ(hexDecode("007FFF206b69766f").valueOr("?"), std::string("\x00\x7f\xff kivo", 8));
  EXPECT_EQ(hexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(hexDecode("zz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(hexDecode("0g").error().message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(hexDecode("00\n").error().message(), "encoding/hex: invalid byte: U+000A");
}

TEST(Encoding, Sha256KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);
  EXPECT_EQ(hexEncode(sha256("abc")), sha256Hex("abc"));
}

TEST(Encoding, RandomBytesAreFreshEachCall) {
  EXPECT_EQ(randomBytes(0), "");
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
