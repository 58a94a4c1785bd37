// Reading the two card generations: a card document of protocol 1.0 or 0.3 is rewritten into the 1.0
// JSON form, which the model's reader then decodes. Kept apart from the resolver so that it can be
// tested on documents alone.
#pragma once

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace kivo::protocol::cardfetch::detail {

// The 1.0 form of a card document of either generation (see anyGenerationParser).
Result<nlohmann::json> toV1Card(const nlohmann::json& doc);

// The 1.0 wrapper form of one security scheme value, from the 0.3 form (with "type") or the 1.0 form.
Result<nlohmann::json> toV1SecurityScheme(const nlohmann::json& value);

}  // namespace kivo::protocol::cardfetch::detail
