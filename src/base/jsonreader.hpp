// A validating pull reader over JSON text: the tokens of one document in order, each as a view of the
// text, without building a value and without allocating per token. It accepts exactly the documents
// parseJsonDocument accepts (a byte order mark before the value, blanks around it, strict number
// grammar with finite values, every escape and surrogate pair checked, strings of valid UTF-8 without
// raw control characters, nothing after the value but a NUL byte and whatever follows it) and refuses the opening of a container when
// `maxDepth` containers are already open. It reports no reason: a caller that must say why a text is
// refused asks parseJsonDocument.
//
//   JsonReader r(text);
//   if (r.next() != JsonToken::kBeginObject) ...;
//   for (JsonToken t = r.next(); t == JsonToken::kKey; t = r.next()) {
//     if (r.raw() == "\"name\"" && r.next() == JsonToken::kString) name = r.text();
//     else if (!r.skipValue()) ...;  // the member's value, however deep
//   }
//   if (r.next() != JsonToken::kEnd) ...;  // the document is valid only once kEnd is read
//
// After kError every call returns kError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace kivo {

enum class JsonToken : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,  // a member name, with the ':' after it already read
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEnd,  // the document's end: only blanks followed its value (or a NUL byte, and anything after it)
  kError,
};

class JsonReader {
 public:
  // `maxDepth` is at most kMaxJsonDepth.
  explicit JsonReader(std::string_view text, int maxDepth = kMaxJsonDepth);

  JsonToken next();
  // After the first token of a value (kBeginObject, kBeginArray or a scalar), reads to the value's
  // end; false when the text is invalid there. After a kKey, reads the member's value.
  bool skipValue();

  JsonToken token() const { return token_; }
  // The token's text as written: a string with its quotes and escapes, a number's digits, "{" or "]".
  std::string_view raw() const { return text_.substr(start_, end_ - start_); }
  size_t start() const { return start_; }
  size_t end() const { return end_; }
  // The containers open around the next token.
  int depth() const { return depth_; }
  // A kString's or kKey's value, escapes decoded.
  std::string text() const;
  void appendText(std::string& out) const;
  // A kString's or kKey's value without a copy when it holds no escape: a view of the text, or else the
  // value decoded into `scratch` (replacing what it held) and a view of that.
  std::string_view textView(std::string& scratch) const {
    if (!plain_ || end_ - start_ < 2) return decoded(scratch);
    return std::string_view(text_.data() + start_ + 1, end_ - start_ - 2);
  }
  // True when the kString or kKey holds no escape, so that raw() less its quotes is its value.
  bool plain() const { return plain_; }

 private:
  enum class Expect : uint8_t { kValue, kFirstValue, kFirstKey, kKey, kAfterValue, kDone };

  JsonToken fail();
  JsonToken atTextEnd();
  JsonToken value(char c);
  JsonToken key();
  JsonToken close(char c);
  bool inObject() const;
  JsonToken open(JsonToken token, bool isObject);
  std::string_view decoded(std::string& scratch) const;
  bool scanString();
  bool scanNumber();
  bool scanLiteral(std::string_view word);
  void skipBlanks();

  std::string_view text_;
  size_t at_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  int depth_ = 0;
  int maxDepth_;
  JsonToken token_ = JsonToken::kError;
  Expect expect_ = Expect::kValue;
  bool plain_ = true;
  uint64_t objects_[(kMaxJsonDepth + 63) / 64] = {};  // bit d: the container at depth d is an object
};

}  // namespace kivo
