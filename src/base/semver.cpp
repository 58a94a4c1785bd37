/*
 * Reads a version text into its parts and ranks versions against each other. parseSemVer cuts off
 * the build, then the pre-release, then splits the dotted numbers, checking each part before it is
 * stored. Numbers stay decimal text throughout, so the comparisons rest on the ban on leading
 * zeros that parsing enforces.
 */
#include "base/semver.hpp"

#include <vector>

#include "base/strings.hpp"

namespace kivo {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isNumber(std::string_view s) { return allDigits(s) && (s.size() == 1 || s[0] != '0'); }

bool isIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when
// `numericRule` is set (pre-release).
bool validIdentifiers(std::string_view s, bool numericRule) {
  // Empty text splits into one empty identifier, so "1.2.3-" and "1.2.3+" are refused here.
  for (const std::string& id : split(s, ".")) {
    if (id.empty()) return false;
    for (char c : id)
      if (!isIdentChar(c)) return false;
    if (numericRule && allDigits(id) && !isNumber(id)) return false;
  }
  return true;
}

int compareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros more digits means a larger number: "10" beats "9" by length, although it
  // sorts lower as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // No pre-release means a finished release, which ranks above: 1.0.0 over 1.0.0-rc.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  std::vector<std::string> x = split(a, "."), y = split(b, ".");
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    bool xn = allDigits(x[i]), yn = allDigits(y[i]);
    int c;
    if (xn && yn) {
      c = compareNumbers(x[i], y[i]);
    } else if (xn != yn) {
      c = xn ? -1 : 1;
    } else {
      int raw = x[i].compare(y[i]);
      c = raw < 0 ? -1 : raw > 0 ? 1 : 0;
    }
    if (c) return c;
  }
  if (x.size() == y.size()) return 0;
  // The shared identifiers are all equal, so the longer list ranks higher: "rc.1" above "rc".
  return x.size() < y.size() ? -1 : 1;
}

}  // namespace

std::string SemVer::canonical() const {
  std::string out = "v" + major + "." + minor + "." + patch;
  if (!prerelease.empty()) out += "-" + prerelease;
  return out;
}

Result<SemVer> parseSemVer(std::string_view text) {
  auto invalid = [&] { return Error::msg("invalid semantic version " + quote(text)); };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  SemVer v;
  // The build goes first because it may hold a "-" itself: cutting "1.2.3+a-b" at "-" first would
  // take "b" for a pre-release.
  auto [core, build, hasBuild] = cut(s, "+");
  if (hasBuild) {
    if (!validIdentifiers(build, false)) return invalid();
    v.build = std::string(build);
  }
  auto [numbers, pre, hasPre] = cut(core, "-");
  if (hasPre) {
    if (!validIdentifiers(pre, true)) return invalid();
    v.prerelease = std::string(pre);
  }
  std::vector<std::string> parts = split(numbers, ".");
  if (parts.size() > 3) return invalid();
  // This also refuses "", "v" and "1..2", since split keeps empty parts and isNumber rejects them.
  for (const std::string& p : parts)
    if (!isNumber(p)) return invalid();
  if (parts.size() < 3 && (hasPre || hasBuild)) return invalid();
  v.major = parts[0];
  v.minor = parts.size() > 1 ? parts[1] : "0";
  v.patch = parts.size() > 2 ? parts[2] : "0";
  return v;
}

int compareSemVer(const SemVer& a, const SemVer& b) {
  if (int c = compareNumbers(a.major, b.major)) return c;
  if (int c = compareNumbers(a.minor, b.minor)) return c;
  if (int c = compareNumbers(a.patch, b.patch)) return c;
  return comparePrerelease(a.prerelease, b.prerelease);
}

int compareVersionText(std::string_view a, std::string_view b) {
  auto x = parseSemVer(a);
  auto y = parseSemVer(b);
  if (!x.ok() || !y.ok()) return x.ok() == y.ok() ? 0 : (x.ok() ? 1 : -1);
  return compareSemVer(*x, *y);
}

}  // namespace kivo
