/*
 * Builds the error nodes behind Error handles and searches the trees they form. Each builder turns
 * a text, and causes where given, into an immutable node; unwrap() exposes those causes and walk()
 * follows them depth first. is() and findIf() both rest on walk() and differ in the predicate they
 * hand it.
 */
#include "base/errors.hpp"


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

// Tests a node before its causes, so the outermost match wins. The handles unwrap() returns are
// temporary copies, but the nodes above keep their own, so a pointer found through them stays
// valid while err lives. The depth cap bounds the recursion.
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

Error Error::msg(std::string text) { return makeError<TextError>(std::move(text)); }

std::string Error::message() const { return node_ ? node_->message() : std::string(); }

Error sentinel(std::string text) { return Error::msg(std::move(text)); }

Error wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  std::string text(context);
  text += ": ";
  text += cause.message();
  return makeError<CausedError>(std::move(text), cause);
}

Error withCause(std::string message, const Error& cause) {
  // Unlike wrap(), an empty cause still yields an error here, just one without a cause.
  if (!cause) return Error::msg(std::move(message));
  return makeError<CausedError>(std::move(message), cause);
}

Error join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const Error& e : errors)
    if (e) kept.push_back(e);
  if (kept.empty()) return {};
  return makeError<JoinedError>(std::move(kept));
}

bool is(const Error& err, const Error& target) {
  // An empty target stands for success, so it matches only an empty err.
  if (!target) return !err;
  const ErrorNode* t = target.node();
  // The node in the chain is asked whether it matches, not the target.
  return walk(err, [t](const ErrorNode* n) { return n == t || n->matches(t); }) != nullptr;
}

namespace detail {
const ErrorNode* findIf(const Error& err, bool (*pred)(const ErrorNode*)) { return walk(err, pred); }
}  // namespace detail

}  // namespace kivo
