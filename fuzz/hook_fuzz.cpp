// One event of an agent harness on the hook's standard input: the tool call or prompt it describes, the
// origins found in its text, and the context line written back. Nothing is remembered between runs (no
// session directory) and no prober starts; origins the hook would probe are only counted.
#include "discover/hook.hpp"
#include "fuzz/fuzz.hpp"
#include "protocol/model/json.hpp"

namespace kivo {
namespace {

const discover::Hook& fuzzHook() {
  static const discover::Hook hook = [] {
    discover::Hook h;
    h.contacts = discover::blockOfContacts(
        {{.name = "weather", .note = "forecasts", .origin = "https://weather.example"},
         {.name = "fin", .origin = "http://127.0.0.1:8080", .displayName = "Finance"}});
    h.spawn = [](const std::vector<std::string>& origins) {
      fuzz::check(origins.size() <= discover::kMaxNewOrigins, "more new origins than allowed");
      return Error{};
    };
    h.now = [] { return Timestamp{} + std::chrono::hours(24 * 365 * 56); };
    h.sleep = [](Duration) {};
    return h;
  }();
  return hook;
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  auto out = fuzzHook().run(fuzz::asText(data, size));
  if (!out || out->empty()) return 0;
  fuzz::check(out->back() == '\n' && out->find('\n') == out->size() - 1, "hook output is not one line");
  fuzz::check(protocol::model::parseJson(*out).ok(), "hook output is not JSON");
  return 0;
}
