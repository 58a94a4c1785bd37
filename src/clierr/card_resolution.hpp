// Classification of a failure to obtain an Agent Card: a timeout, an I/O failure, or an invalid card
// with a hint chosen by the status the card request got.
#pragma once

#include "base/errors.hpp"
#include "clierr/clierr.hpp"

namespace kivo::clierr {

inline constexpr std::string_view kCardTimeoutHint = "increase --timeout";
inline constexpr std::string_view kCardIOHint =
    "check the agent is running and the --agent-card reference is correct";
// Names every way kivo can send credentials, OAuth's sign-in last.
inline constexpr std::string_view kCardCredentialsHint =
    "pass or check credentials (--auth, --svc-param or --credential-helper); if the agent uses OAuth, run "
    "`kivo auth login` and retry with --oauth auto";
inline constexpr std::string_view kCardServerHint =
    "the agent failed to serve its card, check its logs or retry";
inline constexpr std::string_view kCardReferenceHint =
    "check the --agent-card reference (host, full card URL, or local file path)";

// The classified error for a failure to resolve an Agent Card: "failed to resolve agent card: <err>"
// (URLs redacted), with the cause kept. Callers that know better may replace the hint.
ClassifiedError cardResolutionError(const kivo::Error& err);
// The same as a kivo::Error.
kivo::Error cardResolution(const kivo::Error& err);

}  // namespace kivo::clierr
