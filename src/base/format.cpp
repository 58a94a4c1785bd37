/*
 * Builds errors that carry several causes under one message, and bracketed lists for message text.
 */
#include "base/format.hpp"

namespace kivo {

namespace {

class MultiCauseError final : public ErrorNode {
 public:
  MultiCauseError(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string message() const override { return text_; }
  std::vector<Error> unwrap() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

Error withCauses(std::string message, const std::vector<Error>& causes) {
  std::vector<Error> kept;
  for (const Error& e : causes)
    if (e) kept.push_back(e);
  // With no cause left this still returns an error, unlike join(), because the message stands on
  // its own.
  return makeError<MultiCauseError>(std::move(message), std::move(kept));
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The space goes before each item but the first, so no items give "[]".
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace kivo
