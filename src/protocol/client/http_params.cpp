#include "protocol/client/http_params.hpp"

#include "base/strings.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::protocol::client {

model::ServiceParams headersAsParams(const http::Headers& headers) {
  model::ServiceParams params;
  for (const auto& [name, value] : headers.entries()) params.append(toLower(name), value);
  return params;
}

Error withServiceParams(const Error& err, const model::ServiceParams& params) {
  if (params.empty()) return err;
  const auto* pe = dynamic_cast<const model::ProtocolError*>(err.node());
  if (!pe) return err;
  model::ProtocolError copy = *pe;
  copy.withServiceParams(params);
  return std::move(copy).toError();
}

}  // namespace kivo::protocol::client
