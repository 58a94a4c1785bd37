/*
 * Single characters and blocks both go through pass(), which adds them to the held tail, escapes
 * the part that ends on a whole UTF-8 character and sends it on, while sync() empties the tail and
 * then flushes the target.
 */
#include "output/terminal.hpp"

#include "base/strings.hpp"

namespace kivo::output {

bool EscapingBuf::pass(std::string_view text) {
  pending_.append(text);
  size_t complete = utf8Boundary(pending_, pending_.size());
  std::string safe = escapeControls(std::string_view(pending_).substr(0, complete));
  pending_.erase(0, complete);
  auto n = static_cast<std::streamsize>(safe.size());
  // The count checked is that of the escaped text, which can be longer than the input. Without a
  // target the text is dropped and still counts as written.
  return !target_ || target_->sputn(safe.data(), n) == n;
}

void EscapingBuf::setTarget(std::streambuf* target) {
  sync();
  target_ = target;
}

EscapingBuf::int_type EscapingBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  char c = traits_type::to_char_type(ch);
  return pass(std::string_view(&c, 1)) ? ch : traits_type::eof();
}

std::streamsize EscapingBuf::xsputn(const char* s, std::streamsize n) {
  return pass(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
}

int EscapingBuf::sync() {
  // An unfinished sequence that no further bytes complete is not UTF-8: its bytes show as escapes.
  std::string safe = escapeControls(pending_);
  pending_.clear();
  if (!target_) return 0;
  auto n = static_cast<std::streamsize>(safe.size());
  if (target_->sputn(safe.data(), n) != n) return -1;
  return target_->pubsync();
}

}  // namespace kivo::output
