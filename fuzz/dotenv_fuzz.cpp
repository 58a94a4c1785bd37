// A ".env" file, possibly one discovered in a directory the user merely works in.
#include "clicfg/clicfg.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  std::string_view text = fuzz::asText(data, size);
  auto entries = clicfg::parseDotenv(text);
  auto values = clicfg::parseDotenvConfig(text);
  // Both readers must accept or refuse the same text. The test of `values` below therefore covers
  // `entries` too, which is dereferenced later without a test of its own.
  fuzz::check(entries.ok() == values.ok(), "the two .env readers disagree");
  if (!values) return 0;
  fuzz::check(values->is_object(), "a .env document that is not an object");
  for (const auto& [key, value] : values->items()) {
    fuzz::check(value.is_string(), "a .env value that is not a text");
    (void)clicfg::displayTextOf(value);
  }
  // Checks presence rather than equal counts, since an object holds a key once even if the entries
  // repeat it.
  for (const auto& e : *entries) fuzz::check(values->contains(e.key), "an entry missing from the values");
  return 0;
}
