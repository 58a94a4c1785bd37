/*
 * Cuts JSON text apart and joins it again by byte index, without building a document of the
 * values. The skip functions take the index where a piece starts and return the one just past it;
 * walkItems uses them to step through an object or list for the two split functions. Only member
 * names are decoded, so that they can serve as map keys. Indenting is a separate single pass that
 * follows the brackets. No state is kept between calls, and grammar is not checked, so text has to
 * be parsed before it comes here.
 */
#include "contacts/detail.hpp"

#include "base/json.hpp"
#include "protocol/model/json.hpp"

namespace kivo::contacts::detail {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view t, size_t i) {
  // The mark is passed over only at index 0, the start of the text.
  if (i == 0 && t.substr(0, kByteOrderMark.size()) == kByteOrderMark) i = kByteOrderMark.size();
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The end of the string that starts at t[i] (a '"').
size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value that starts at t[i].
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One count serves both kinds of bracket, which is enough when they are known to match.
    // Strings are jumped over whole: in {"a":["]"]} the count goes 1, 2, 1, 0 and the quoted
    // bracket is not seen.
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

// Walks the items of the object or list that starts at the first non-blank byte of t, calling
// item(start, end) for each; an object's items are its member names, each followed by ":" and a value
// the callback skips itself. Returns false when t holds another value.
template <class Fn>
bool walkItems(std::string_view t, char open, char close, Fn&& item) {
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != open) return false;
  i = skipSpace(t, i + 1);
  if (i < t.size() && t[i] == close) return true;
  while (i < t.size()) {
    // The callback returns the index past its item. Returning the text's size ends the walk, which
    // is how splitObject stops on a bad name.
    i = skipSpace(t, item(i));
    if (i >= t.size() || t[i] != ',') break;
    i = skipSpace(t, i + 1);
  }
  return true;
}

void newLine(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

Result<RawMembers> splitObject(std::string_view text) {
  RawMembers members;
  Error failed;
  bool isObject = walkItems(text, '{', '}', [&](size_t start) {
    size_t nameEnd = skipString(text, start);
    auto name = parseJsonDocument(text.substr(start, nameEnd - start));
    if (!name.ok() || !name->is_string()) {
      if (!failed) failed = Error::msg("malformed member name");
      return text.size();
    }
    size_t colon = skipSpace(text, nameEnd);
    // Steps over one byte, taken to be the colon.
    size_t valueStart = skipSpace(text, colon + 1);
    size_t valueEnd = skipValue(text, valueStart);
    members[name->get<std::string>()] = std::string(text.substr(valueStart, valueEnd - valueStart));
    return valueEnd;
  });
  if (!isObject) return Error::msg("not a JSON object");
  if (failed) return failed;
  return members;
}

Result<std::vector<std::string>> splitList(std::string_view text) {
  std::vector<std::string> items;
  bool isList = walkItems(text, '[', ']', [&](size_t start) {
    size_t end = skipValue(text, start);
    items.emplace_back(text.substr(start, end - start));
    return end;
  });
  if (!isList) return Error::msg("not a JSON list");
  return items;
}

protocol::model::Json kindSample(JsonToken first) {
  using protocol::model::Json;
  switch (first) {
    case JsonToken::kBeginObject:
      return Json::object();
    case JsonToken::kBeginArray:
      return Json::array();
    case JsonToken::kString:
      return "";
    case JsonToken::kNumber:
      return 0;
    case JsonToken::kTrue:
    case JsonToken::kFalse:
      return false;
    default:
      return nullptr;
  }
}

std::string joinObject(const RawMembers& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // More than the opening brace means a member came before.
    if (out.size() > 1) out += ',';
    out += protocol::model::dumpJson(protocol::model::Json(name));
    out += ':';
    out += value;
  }
  return out + "}";
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out + "]";
}

std::string indentJson(std::string_view text, int level) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  int depth = level;
  // The line break waits for the next token, because only that shows whether the brackets are
  // empty.
  bool opened = false;  // an object or list has just been opened: indent before its first item
  for (size_t i = skipSpace(text, 0); i < text.size(); i = skipSpace(text, i)) {
    char c = text[i];
    if (opened && c != '}' && c != ']') {
      opened = false;
      newLine(out, ++depth);
    }
    if (c == '"') {
      size_t end = skipString(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      out += c;
      opened = true;
    } else if (c == '}' || c == ']') {
      // For {"a":[]} the ']' finds opened still set and stays beside its '['; the '}' finds it
      // cleared, goes back to depth 0 and starts a new line.
      if (opened) {
        opened = false;  // empty: stays on its line
      } else {
        newLine(out, --depth);
      }
      out += c;
    } else if (c == ',') {
      out += c;
      newLine(out, depth);
    } else if (c == ':') {
      out += ": ";
    } else {
      // Numbers and literals are copied here one byte at a time.
      out += c;
    }
  }
  return out;
}

}  // namespace kivo::contacts::detail
