// The strict card parser: a document in the 1.0 form.
#include "fuzz/card_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = kivo::protocol::cardfetch::strictParser();
  kivo::fuzz::checkCardRoundTrip(parser, kivo::fuzz::asText(data, size));
  return 0;
}
