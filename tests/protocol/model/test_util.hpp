// Helpers shared by the model tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "protocol/model/json.hpp"

namespace kivo::protocol::model {

// Reads the record from `text` and writes it back: the result must be the same JSON, key order included.
template <class T>
T expectRoundTrip(const std::string& text) {
  Result<T> r = fromJsonText<T>(text);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return T{};
  EXPECT_EQ(dumpJson(toJson(*r)), dumpJson(OrderedJson::parse(text)));
  return r.take();
}

}  // namespace kivo::protocol::model
