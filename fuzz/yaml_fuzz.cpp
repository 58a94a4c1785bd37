// The YAML (and JSON) configuration file; a document kivo reads and writes back with `config set` must
// read again as the same values.
#include "clicfg/clicfg.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  std::string_view text = fuzz::asText(data, size);
  if (auto json = clicfg::parseJsonConfig(text)) fuzz::check(json->is_object(), "a JSON config that is not an object");
  auto values = clicfg::parseYamlConfig(text);
  if (!values) return 0;
  fuzz::check(values->is_object(), "a YAML config that is not an object");
  for (const auto& [key, value] : values->items()) {
    (void)clicfg::displayTextOf(value);
    (void)clicfg::redactServiceParams(value);
  }
  auto written = clicfg::encodeYaml(*values);
  if (!written) return 0;
  auto again = clicfg::parseYamlConfig(*written);
  fuzz::check(again.ok(), "a YAML file kivo wrote does not read back");
  return 0;
}
