/*
 * Checks the HTTP binding's helpers without a network: parsing text that must hold exactly one
 * JSON value, sending a request with service parameters as headers, and attaching response headers
 * to protocol errors. The sending tests use a client whose transport is a function that stores the
 * request and returns a prepared answer, so they can compare what would have gone out. Names are
 * lower case as parameters and capitalised as headers.
 */
#include "protocol/httpbinding/httpbinding.hpp"

#include <gtest/gtest.h>

#include "protocol/model/errors.hpp"

namespace kivo::protocol::httpbinding {
namespace {

using model::ServiceParams;

TEST(HttpBinding, ParseSingleJsonAllowsOnlyWhitespaceAfterTheValue) {
  // The second case has a brace inside a string, which must not count as structure. An error for
  // trailing data quotes the rest from its first non-space character: "1 2" reports "2".
  struct Case {
    const char* text;
    const char* wantError;  // "" for success; otherwise the start of the message
    bool trailing = false;  // recognisable as trailing data
  } cases[] = {
      {R"({"a":1})", ""},
      {" [1, {\"b\": \"}\"}] \r\n\t", ""},
      {R"("x")", ""},
      {"42", ""},
      {R"({"a":1} {"b":2})", R"(unexpected data after JSON value: "{\"b\":2}")", true},
      {R"({"a":1}x)", R"(unexpected data after JSON value: "x")", true},
      {"1 2", R"(unexpected data after JSON value: "2")", true},
      {R"({"a":)", "invalid JSON: ", false},
      {"", "invalid JSON: ", false},
  };
  for (const Case& c : cases) {
    auto got = parseSingleJson(c.text);
    if (*c.wantError == '\0') {
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.text;
    // rfind from position 0 can match only at the start, so this is a prefix test and leaves the
    // parser's own detail open.
    EXPECT_EQ(got.error().message().rfind(c.wantError, 0), 0u) << c.text << ": " << got.error().message();
    EXPECT_EQ(is(got.error(), errTrailingData()), c.trailing) << c.text;
  }
}

// A client whose transport records the request it is given and answers with `answer`.
http::Client recordingClient(http::Request& seen, Result<int> answer) {
  // answer is copied into the function, but seen is held by reference and must outlive the client.
  return http::Client(http::transportFunc([&seen, answer](const Context&, const http::Request& req) {
    seen = req;
    if (!answer) return Result<http::Response>(answer.error());
    http::Response resp;
    resp.statusCode = *answer;
    resp.body = http::stringBody("");
    return Result<http::Response>(std::move(resp));
  }));
}

TEST(HttpBinding, SendRequestAddsServiceParamsAfterTheRequestsOwnHeaders) {
  http::Request seen;
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:1/rpc";
  req.headers.set("Content-Type", "application/json");
  ServiceParams params{{"a2a-version", {"1.0"}}, {"x-trace", {"one", "two"}}};
  auto resp = sendRequest(Context::background(), recordingClient(seen, 503), req, params);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->statusCode, 503);  // any status is a response
  // The comparison includes the order, and each value of x-trace becomes an entry of its own.
  std::vector<http::Headers::Entry> want = {
      {"Content-Type", "application/json"}, {"A2a-Version", "1.0"}, {"X-Trace", "one"}, {"X-Trace", "two"}};
  EXPECT_EQ(seen.headers.entries(), want);
}

TEST(HttpBinding, SendRequestFailuresNameTheStepAndHideTheQuery) {
  http::Request seen;
  http::Request bad;
  bad.url = "ftp://127.0.0.1/x?token=secret";
  // The transport would answer 200, so the failure must come from the check of the URL.
  auto invalid = sendRequest(Context::background(), recordingClient(seen, 200), bad, {});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message().rfind("failed to create HTTP request: parse \"ftp://127.0.0.1/x\"", 0),
            0u)
      << invalid.error().message();

  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:1/rpc?token=secret";
  auto failed = sendRequest(Context::background(), recordingClient(seen, Error::msg("boom")), req, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to send HTTP request: Post \"http://127.0.0.1:1/rpc\": boom");
}

TEST(HttpBinding, ServiceParamsFromHeadersReachOnlyProtocolErrors) {
  http::Headers headers;
  headers.add("WWW-Authenticate", "Bearer");
  headers.add("X-Trace", "a");
  headers.add("x-trace", "b");
  ServiceParams params = headersAsParams(headers);
  EXPECT_EQ(params, (ServiceParams{{"www-authenticate", {"Bearer"}}, {"x-trace", {"a", "b"}}}));

  // Attaching parameters keeps the error's identity, so the comparison with kTaskNotFound still
  // holds afterwards.
  Error protocolError = model::newProtocolError(model::kTaskNotFound);
  Error carried = errorWithServiceParams(protocolError, params);
  const auto* pe = as<model::ProtocolError>(carried);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->serviceParams, params);
  EXPECT_TRUE(is(carried, model::kTaskNotFound));

  Error plain = Error::msg("plain");
  // An error that is not a ProtocolError comes back unchanged, without the parameters.
  EXPECT_EQ(errorWithServiceParams(plain, params), plain);
}

}  // namespace
}  // namespace kivo::protocol::httpbinding
