// Classification of protocol errors answered by an agent and of card-resolution failures.
#include <gtest/gtest.h>

#include "base/context.hpp"
#include "clierr/card_resolution.hpp"
#include "clierr/clierr.hpp"
#include "protocol/cardfetch/cardfetch.hpp"
#include "protocol/http/http.hpp"
#include "protocol/model/errors.hpp"

namespace {

using namespace kivo;
namespace model = kivo::protocol::model;
namespace http = kivo::protocol::http;

TEST(ProtocolRule, ReasonCodeFromTheKind) {
  struct Case {
    const char* name;
    Error err;
    std::string code;
    std::string a2aCode;
    int exit;
  };
  const Case cases[] = {
      {"task not found", wrap(model::newProtocolError(model::kTaskNotFound), "failed to get task"),
       "KIVOCLI_ERR_PROTOCOL", "TASK_NOT_FOUND", 1},
      {"permission denied", model::newProtocolError(model::kUnauthorized, "no"), "KIVOCLI_ERR_PROTOCOL",
       "UNAUTHORIZED", 1},
      {"a cause of no kind", model::newProtocolError(Error::msg("rpc canceled")), "KIVOCLI_ERR_PROTOCOL",
       "INTERNAL_ERROR", 1},
      {"deadline first", model::newProtocolError(errDeadlineExceeded()), "KIVOCLI_ERR_TIMEOUT", "", 5},
  };
  for (const auto& c : cases) {
    auto classified = clierr::classify(c.err);
    ASSERT_TRUE(classified) << c.name;
    EXPECT_EQ(classified->code, c.code) << c.name;
    EXPECT_EQ(classified->a2aCode, c.a2aCode) << c.name;
    EXPECT_EQ(classified->exitCode, c.exit) << c.name;
    if (c.code == "KIVOCLI_ERR_PROTOCOL") {
      EXPECT_EQ(classified->hint, "") << c.name;
      EXPECT_EQ(classified->text, c.err.message()) << c.name;
      EXPECT_FALSE(classified->toJson()["error"].contains("hint")) << c.name;
      EXPECT_EQ(classified->toJson()["error"]["a2aCode"], c.a2aCode) << c.name;
    }
  }
}

TEST(CardResolution, CodeAndHintByCondition) {
  auto status = [](int code, const char* text) {
    return wrap(makeError<protocol::cardfetch::StatusNotOkError>(code, text), "outer");
  };
  struct Case {
    const char* name;
    Error err;
    std::string code;
    int exit;
    std::string_view hint;
  };
  const Case cases[] = {
      {"401", status(401, "401 Unauthorized"), "KIVOCLI_ERR_CARD_INVALID", 4, clierr::kCardCredentialsHint},
      {"403", status(403, "403 Forbidden"), "KIVOCLI_ERR_CARD_INVALID", 4, clierr::kCardCredentialsHint},
      {"500", status(500, "500 Internal Server Error"), "KIVOCLI_ERR_CARD_INVALID", 4,
       clierr::kCardServerHint},
      {"502", status(502, "502 Bad Gateway"), "KIVOCLI_ERR_CARD_INVALID", 4, clierr::kCardServerHint},
      {"404", status(404, "404 Not Found"), "KIVOCLI_ERR_CARD_INVALID", 4, clierr::kCardReferenceHint},
      {"unparsable card", wrap(Error::msg("invalid JSON"), "card parsing failed"), "KIVOCLI_ERR_CARD_INVALID",
       4, clierr::kCardReferenceHint},
      {"deadline", wrap(errDeadlineExceeded(), "card request failed"), "KIVOCLI_ERR_TIMEOUT", 5,
       clierr::kCardTimeoutHint},
      {"connection refused",
       wrap(http::urlError("GET", "http://127.0.0.1:1/", http::errConnectionRefused()),
            "card request failed"),
       "KIVOCLI_ERR_IO", 3, clierr::kCardIOHint},
  };
  for (const auto& c : cases) {
    clierr::ClassifiedError e = clierr::cardResolutionError(c.err);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.exitCode, c.exit) << c.name;
    EXPECT_EQ(e.hint, c.hint) << c.name;
    EXPECT_EQ(e.text, "failed to resolve agent card: " + c.err.message()) << c.name;
    // The classification survives further wrapping, and the cause stays reachable.
    Error outer = wrap(clierr::cardResolution(c.err), "failed to create a client");
    EXPECT_EQ(clierr::classify(outer)->code, c.code) << c.name;
    EXPECT_TRUE(is(outer, c.err)) << c.name;
  }
}

TEST(CardResolution, RedactsTheRequestURL) {
  Error err = wrap(
      http::urlError("GET", "https://user:pw@agent.example/card.json?key=secret", http::errConnectionReset()),
      "card request failed");
  clierr::ClassifiedError e = clierr::cardResolutionError(err);
  EXPECT_EQ(
      e.text,
      "failed to resolve agent card: card request failed: Get \"https://user:***@agent.example/card.json\": "
      "connection reset by peer");
}

}  // namespace
