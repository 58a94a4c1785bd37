// Byte encodings and digests: base64 (standard alphabet, padded), base64url (URL alphabet, no
// padding), hexadecimal, SHA-256 and cryptographic random bytes. Decoders report the first bad input
// byte by its offset from the start of the input ("illegal base64 data at input byte 4").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace kivo {

std::string base64Encode(std::string_view data);
// Standard alphabet; padding is required; line breaks (\r, \n) are skipped.
Result<std::string> base64Decode(std::string_view text);
std::string base64UrlEncode(std::string_view data);
// URL alphabet without padding ("=" is refused); line breaks are skipped.
Result<std::string> base64UrlDecode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view data);
// Either case; fails on an odd length or a non-hex byte.
Result<std::string> hexDecode(std::string_view text);

// The 32-byte SHA-256 digest.
std::string sha256(std::string_view data);
// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// n bytes from the operating system's cryptographic random source. The process aborts if that source
// fails, since every caller (identifiers, PKCE verifiers, OAuth state) would be unsafe without it.
std::string randomBytes(size_t n);

}  // namespace kivo
