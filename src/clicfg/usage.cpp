#include "clicfg/detail.hpp"

namespace kivo::clicfg::detail {

// Placeholder until the classified-error module lands: a plain error with the same message.
Error usageError(std::string message) { return Error::msg(std::move(message)); }

}  // namespace kivo::clicfg::detail
