// Errors are values: an Error is a cheap shared handle to an immutable error node (empty means success),
// and Result<T> holds either a value or an Error. Kinds are recognised by identity through any depth of
// wrapping and joining: sentinels with is(), typed nodes with as<T>().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

class Error;

// One node of an error chain. Subclass it for typed errors; override unwrap() to expose causes and
// matches() to claim identity with another node (used by records that carry a sentinel kind).
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string message() const = 0;
  virtual std::vector<Error> unwrap() const;
  virtual bool matches(const ErrorNode* target) const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error with a message and no cause.
  static Error msg(std::string text);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  std::string message() const;
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Builds a typed error node: makeError<MyError>(args...).
template <class T, class... A>
Error makeError(A&&... args) {
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// A sentinel: a named kind compared by identity. Create once (a static) and return it or wrap it.
Error sentinel(std::string text);

// "context: cause". An empty cause gives an empty error (and costs no copy of the context).
Error wrap(const Error& cause, std::string_view context);
// All non-empty errors, one message per line; empty when none; the single error itself when only one.
Error join(const std::vector<Error>& errors);
// An error with its own message (which writes the cause's text in itself when it should show) that
// keeps `cause` in the chain, so that is() and as() still find it.
Error withCause(std::string message, const Error& cause);

// True when target's node appears anywhere in err's chain (or a node claims to match it).
bool is(const Error& err, const Error& target);

namespace detail {
const ErrorNode* findIf(const Error& err, bool (*pred)(const ErrorNode*));
}

// The first node of type T in err's chain, depth first, or nullptr.
template <class T>
const T* as(const Error& err) {
  const ErrorNode* n = detail::findIf(err, [](const ErrorNode* x) { return dynamic_cast<const T*>(x) != nullptr; });
  return dynamic_cast<const T*>(n);
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : value_(value) {}       // NOLINT: implicit by design
  Result(T&& value) : value_(std::move(value)) {}  // NOLINT: implicit by design (one move, not two)
  Result(Error err) : err_(std::move(err)) {      // NOLINT: implicit by design
    if (!err_) err_ = Error::msg("internal error: empty error in Result");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T take() { return std::move(*value_); }
  T valueOr(T fallback) const { return ok() ? *value_ : fallback; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace kivo
