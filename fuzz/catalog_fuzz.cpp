// An AI Catalog document as a site serves it: the records of catalogdoc, the entries kivo lists (with
// their references resolved and their texts made safe for a terminal), and the latest version of each.
#include <string>

#include "aicatalog/aicatalog.hpp"
#include "fuzz/fuzz.hpp"
#include "protocol/catalogdoc/catalogdoc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  namespace catalogdoc = protocol::catalogdoc;
  std::string_view text = fuzz::asText(data, size);
  if (auto doc = catalogdoc::parseJsonLimited(text)) {
    if (auto catalog = protocol::model::fromJson<catalogdoc::AICatalog>(*doc)) {
      for (const auto& e : catalog->entries) (void)catalogdoc::getLatest(catalog->entries, e.identifier);
    }
  }
  (void)aicatalog::isCatalogDocument(text);
  auto entries = aicatalog::parse("https://catalog.example/.well-known/ai-catalog.json", text);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    (void)aicatalog::entryUrl(e);
    std::string shown = aicatalog::displayText(e.name()) + aicatalog::displayText(e.description);
    for (size_t i = 0; i < shown.size(); ++i) {
      auto c = static_cast<unsigned char>(shown[i]);
      bool c1 = c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xA0;
      fuzz::check(c >= 0x20 && c != 0x7F && !c1, "a control character in display text");
    }
  }
  auto agents = aicatalog::agentsOf(*entries);
  if (!agents.empty()) (void)aicatalog::findAgent(*entries, agents.front().identifier, "fuzz");
  (void)aicatalog::search(*entries, "a");
  return 0;
}
