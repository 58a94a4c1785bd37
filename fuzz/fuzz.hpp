// What the fuzz targets share: the input as text, a context whose logger formats every record (so the
// quoting of hostile values in log lines is exercised too) and writes it nowhere, and the check that
// stops a run when an invariant of the parser under test does not hold.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     std::string_view text = fuzz::asText(data, size);
//     auto card = parse(text);
//     fuzz::check(!card || card->name.size() <= text.size(), "a name longer than the document");
//     return 0;
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/context.hpp"
#include "base/log.hpp"

namespace kivo::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with a report when `holds` is false; libFuzzer then keeps the input that did it.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// A background context whose logger formats records at every level into /dev/null.
inline const Context& quietContext() {
  static const Context ctx = [] {
    std::FILE* sink = std::fopen("/dev/null", "w");
    log::Logger logger(log::textHandler(sink, log::Level::Debug));
    log::setDefaultLogger(logger);
    return log::withLogger(Context::background(), logger);
  }();
  return ctx;
}

}  // namespace kivo::fuzz
