#include "base/encoding.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kivo {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<uint8_t, 256> decodeMap(std::string_view alphabet) {
  std::array<uint8_t, 256> m{};
  m.fill(0xFF);
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

std::string encode64(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 0x3F];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[(v >> 18) & 0x3F];
  out += alphabet[(v >> 12) & 0x3F];
  if (rest == 2) out += alphabet[(v >> 6) & 0x3F];
  if (pad) out.append(rest == 2 ? "=" : "==");
  return out;
}

Error corrupt(size_t at) { return Error::msg("illegal base64 data at input byte " + std::to_string(at)); }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes one group of four symbols starting at si (RFC 4648 section 4: four symbols make three
// bytes, padding may end the last group): si advances past the group; the decoded bytes are appended
// to out.
Error decodeGroup(std::string_view src, size_t& si, const std::array<uint8_t, 256>& map, bool pad,
                    std::string& out) {
  uint8_t buf[4] = {0, 0, 0, 0};
  int len = 4;
  Error err;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return {};
      if (j == 1 || pad) return corrupt(si - static_cast<size_t>(j));
      len = j;
      break;
    }
    char in = src[si++];
    uint8_t sym = map[static_cast<unsigned char>(in)];
    if (sym != 0xFF) {
      buf[j] = sym;
      continue;
    }
    if (isLineBreak(in)) {
      --j;
      continue;
    }
    if (!pad || in != '=') return corrupt(si - 1);
    if (j < 2) return corrupt(si - 1);
    if (j == 2) {
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si == src.size()) return corrupt(src.size());
      if (src[si] != '=') return corrupt(si - 1);
      ++si;
    }
    while (si < src.size() && isLineBreak(src[si])) ++si;
    if (si < src.size()) err = corrupt(si);
    len = j;
    break;
  }
  uint32_t v = uint32_t(buf[0]) << 18 | uint32_t(buf[1]) << 12 | uint32_t(buf[2]) << 6 | uint32_t(buf[3]);
  if (len >= 2) out += static_cast<char>(v >> 16);
  if (len >= 3) out += static_cast<char>(v >> 8);
  if (len == 4) out += static_cast<char>(v);
  return err;
}

Result<std::string> decode64(std::string_view src, std::string_view alphabet, bool pad) {
  static const auto stdMap = decodeMap(kStdAlphabet);
  static const auto urlMap = decodeMap(kUrlAlphabet);
  const auto& map = alphabet == kStdAlphabet ? stdMap : urlMap;
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    if (Error e = decodeGroup(src, si, map, pad, out)) return e;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a code point in "U+0067 'g'" form; the character is left out when it is not printable.
Error invalidHexByte(char c) {
  auto b = static_cast<unsigned char>(c);
  char buf[32];
  if (b >= 0x20 && b < 0x7F) {
    std::snprintf(buf, sizeof buf, "U+%04X '%c'", b, b);
  } else if (b >= 0xA1 && b != 0xAD) {
    std::snprintf(buf, sizeof buf, "U+%04X '%c%c'", b, static_cast<char>(0xC0 | (b >> 6)),
                  static_cast<char>(0x80 | (b & 0x3F)));
  } else {
    std::snprintf(buf, sizeof buf, "U+%04X", b);
  }
  return Error::msg(std::string("encoding/hex: invalid byte: ") + buf);
}

}  // namespace

std::string base64Encode(std::string_view data) { return encode64(data, kStdAlphabet, true); }
Result<std::string> base64Decode(std::string_view text) { return decode64(text, kStdAlphabet, true); }
std::string base64UrlEncode(std::string_view data) { return encode64(data, kUrlAlphabet, false); }
Result<std::string> base64UrlDecode(std::string_view text) { return decode64(text, kUrlAlphabet, false); }

std::string hexEncode(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    int a = hexValue(text[i - 1]), b = hexValue(text[i]);
    if (a < 0) return invalidHexByte(text[i - 1]);
    if (b < 0) return invalidHexByte(text[i]);
    out += static_cast<char>(a << 4 | b);
  }
  if (text.size() % 2 == 1) {
    if (hexValue(text[i - 1]) < 0) return invalidHexByte(text[i - 1]);
    return Error::msg("encoding/hex: odd length hex string");
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    std::fputs("kivo: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

// Random bytes come straight from the kernel's generator (getrandom), the same source OpenSSL seeds
// from; asking OpenSSL instead would set up its whole random-generator machinery (providers, cipher
// lookups) on first use, which costs a short command such as `kivo send` milliseconds at every start.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("kivo: the cryptographic random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

}  // namespace kivo
