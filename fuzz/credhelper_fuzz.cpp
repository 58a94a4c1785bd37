// What a credential helper writes on its standard output.
#include "credhelper/credhelper.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  auto response = credhelper::readResponse(fuzz::asText(data, size));
  if (!response) {
    (void)response.error().message();
    return 0;
  }
  (void)response->expired();
  return 0;
}
