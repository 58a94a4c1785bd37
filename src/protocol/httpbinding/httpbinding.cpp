/*
 * Carries out the HTTP steps that the JSON bindings have in common. A request goes out with the
 * service parameters as headers, and the answer is handed back still open, so the caller reads the
 * body first and then calls closeBody. Body text passes through parseSingleJson, which finds the
 * end of the first value with a small scanner before the real parser runs. The resulting JSON can
 * then be narrowed to a task or a message. No call leaves state behind for the next one.
 */
#include "protocol/httpbinding/httpbinding.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::protocol::httpbinding {

using namespace model;

// ---- exchanges ------------------------------------------------------------------------------------

http::Client clientOrDefault(std::optional<http::Client> given) {
  if (given) return *given;
  return http::Client(http::defaultTransport(), kDefaultTimeout);
}

Result<http::Response> sendRequest(const Context& ctx, const http::Client& client, http::Request req,
                                   const ServiceParams& params) {
  if (Error e = http::validateUrl(req.url))
    return wrap(http::stripUrlQuery(e), "failed to create HTTP request");
  for (const auto& [name, values] : params) {
    for (const std::string& v : values) req.headers.add(name, v);
  }
  auto resp = client.send(ctx, std::move(req));
  if (!resp) return wrap(http::stripUrlQuery(resp.error()), "failed to send HTTP request");
  return resp;
}

void closeBody(const Context& ctx, http::Response& resp) {
  // The body may be gone already, for example after it was moved into an event reader; there is
  // nothing to close then.
  if (!resp.body) return;
  if (Error e = resp.body->close())
    log::from(ctx).error("failed to close http response body", {{"error", e}});
}

// ---- service parameters ---------------------------------------------------------------------------

ServiceParams headersAsParams(const http::Headers& headers) {
  ServiceParams params;
  // HTTP header names ignore case, so lower-casing brings "X-Id" and "x-id" together under one
  // name.
  for (const auto& [name, value] : headers.entries()) params.append(toLower(name), value);
  return params;
}

Error errorWithServiceParams(const Error& err, const ServiceParams& params) {
  if (params.empty()) return err;
  // A null node also ends up here as null, so an error without one comes back as it is.
  const auto* pe = dynamic_cast<const ProtocolError*>(err.node());
  if (!pe) return err;
  // The node is const, so the parameters go on a copy and `err` itself stays as it was.
  ProtocolError copy = *pe;
  copy.withServiceParams(params);
  return std::move(copy).toError();
}

// ---- JSON bodies ----------------------------------------------------------------------------------

namespace {

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offset just past the first JSON value of text (syntax is checked later by the parser): a string,
// an object or array with its nesting (strings inside taken into account), or a bare token.
size_t endOfFirstValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  // Blank text has no value to cut out; parseSingleJson then gives the parser the whole text and
  // returns its error.
  if (i == text.size()) return i;
  int depth = 0;
  bool inString = false;
  // For {"a":"}"} x the brace at offset 6 lies inside a string and is passed over; the one at 8
  // brings the depth back to 0, so the result is 9.
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Bracket kinds are not matched with each other: [} ends at offset 2 and is left for the
      // parser to reject. A stray closer takes the depth below 0 and ends the value as well.
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (isJsonSpace(c) || c == ',' || c == ':')) {
      // Ends a bare token: "12 34" gives 2.
      return i;
    }
  }
  return text.size();
}

}  // namespace

const Error& errTrailingData() {
  // Built on first use, so initialisers in other files can call this at any time.
  static const Error e = sentinel("unexpected data after JSON value");
  return e;
}

Result<Json> parseSingleJson(std::string_view text) {
  size_t end = endOfFirstValue(text);
  std::string_view rest = trim(text.substr(end));
  // The value is parsed before the rest is reported, so malformed JSON is named as such even when
  // more text follows it.
  auto value = parseJson(rest.empty() ? text : text.substr(0, end));
  if (!value) return value.error();
  if (rest.empty()) return value;
  // At most 64 bytes of the rest are quoted, which keeps the message short for a large body.
  return withCause(errTrailingData().message() + ": " + quote(rest.substr(0, 64)), errTrailingData());
}

Result<SendMessageResult> sendMessageResultFromJson(const Json& raw) {
  // The answer is decoded with the record of streamed events; the kinds that only a stream may
  // carry are then refused below.
  auto response = fromJson<StreamResponse>(raw);
  if (!response) {
    return withCause("result violates A2A spec - could not determine type: " + response.error().message() +
                         "; data: " + dumpJson(raw),
                     response.error());
  }
  if (auto* task = std::get_if<Task>(&response->event)) return SendMessageResult(std::move(*task));
  if (auto* msg = std::get_if<Message>(&response->event)) return SendMessageResult(std::move(*msg));
  return Error::msg("result violates A2A spec - expected Task or Message, got " +
                    std::string(typeName(response->event)) + ": " + dumpJson(raw));
}

}  // namespace kivo::protocol::httpbinding
