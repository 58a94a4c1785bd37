#include "base/encoding.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// SHA-256 (FIPS 180-4) in a few lines rather than through OpenSSL: kivo hashes short texts (cache and
// session file names, PKCE verifiers), and OpenSSL's first digest sets up its provider machinery, which
// cost every `kivo hook` about a millisecond and kept libcrypto among the libraries loaded at start.
namespace {

constexpr uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t rotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one 64-byte block into the state.
void sha256Block(uint32_t state[8], const unsigned char* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25)) + ((e & f) ^ (~e & g)) +
                  kSha256Rounds[i] + w[i];
    uint32_t t2 = (rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

std::string sha256(std::string_view data) {
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t whole = data.size() / 64 * 64;
  for (size_t at = 0; at < whole; at += 64) sha256Block(state, bytes + at);
  // The tail: the remaining bytes, a one bit, zeros, and the message length in bits (big-endian), in
  // one block or two.
  unsigned char tail[128] = {};
  size_t rest = data.size() - whole;
  std::memcpy(tail, bytes + whole, rest);
  tail[rest] = 0x80;
  size_t tailSize = rest < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t at = 0; at < tailSize; at += 64) sha256Block(state, tail + at);
  std::string digest(32, '\0');
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<char>(state[i] >> (24 - 8 * j));
  }
  return digest;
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
