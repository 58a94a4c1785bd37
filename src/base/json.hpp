// Reading JSON text from anywhere outside kivo (agents, card sites, files): the one parse that refuses
// documents nested deeper than kMaxJsonDepth, so that no later recursive walk over the value (copying,
// converting, printing) can exhaust the stack.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/errors.hpp"

namespace kivo {

// The deepest nesting of arrays and objects kivo accepts: far beyond any real card, message or
// configuration, and shallow enough for every recursive walk over the value.
inline constexpr int kMaxJsonDepth = 256;

// "nested deeper than 256 levels": a document refused for its depth, recognisable with is().
const Error& errJsonTooDeep();

// Parses one JSON document. Nesting deeper than `maxDepth` (at most kMaxJsonDepth) fails while
// parsing, before any deep value exists: with errJsonTooDeep() itself at kMaxJsonDepth, and for a lower
// limit with "nested deeper than <maxDepth> levels", which is(err, errJsonTooDeep()) also recognises.
// Malformed text fails with the parser's description without its exception tag ("parse error at line
// 1, column 2: syntax error ...").
Result<nlohmann::json> parseJsonDocument(std::string_view text, int maxDepth = kMaxJsonDepth);

}  // namespace kivo
