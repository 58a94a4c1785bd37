// Formatting helpers for messages, on top of fmt: "{}" of an Error prints its message (the %v and %w
// verbs of messages), errorf builds an error from a format, and errorfWith keeps causes in the chain
// the way a %w does. %q is quote() from errors.hpp; %d is "{}" of an integer.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/strings.hpp"

template <>
struct fmt::formatter<kivo::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kivo::Error& err, FormatContext& ctx) const {
    std::string text = err ? err.message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

namespace kivo {

// An error whose message is formatted: errorf("invalid --output {} (want text or json)", quote(v)).
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::msg(fmt::format(f, std::forward<A>(args)...));
}

// An error with a formatted message that keeps `cause` in its chain, for messages with one %w that is
// not simply "text: cause" (for example "credential helper %q: %w: %s").
template <class... A>
Error errorfWith(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return withCause(fmt::format(f, std::forward<A>(args)...), cause);
}

// An error with its own message and several causes, every one of them found by is() and as<T>()
// (a message with more than one %w, such as "%w: %w"). Empty causes are dropped.
Error withCauses(std::string message, const std::vector<Error>& causes);

// %v of a list of texts: "[a b c]".
std::string formatList(const std::vector<std::string>& items);

}  // namespace kivo
