// A WWW-Authenticate value of an agent's 401 answer.
#include "fuzz/fuzz.hpp"
#include "protocol/oauth/oauth.hpp"

// Parses the input as a challenge list and aborts when the result breaks a size bound or the
// lower-case rule. An empty input must give no challenges at all, and an empty list passes because
// the loops have nothing to check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  std::string_view text = fuzz::asText(data, size);
  auto challenges = protocol::oauth::parseChallengeList(text);
  fuzz::check(challenges.size() <= text.size(), "more challenges than bytes");
  for (const auto& c : challenges) {
    for (char ch : c.scheme) fuzz::check(!(ch >= 'A' && ch <= 'Z'), "a scheme not in lower case");
    for (const auto& [name, value] : c.params) {
      fuzz::check(name.size() + value.size() <= text.size(), "a parameter longer than the header");
      for (char ch : name) fuzz::check(!(ch >= 'A' && ch <= 'Z'), "a parameter name not in lower case");
    }
  }
  return 0;
}
