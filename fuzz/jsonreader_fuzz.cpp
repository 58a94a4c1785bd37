// The validating JSON pull reader against the parser it stands in for: both must accept exactly the
// same texts, and the value rebuilt from the reader's tokens (strings through its own decoding) must
// equal the parser's value.
#include <vector>

#include "base/json.hpp"
#include "base/jsonreader.hpp"
#include "fuzz/fuzz.hpp"

namespace kivo {
namespace {

// The document rebuilt from the reader's tokens; nothing when the reader refuses the text.
std::optional<nlohmann::json> rebuild(std::string_view text) {
  JsonReader r(text);
  nlohmann::json root;
  std::vector<nlohmann::json*> open;
  std::string key;
  auto place = [&](nlohmann::json value) -> nlohmann::json* {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    nlohmann::json& parent = *open.back();
    if (parent.is_object()) return &(parent[key] = std::move(value));
    parent.push_back(std::move(value));
    return &parent.back();
  };
  for (;;) {
    switch (r.next()) {
      case JsonToken::kBeginObject:
        open.push_back(place(nlohmann::json::object()));
        break;
      case JsonToken::kBeginArray:
        open.push_back(place(nlohmann::json::array()));
        break;
      case JsonToken::kEndObject:
      case JsonToken::kEndArray:
        open.pop_back();
        break;
      case JsonToken::kKey:
        key = r.text();
        break;
      case JsonToken::kString:
        place(r.text());
        break;
      case JsonToken::kNumber:
        place(nlohmann::json::parse(r.raw()));
        break;
      case JsonToken::kTrue:
        place(true);
        break;
      case JsonToken::kFalse:
        place(false);
        break;
      case JsonToken::kNull:
        place(nullptr);
        break;
      case JsonToken::kEnd:
        fuzz::check(open.empty(), "the end of the document inside a container");
        return root;
      case JsonToken::kError:
        return std::nullopt;
    }
  }
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  std::string_view text = fuzz::asText(data, size);
  auto parsed = parseJsonDocument(text);
  auto rebuilt = rebuild(text);
  fuzz::check(parsed.ok() == rebuilt.has_value(), "the reader and the parser disagree on a text");
  if (parsed.ok()) fuzz::check(*parsed == *rebuilt, "the reader's tokens make another value than the parser's");
  return 0;
}
