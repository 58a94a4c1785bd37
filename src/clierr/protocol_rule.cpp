// The protocol rule of Classify: errors that an agent answered in protocol terms. Until the client
// library's protocol errors are classified here, no error is claimed by this rule and such errors fall
// through to the I/O and internal rules.
#include "clierr/clierr.hpp"

namespace kivo::clierr {

std::optional<Error> classifyProtocol(const kivo::Error&, const std::string&) { return std::nullopt; }

}  // namespace kivo::clierr
