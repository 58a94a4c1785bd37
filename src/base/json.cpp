#include "base/json.hpp"

#include <string>

namespace kivo {

const Error& errJsonTooDeep() {
  static const Error e = sentinel("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  return e;
}

namespace {

// Thrown by the parser callback to stop at the first container past the limit.
struct TooDeep {};

// nlohmann's exception texts start with "[json.exception.<kind>.<id>] "; the rest is the useful part.
std::string parserText(const std::exception& e) {
  std::string_view s = e.what();
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace

bool withinJsonDepth(std::string_view text, int limit) {
  int open = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (open >= limit) return false;
      ++open;
    } else if ((c == ']' || c == '}') && open > 0) {
      --open;
    }
  }
  return true;
}

Result<nlohmann::json> parseJsonDocument(std::string_view text) {
  if (withinJsonDepth(text)) {
    try {
      return nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      return Error::msg(parserText(e));
    }
  }
  // The parser reports each container's start with the number of containers already open around it.
  auto limitDepth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    bool opens = event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text, limitDepth);
  } catch (const TooDeep&) {
    return errJsonTooDeep();
  } catch (const std::exception& e) {
    return Error::msg(parserText(e));
  }
}

}  // namespace kivo
