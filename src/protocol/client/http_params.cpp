/*
 * Turns response headers into service parameters, attaches such parameters to protocol errors, and
 * reads a SendMessage answer by parsing it as a stream response and accepting only two of its
 * event types.
 */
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
  // The parameters go onto a copy, so the error passed in keeps its own.
  model::ProtocolError copy = *pe;
  copy.withServiceParams(params);
  return std::move(copy).toError();
}

Result<model::SendMessageResult> sendMessageResultFromJson(const model::Json& raw) {
  auto response = model::fromJson<model::StreamResponse>(raw);
  if (!response) {
    return withCause("result violates A2A spec - could not determine type: " + response.error().message() +
                         "; data: " + model::dumpJson(raw),
                     response.error());
  }
  if (auto* task = std::get_if<model::Task>(&response->event)) return model::SendMessageResult(std::move(*task));
  if (auto* msg = std::get_if<model::Message>(&response->event)) {
    return model::SendMessageResult(std::move(*msg));
  }
  // An update event parses well as a stream response but is no valid answer to SendMessage, so the
  // error names its type and shows the data.
  return Error::msg("result violates A2A spec - expected Task or Message, got " +
                    std::string(model::typeName(response->event)) + ": " + model::dumpJson(raw));
}

}  // namespace kivo::protocol::client
