#include "base/uuid.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/encoding.hpp"

namespace kivo {

namespace {

std::string canonical(const std::string& b) {
  std::string hex = hexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

void setVersionAndVariant(std::string& b, int version) {
  b[6] = static_cast<char>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
}

}  // namespace

std::string uuidV4() {
  std::string b = randomBytes(16);
  setVersionAndVariant(b, 4);
  return canonical(b);
}

std::string uuidV7() {
  static std::mutex mu;
  static uint64_t lastMs = 0;
  static uint16_t lastSeq = 0;
  std::string b = randomBytes(16);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  uint64_t ms = now > 0 ? static_cast<uint64_t>(now) : 0;
  uint16_t seq = static_cast<uint16_t>((static_cast<unsigned char>(b[6]) & 0x0F) << 8 | static_cast<unsigned char>(b[7]));
  {
    // RFC 9562 method 1: a 12-bit counter in rand_a, seeded at random each new millisecond, keeps the
    // order within a millisecond; when it runs out the timestamp is advanced by one.
    std::lock_guard lk(mu);
    if (ms <= lastMs) {
      ms = lastMs;
      seq = static_cast<uint16_t>(lastSeq + 1);
      if (seq > 0x0FFF) {
        ++ms;
        seq &= 0x07FF;  // restart low so the new millisecond has room to count
      }
    }
    lastMs = ms;
    lastSeq = seq;
  }
  for (int i = 0; i < 6; ++i) b[i] = static_cast<char>(ms >> (40 - 8 * i));
  b[6] = static_cast<char>(seq >> 8);
  b[7] = static_cast<char>(seq & 0xFF);
  setVersionAndVariant(b, 7);
  return canonical(b);
}

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace kivo
