// Classification of errors into codes, hints and exit codes; the JSON form; URL redaction.
#include "clierr/clierr.hpp"

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "protocol/http/http.hpp"

namespace kivo::clierr {
namespace {

namespace http = protocol::http;

TEST(Classify, ChoosesCodeHintAndExit) {
  const kivo::Error refused = http::errConnectionRefused();
  struct Case {
    std::string name;
    kivo::Error err;
    std::string code;
    int exit;
    std::string hint;
  };
  const Case cases[] = {
      {"deadline wrapped twice",
       wrap(wrap(errDeadlineExceeded(), "no activity for 30s"), "failed to send message"),
       "KIVOCLI_ERR_TIMEOUT", 5, "increase --timeout, or start the task with --async and follow it later"},
      {"TLS client met a plaintext server",
       kivo::Error::msg("connection error: tls: first record does not look like a TLS handshake"),
       "KIVOCLI_ERR_IO", 3, "the agent may not use TLS; pass --insecure to allow plaintext gRPC connections"},
      {"connection refused",
       wrap(http::urlError("POST", "http://127.0.0.1:1/", refused), "failed to send message"),
       "KIVOCLI_ERR_IO", 3, "check connectivity or whether the agent is running"},
      {"reset", wrap(http::errConnectionReset(), "reading"), "KIVOCLI_ERR_IO", 3,
       "check connectivity or whether the agent is running"},
      {"broken pipe", http::errBrokenPipe(), "KIVOCLI_ERR_IO", 3,
       "check connectivity or whether the agent is running"},
      {"unexpected end", wrap(http::errUnexpectedEOF(), "stream"), "KIVOCLI_ERR_IO", 3,
       "check connectivity or whether the agent is running"},
      {"other network failure", makeError<http::NetError>("Could not resolve host: nowhere", kivo::Error()),
       "KIVOCLI_ERR_IO", 3, "check connectivity or whether the agent is running"},
      {"anything else", wrap(kivo::Error::msg("boom"), "failed"), "KIVOCLI_ERR_INTERNAL", 1, ""},
      {"cancelled is not a timeout", errCanceled(), "KIVOCLI_ERR_INTERNAL", 1, ""},
  };
  for (const auto& c : cases) {
    auto got = classify(c.err);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->code, c.code) << c.name;
    EXPECT_EQ(got->exitCode, c.exit) << c.name;
    EXPECT_EQ(got->hint, c.hint) << c.name;
    EXPECT_EQ(got->text, c.err.message()) << c.name;
    EXPECT_EQ(got->err, c.err) << c.name << ": the cause is the classified error";
  }
  EXPECT_FALSE(classify(kivo::Error()).has_value());
}

TEST(Classify, AClassifiedErrorWinsAtAnyDepth) {
  kivo::Error usage = clierr::usage("invalid --output \"x\" (want text or json)");
  kivo::Error wrapped = wrap(wrap(usage, "while timing out"), "outer");
  auto got = classify(join({wrapped, errDeadlineExceeded()}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, "KIVOCLI_ERR_USAGE");
  EXPECT_EQ(got->exitCode, 2);
  EXPECT_EQ(got->text, "invalid --output \"x\" (want text or json)");
  EXPECT_EQ(got->hint, std::string(kSkillHint));

  // The classified error keeps its own cause reachable.
  static const kivo::Error kKind = sentinel("kind");
  kivo::Error c = make("KIVOCLI_ERR_AUTH_FAILED", "sign-in failed", "", 4, wrap(kKind, "token"));
  EXPECT_TRUE(is(wrap(c, "x"), kKind));
  EXPECT_EQ(c.message(), "sign-in failed");
}

TEST(Classify, RedactsTheURLOfAFailedRequest) {
  const std::string url = "https://user:secret@agent.example/rpc?token=abc";
  kivo::Error err = wrap(http::urlError("POST", url, http::errConnectionRefused()), "failed to send message");
  auto got = classify(err);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text,
            "failed to send message: Post \"https://user:***@agent.example/rpc\": connection refused");
}

TEST(ErrorJSON, KeysInOrderAndOptionalOnesLeftOut) {
  EXPECT_EQ(ClassifiedError("KIVOCLI_ERR_INTERNAL", "boom <&>", "", 1).toJson().dump(),
            R"({"error":{"code":"KIVOCLI_ERR_INTERNAL","message":"boom <&>"}})");
  EXPECT_EQ(
      ClassifiedError("KIVOCLI_ERR_PROTOCOL", "task not found", "", 1, {}, "TASK_NOT_FOUND").toJson().dump(),
      R"({"error":{"code":"KIVOCLI_ERR_PROTOCOL","message":"task not found","a2aCode":"TASK_NOT_FOUND"}})");
  auto usage = classify(usageWithHint("no such contact", "run kivo contact list"));
  EXPECT_EQ(
      usage->toJson().dump(),
      R"({"error":{"code":"KIVOCLI_ERR_USAGE","message":"no such contact","hint":"run kivo contact list"}})");
}

TEST(RedactUrl, HidesPasswordsAndQueries) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://alice:s3cret@host.example:8443/a/b?token=x#frag", "https://alice:***@host.example:8443/a/b"},
      {"https://alice@host.example/a", "https://alice@host.example/a"},
      {"https://host.example", "https://host.example"},
      {"https://a:b@c@host.example/p", "https://a:***@host.example/p"},  // the last "@" ends the user part
      {"http://host/?q=1", "http://host/"},
      {"host.example/card.json?key=1", "host.example/card.json"},
      {"./card.json", "./card.json"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactUrl(in), want) << in;
}

}  // namespace
}  // namespace kivo::clierr
