#include "base/json.hpp"

#include <string>

namespace kivo {

const Error& errJsonTooDeep() {
  static const Error e = sentinel("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  return e;
}

namespace {

// Thrown by the builder to stop at the first container past the limit.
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

// The parser's own document builder, counting the containers open while it builds: the opening of one
// more than kMaxJsonDepth stops the parse. (A parse with a callback would do the same through a call per
// token; this keeps the builder's speed, which every event of a stream pays.)
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  explicit DepthLimitedBuilder(nlohmann::json& root) : json_sax_dom_parser(root, true) {}
  bool start_object(std::size_t n) {
    enter();
    return json_sax_dom_parser::start_object(n);
  }
  bool start_array(std::size_t n) {
    enter();
    return json_sax_dom_parser::start_array(n);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

 private:
  void enter() {
    if (depth_ >= kMaxJsonDepth) throw TooDeep{};
    ++depth_;
  }
  int depth_ = 0;
};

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
  try {
    nlohmann::json root;
    DepthLimitedBuilder builder(root);
    nlohmann::json::sax_parse(text, &builder);
    return root;
  } catch (const TooDeep&) {
    return errJsonTooDeep();
  } catch (const std::exception& e) {
    return Error::msg(parserText(e));
  }
}

}  // namespace kivo
