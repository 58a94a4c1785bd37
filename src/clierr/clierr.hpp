// Classified errors: every failure of kivo ends as one ClassifiedError with a stable code that scripts and
// agents can test, a message, an optional hint, an optional protocol reason code and the process exit
// code. Commands return classified errors where they know the class (usage errors above all) and plain
// errors elsewhere; classify turns whatever reaches the top into one.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace kivo::clierr {

// Codes.
inline constexpr std::string_view kUsage = "KIVOCLI_ERR_USAGE";
inline constexpr std::string_view kIO = "KIVOCLI_ERR_IO";
inline constexpr std::string_view kCardInvalid = "KIVOCLI_ERR_CARD_INVALID";
inline constexpr std::string_view kTimeout = "KIVOCLI_ERR_TIMEOUT";
inline constexpr std::string_view kProtocol = "KIVOCLI_ERR_PROTOCOL";
inline constexpr std::string_view kInternal = "KIVOCLI_ERR_INTERNAL";
inline constexpr std::string_view kAuthFailed = "KIVOCLI_ERR_AUTH_FAILED";
inline constexpr std::string_view kCredentialsMissing = "KIVOCLI_ERR_CREDENTIALS_MISSING";

// exitCode codes.
inline constexpr int kExitProtocol = 1;  // protocol error from the agent, or internal error
inline constexpr int kExitUsage = 2;
inline constexpr int kExitIO = 3;
inline constexpr int kExitAuth = 4;  // invalid card, failed authentication, missing credentials
inline constexpr int kExitTimeout = 5;

// Hints.
inline constexpr std::string_view kSkillHint =
    "if you are an agent, your kivo skill may be out of date \xE2\x80\x94 run `kivo skill` for the current "
    "commands and update your local copy";
inline constexpr std::string_view kTimeoutHint =
    "increase --timeout, or start the task with --async and follow it later";
inline constexpr std::string_view kIOHint = "check connectivity or whether the agent is running";
inline constexpr std::string_view kTLSMismatchHint =
    "the agent may not use TLS; pass --insecure to allow plaintext gRPC connections";

// A classified error. It is an error node of its own, so it travels inside kivo::Error through any
// wrapping: is()/as<>() still reach its cause, and classify finds it (and keeps it) at any depth.
class ClassifiedError final : public kivo::ErrorNode {
 public:
  ClassifiedError() = default;
  ClassifiedError(std::string code, std::string message, std::string hint, int exit, kivo::Error cause = {},
                  std::string a2aCode = {})
      : code(std::move(code)),
        text(std::move(message)),
        hint(std::move(hint)),
        a2aCode(std::move(a2aCode)),
        exitCode(exit),
        err(std::move(cause)) {}

  std::string code;
  std::string text;
  std::string hint;
  std::string a2aCode;  // reason code of a protocol error; empty for other errors
  int exitCode = 1;
  kivo::Error err;  // the cause

  // The text is the message alone.
  std::string message() const override { return text; }
  std::vector<kivo::Error> unwrap() const override;
  // {"error": {"code", "message", "hint" (when set), "a2aCode" (when set)}}
  nlohmann::ordered_json toJson() const;
  // This classified error as a kivo::Error (a copy).
  kivo::Error toError() const;
};

// A classified error as a kivo::Error.
kivo::Error make(std::string code, std::string message, std::string hint, int exit, kivo::Error cause = {},
                 std::string a2aCode = {});

// A usage error: code KIVOCLI_ERR_USAGE, exit 2, the skill hint.
kivo::Error usage(std::string message);
// The same with another hint (for the few callers that know a more specific one).
kivo::Error usageWithHint(std::string message, std::string hint);

// The classified form of any error; none for no error. A classified ClassifiedError anywhere in the chain is
// returned unchanged. Otherwise: deadline exceeded -> timeout (5); a TLS client that met a plaintext
// server -> I/O (3) with the --insecure hint; a protocol error of the client library -> protocol (1)
// with its reason code; an I/O condition -> I/O (3); anything else -> internal (1). Messages have the
// URLs of failed requests redacted.
std::optional<ClassifiedError> classify(const kivo::Error& err);

// True when the error is, or wraps, an I/O condition: a connection refused or reset, a broken or
// closed pipe, an unexpected end of stream, or another network failure reported by our HTTP or gRPC
// layers (see io.cpp).
bool isIOError(const kivo::Error& err);
// True when the error is, or wraps, the deadline-exceeded condition of a Context.
bool isDeadline(const kivo::Error& err);

// The error's message with every URL that a failed request named replaced by its redacted form.
std::string redactedMessage(const kivo::Error& err);

// A URL text that is safe to print: the query (and anything after "?") dropped, a password replaced
// by "***".
std::string redactUrl(std::string_view text);

// Hook for the classification of protocol errors answered by an agent (the reason-code rule). Returns
// the classified error when `err` is or wraps a protocol error of the client library, else none.
// `message` is the already redacted message. Implemented in protocol_rule.cpp.
std::optional<ClassifiedError> classifyProtocol(const kivo::Error& err, const std::string& message);

}  // namespace kivo::clierr
