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

// Parses one JSON document. Nesting deeper than kMaxJsonDepth fails with errJsonTooDeep() while
// parsing, before any deep value exists. Malformed text fails with the parser's description without
// its exception tag ("parse error at line 1, column 2: syntax error ...").
Result<nlohmann::json> parseJsonDocument(std::string_view text);

// True when no array or object in the text opens with `limit` or more containers already open around it, counting brackets outside strings. For such a text a depth check during parsing can never
// fire, so the plain parser (about twice as fast as one reporting every value to a callback) gives the
// same result; a text it rejects, even a malformed one, needs the checking parse.
bool withinJsonDepth(std::string_view text, int limit = kMaxJsonDepth);

}  // namespace kivo
