#include "base/errors.hpp"

#include <cstdint>
#include <cstdio>

namespace kivo {

std::vector<Error> ErrorNode::unwrap() const { return {}; }
bool ErrorNode::matches(const ErrorNode*) const { return false; }

namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class CausedError final : public ErrorNode {
 public:
  CausedError(std::string t, Error cause) : text_(std::move(t)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  std::vector<Error> unwrap() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinedError final : public ErrorNode {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].message();
    }
    return out;
  }
  std::vector<Error> unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

template <class F>
const ErrorNode* walk(const Error& err, F&& pred, int depth = 0) {
  if (!err || depth > 10000) return nullptr;
  const ErrorNode* n = err.node();
  if (pred(n)) return n;
  for (const Error& c : n->unwrap()) {
    if (const ErrorNode* found = walk(c, pred, depth + 1)) return found;
  }
  return nullptr;
}

}  // namespace

Error Error::msg(std::string text) { return make_error<TextError>(std::move(text)); }

std::string Error::message() const { return node_ ? node_->message() : std::string(); }

Error sentinel(std::string text) { return Error::msg(std::move(text)); }

Error wrap(const Error& cause, std::string context) {
  if (!cause) return {};
  std::string text = std::move(context);
  text += ": ";
  text += cause.message();
  return make_error<CausedError>(std::move(text), cause);
}

Error withCause(std::string message, const Error& cause) {
  if (!cause) return Error::msg(std::move(message));
  return make_error<CausedError>(std::move(message), cause);
}

Error join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const Error& e : errors)
    if (e) kept.push_back(e);
  if (kept.empty()) return {};
  return make_error<JoinedError>(std::move(kept));
}

bool is(const Error& err, const Error& target) {
  if (!target) return !err;
  const ErrorNode* t = target.node();
  return walk(err, [t](const ErrorNode* n) { return n == t || n->matches(t); }) != nullptr;
}

namespace detail {
const ErrorNode* findIf(const Error& err, bool (*pred)(const ErrorNode*)) { return walk(err, pred); }
}  // namespace detail

// ---- quoting --------------------------------------------------------------------------------------

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its width, or -1 with width 1 when
// the bytes are not valid UTF-8 (overlong forms and surrogates included).
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {-1, 1};
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, need + 1};
}

// Printable in the sense of Go's unicode.IsPrint for the ranges a command line meets: letters, marks,
// numbers, punctuation and symbols, plus the ASCII space. Control, format, separator (other than
// U+0020), surrogate, private-use and non-character code points are not printable.
bool isPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;                // soft hyphen
  if (r == 0x34F || r == 0x61C || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width/directional format marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0x1680) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags and variation selectors supplement
  if (r >= 0xF0000) return false;                  // supplementary private use
  return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  out += prefix;
  out += buf;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = decodeRune(s, i);
    if (r < 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            appendHex(out, "\\x", static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            appendHex(out, "\\u", static_cast<uint32_t>(r), 4);
          } else {
            appendHex(out, "\\U", static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

}  // namespace kivo
