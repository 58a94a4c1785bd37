// The two-generation card parser: documents in the 0.3 form (and the 1.0 form) read into 1.0 cards.
#include "fuzz/card_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = kivo::protocol::cardfetch::anyGenerationParser();
  kivo::fuzz::checkCardRoundTrip(parser, kivo::fuzz::asText(data, size));
  return 0;
}
