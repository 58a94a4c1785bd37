// The check both card targets make: a card read from a document, written in the 1.0 form (as the card
// cache and the contact book store it) and read back by the strict parser, is the same card.
#pragma once

#include "fuzz/fuzz.hpp"
#include "protocol/cardfetch/cardfetch.hpp"
#include "protocol/model/card.hpp"

namespace kivo::fuzz {

inline void checkCardRoundTrip(const protocol::cardfetch::Parser& parser, std::string_view document) {
  namespace model = protocol::model;
  auto card = parser(document);
  if (!card) {
    (void)card.error().message();
    return;
  }
  std::string written = model::dumpJson(model::toJson(*card));
  auto again = protocol::cardfetch::strictParser()(written);
  check(again.ok(), "a card kivo wrote does not read back");
  check(*again == *card, "a card reads back different from what was written");
}

}  // namespace kivo::fuzz
