// The records kivo and plugins exchange: what a plugin writes decodes to what it meant, and what is
// malformed or hostile is refused with a reason.
#include "devkit/clitransport/clitransport.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "support/test_certificate.hpp"

namespace kivo::devkit::clitransport {
namespace {

// Token and certificate both hold newlines, so this checks that such text survives being written
// as a single line and read back unchanged.
TEST(CliTransport, HandshakeLineRoundTripsOnOneLine) {
  Handshake hs{.success = true,
               .error = {},
               .payload = Endpoint{.address = "http://127.0.0.1:1/a",
                                   .binding = "JSONRPC",
                                   .protocol = "1.0",
                                   .token = "t\nx",
                                   .certPem = "-----BEGIN CERTIFICATE-----\nAA\n"}};
  std::string line = handshakeLine(hs);
  // find gives the first newline, so matching the last index means the line ends in its only
  // newline. The ones inside token and certPem must therefore have been escaped.
  ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  auto back = parseHandshake(line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->success);
  // ASSERT rather than EXPECT, because the lines below dereference the payload.
  ASSERT_TRUE(back->payload);
  EXPECT_EQ(back->payload->token, "t\nx");
  EXPECT_EQ(back->payload->certPem, hs.payload->certPem);
  EXPECT_EQ(back->payload->address, hs.payload->address);

  // An empty payload is left out of the text altogether, not written as null or {}.
  EXPECT_EQ(handshakeLine({.success = false, .error = "no agent", .payload = {}}),
            "{\"success\":false,\"error\":\"no agent\"}\n");
  auto info = parseInfo(
      infoJson({.name = "x", .version = "1", .description = {}, .protocol = {}, .binding = "GRPC"}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->binding, "GRPC");
  // An empty version is still written, while empty description, protocol and binding are dropped.
  EXPECT_EQ(infoJson({.name = "x", .version = "", .description = {}, .protocol = {}, .binding = {}}),
            "{\"name\":\"x\",\"version\":\"\"}");
}

TEST(CliTransport, MalformedDocumentsAreRefused) {
  struct Case {
    std::string text;
    std::string wantInMessage;
  };
  // The last text has 300 opening and 300 closing brackets, so it is balanced and only its depth
  // can get it refused. The one before it is a complete object followed by extra text.
  const Case cases[] = {
      {"[]", "want a JSON object, got array"},
      {"{\"success\":\"yes\"}", "\"success\" must be a boolean, not string"},
      {"{\"success\":true,\"payload\":[1]}", "\"payload\" must be an object, not array"},
      {"{\"success\":true,\"payload\":{\"token\":7}}", "\"token\" must be a text, not number"},
      {"{\"success\":true} trailing", "parse error"},
      {std::string(300, '[') + std::string(300, ']'), "nested deeper than"},
  };
  for (const auto& c : cases) {
    auto hs = parseHandshake(c.text);
    ASSERT_FALSE(hs) << c.text;
    EXPECT_TRUE(contains(hs.error().message(), c.wantInMessage)) << hs.error().message();
  }
  auto info = parseInfo("{\"name\":\"x\",\"version\":1}");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "\"version\" must be a text, not number");
  // Unknown members and nulls are no failure.
  EXPECT_TRUE(parseHandshake("{\"success\":false,\"error\":null,\"extra\":{}}"));
}

TEST(CliTransport, ClientTlsConfigNeedsACertificate) {
  // Begin and end markers alone are not enough: the third text has both and gets the same message
  // as the empty one.
  for (std::string pem :
       {"", "not pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"}) {
    auto tls = clientTlsConfig(pem);
    ASSERT_FALSE(tls) << pem;
    EXPECT_EQ(tls.error().message(), "no valid certificate found in PEM block");
  }
  auto tls = clientTlsConfig(std::string("junk before\n") + testing::kTestCertificatePem);
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_TRUE(tls->tls12Minimum);
  // The PEM passed in began with "junk before", so this holds only if text ahead of the first
  // marker was dropped from rootsPem.
  EXPECT_TRUE(startsWith(tls->rootsPem, "-----BEGIN CERTIFICATE-----")) << tls->rootsPem;
}

}  // namespace
}  // namespace kivo::devkit::clitransport
