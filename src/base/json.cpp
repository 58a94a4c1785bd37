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
  DepthLimitedBuilder(nlohmann::json& root, int maxDepth) : json_sax_dom_parser(root, true), maxDepth_(maxDepth) {}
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
    if (depth_ >= maxDepth_) throw TooDeep{};
    ++depth_;
  }
  int maxDepth_;
  int depth_ = 0;
};

}  // namespace

Result<nlohmann::json> parseJsonDocument(std::string_view text, int maxDepth) {
  if (maxDepth > kMaxJsonDepth) maxDepth = kMaxJsonDepth;
  try {
    nlohmann::json root;
    DepthLimitedBuilder builder(root, maxDepth);
    nlohmann::json::sax_parse(text, &builder);
    return root;
  } catch (const TooDeep&) {
    if (maxDepth == kMaxJsonDepth) return errJsonTooDeep();
    return withCause("nested deeper than " + std::to_string(maxDepth) + " levels", errJsonTooDeep());
  } catch (const std::exception& e) {
    return Error::msg(parserText(e));
  }
}

}  // namespace kivo
