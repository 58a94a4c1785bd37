// What the HTTP bindings (JSON-RPC and HTTP+JSON) share: the HTTP client a binding uses when it is given
// none, sending one request with the call's service parameters as headers, closing a response body,
// the response headers as service parameters, and reading JSON bodies (one value only, the result of
// SendMessage).
//
//   http::Client client = httpbinding::clientOrDefault(given);
//   http::Request req{.method = "POST", .url = url, .body = json};
//   auto resp = httpbinding::sendRequest(ctx, client, std::move(req), params);
//   if (!resp) return resp.error();  // "failed to send HTTP request: Post \"https://a.example/rpc\": ..."
//   auto body = http::readAll(*resp->body);
//   httpbinding::closeBody(ctx, *resp);
//   auto value = httpbinding::parseSingleJson(*body);
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "protocol/http/http.hpp"
#include "protocol/model/json.hpp"
#include "protocol/model/service_params.hpp"
#include "protocol/model/task.hpp"

namespace kivo::protocol::httpbinding {

// Error bodies are read to at most 1 MiB: enough for any error an agent means to send, and a bound on
// what a hostile one can make kivo hold.
inline constexpr size_t kMaxErrorBody = 1 << 20;

// The limit of one whole exchange (body included) on the client a binding makes when it is given none.
// Without a limit an agent that stops answering would hold the call for ever; three minutes leaves a
// blocking SendMessage time to finish real work. Because the limit covers the body, it also ends an
// event stream after three minutes: callers that stream longer (the command line does) pass a client
// with their own limits.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(180);

// The given client, or one on the default transport with kDefaultTimeout.
http::Client clientOrDefault(std::optional<http::Client> given);

// Sends `req` with each value of `params` added as one header field (after the request's own headers).
// An invalid URL fails with "failed to create HTTP request: ...", a failed exchange with "failed to send
// HTTP request: ..."; in both the request URL is shown without its query. Any status is a response.
Result<http::Response> sendRequest(const Context& ctx, const http::Client& client, http::Request req,
                                   const model::ServiceParams& params);

// Closes the response body; a failure is logged on ctx's logger, never returned.
void closeBody(const Context& ctx, http::Response& resp);

// Response headers as service parameters: names lower-cased, values in order.
model::ServiceParams headersAsParams(const http::Headers& headers);

// `err` carrying `params` as its service parameters when it is a protocol error (other errors, and any
// error when params is empty, come back unchanged).
Error errorWithServiceParams(const Error& err, const model::ServiceParams& params);

// The one JSON value of `text`. Only whitespace may follow it: more fails with "unexpected data after
// JSON value: <quoted start of the rest>", recognisable with is(err, errTrailingData()); malformed JSON
// fails with "invalid JSON: ...".
Result<model::Json> parseSingleJson(std::string_view text);
const Error& errTrailingData();

// The result of SendMessage (a task or a message) from the JSON the agent answered with.
Result<model::SendMessageResult> sendMessageResultFromJson(const model::Json& raw);

}  // namespace kivo::protocol::httpbinding
