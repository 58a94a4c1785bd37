// Fetching card documents in the command line: the recorded card URL, AI Catalog documents, and
// trusted roots from --ca-cert.
#include <gtest/gtest.h>

#include <sstream>

#include "aicatalog/aicatalog.hpp"
#include "base/strings.hpp"
#include "cli/agents.hpp"
#include "clierr/clierr.hpp"
#include "protocol/cardfetch/test_server.hpp"
#include "support/support.hpp"

namespace {

using namespace kivo;
using kivo::testing::TempDir;
using kivo::testing::TestServer;

const char* kCard = R"({"name": "Echo", "version": "1"})";
const char* kCatalog = R"({"specVersion": "1.0", "entries": [{"id": "urn:x:echo"}]})";

// A self-signed certificate for 127.0.0.1 and localhost that is its own CA, and its key.
const char* kTLSCert = R"(-----BEGIN CERTIFICATE-----
MIIBpjCCAU2gAwIBAgIUcV3pwyYfNAXhYchfNToNISaTr8EwCgYIKoZIzj0EAwIw
GjEYMBYGA1UEAwwPa2l2by10ZXN0LWFnZW50MCAXDTI2MTIxNTEyMjQxOVoYDzIx
MjYxMTIxMTIyNDE5WjAaMRgwFgYDVQQDDA9raXZvLXRlc3QtYWdlbnQwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAAS+1wg3olj7JN+eJ8xLXQTtHOlgM5fqYuMaFPRq
Kix77BvlWR4GEayhHtlGyPLYlO/xAq5WzJ4ds/NAxvn3GDfUo28wbTAdBgNVHQ4E
FgQUdzoydOJc+4Pccj9dsUp3gqhw/2YwHwYDVR0jBBgwFoAUdzoydOJc+4Pccj9d
sUp3gqhw/2YwGgYDVR0RBBMwEYcEfwAAAYIJbG9jYWxob3N0MA8GA1UdEwEB/wQF
MAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgPK5ieul07+LgSvhGpw1jdbY1qssbrDBc
WsL3nRvzQ2UCIDIQcg9ywplzwma6JPGGamjdMkA9c/Ly5vuacbAL5Lny
-----END CERTIFICATE-----
)";
const char* kTLSKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg4T7d7Yui9V11lMwl
KRAedQMXHmLHYn3bgGj8QeeSUJqhRANCAAS+1wg3olj7JN+eJ8xLXQTtHOlgM5fq
YuMaFPRqKix77BvlWR4GEayhHtlGyPLYlO/xAq5WzJ4ds/NAxvn3GDfU
-----END PRIVATE KEY-----
)";

void serveCards(TestServer& server) {
  server.server().Get("/.well-known/agent-card.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kCard, "application/json");
  });
  server.server().Get("/catalog.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kCatalog, "application/json");
  });
}

struct Invocation {
  std::ostringstream out;
  cli::GlobalConfig gc{out, &out};
};

TEST(FetchCardDocument, RecordsTheURLAskedFor) {
  TestServer server;
  serveCards(server);
  server.start();
  Invocation inv;
  for (const std::string& target : {server.origin(), server.origin() + "/"}) {
    auto doc = cli::fetchCardDocument(Context::background(), inv.gc, target, false);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    ASSERT_TRUE(doc->card.has_value());
    EXPECT_EQ(doc->card->name, "Echo");
    EXPECT_EQ(doc->raw, kCard);
    EXPECT_EQ(inv.gc.cardUrl, server.origin() + "/.well-known/agent-card.json");
  }
  EXPECT_EQ(cli::cardRequestUrl(server.origin()), server.origin() + "/.well-known/agent-card.json");
  EXPECT_EQ(cli::cardRequestUrl(server.origin() + "/a.json"), server.origin() + "/a.json");
  EXPECT_EQ(cli::cardRequestUrl("::not a url"), "::not a url");
}

TEST(FetchCardDocument, AIcatalogDocuments) {
  TestServer server;
  serveCards(server);
  server.start();
  Invocation inv;
  auto allowed =
      cli::fetchCardDocument(Context::background(), inv.gc, server.origin() + "/catalog.json", true);
  ASSERT_TRUE(allowed.ok()) << allowed.error().message();
  EXPECT_FALSE(allowed->card.has_value());
  EXPECT_EQ(allowed->raw, kCatalog);

  auto refused =
      cli::fetchCardDocument(Context::background(), inv.gc, server.origin() + "/catalog.json", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is(refused.error(), cli::errCatalogDocument()));
  auto classified = clierr::classify(refused.error());
  EXPECT_EQ(classified->code, "KIVOCLI_ERR_CARD_INVALID");
  EXPECT_EQ(
      classified->text,
      "failed to resolve agent card: card parsing failed: the document is an AI Catalog, not an Agent Card");

  EXPECT_TRUE(aicatalog::isCatalogDocument(kCatalog));
  EXPECT_FALSE(aicatalog::isCatalogDocument(R"({"specVersion": "1.0", "entries": null})"));
  EXPECT_FALSE(aicatalog::isCatalogDocument(R"({"entries": []})"));
  EXPECT_FALSE(aicatalog::isCatalogDocument("[]"));
}

TEST(FetchCardDocument, CACertReplacesTheTrustedRoots) {
  TempDir dir;
  dir.write("agent.pem", kTLSCert);
  dir.write("agent.key", kTLSKey);
  TestServer server(dir.file("agent.pem"), dir.file("agent.key"));
  serveCards(server);
  server.start();

  // The system roots do not know the agent's certificate.
  Invocation plain;
  auto untrusted = cli::fetchCardDocument(Context::background(), plain.gc, server.origin(), false);
  ASSERT_FALSE(untrusted.ok());

  Invocation trusting;
  trusting.gc.caCert = dir.file("agent.pem");
  auto trusted = cli::fetchCardDocument(Context::background(), trusting.gc, server.origin(), false);
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(trusted->card->name, "Echo");
  ASSERT_TRUE(trusting.gc.rootCAs.has_value());
  EXPECT_EQ(trusting.gc.rootCAs->count, 1u);
  // Loaded once: a later change of the file does not matter within the invocation.
  dir.write("agent.pem", "gone");
  EXPECT_FALSE(cli::initTLS(trusting.gc));

  Invocation broken;
  broken.gc.caCert = dir.file("agent.pem");
  auto usage = cli::fetchCardDocument(Context::background(), broken.gc, server.origin(), false);
  ASSERT_FALSE(usage.ok());
  EXPECT_EQ(clierr::classify(usage.error())->code, "KIVOCLI_ERR_USAGE");
  EXPECT_EQ(usage.error().message(),
            "reading --ca-cert " + quote(dir.file("agent.pem")) + ": no PEM certificates found");
}

// `kivo card get` with credentials, at an agent whose card URL redirects: within the agent's origin
// the credentials follow; to another origin (another port) they do not; from https to http the fetch
// is refused and nothing reaches the plain-http origin.
TEST(FetchCardDocument, CredentialsStayWithTheAgentsOrigin) {
  TempDir dir;
  dir.write("agent.pem", kTLSCert);
  dir.write("agent.key", kTLSKey);
  TestServer elsewhere;
  serveCards(elsewhere);
  elsewhere.server().Get("/card.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kCard, "application/json");
  });
  elsewhere.start();
  TestServer plain, secure(dir.file("agent.pem"), dir.file("agent.key"));
  std::string location;
  for (TestServer* agent : {&plain, &secure}) {
    agent->server().Get("/.well-known/agent-card.json", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", location);
    });
    agent->server().Get("/card.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kCard, "application/json");
    });
    agent->start();
  }
  struct Case {
    TestServer* agent;
    std::string location;
    TestServer* landing;  // where the card is fetched from in the end
    bool secretArrives;
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {&plain, "/card.json", &plain, true},
      {&secure, "/card.json", &secure, true},
      {&plain, elsewhere.origin() + "/card.json", &elsewhere, false},
      {&secure, elsewhere.origin() + "/card.json", &elsewhere, false, true},
  };
  for (const Case& c : cases) {
    location = c.location;
    SCOPED_TRACE(c.agent->origin() + " -> " + location);
    const size_t before = c.landing->seen().size();
    auto r = kivo::testing::runKivo({"card", "get", c.agent->origin(), "--ca-cert", dir.file("agent.pem"),
                                     "--svc-param", "X-Api-Key=secret-key", "--auth", "Bearer secret-token"});
    std::vector<kivo::testing::SeenRequest> arrived = c.landing->seen();
    arrived.erase(arrived.begin(), arrived.begin() + static_cast<long>(before));
    if (c.refused) {
      EXPECT_NE(r.exitCode, 0);
      EXPECT_NE(r.err.find("redirect from https to plain http (" + elsewhere.origin() + "): redirect refused"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(arrived.empty());
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Echo"), std::string::npos) << r.out;
    ASSERT_FALSE(arrived.empty());
    const httplib::Headers& got = arrived.back().headers;
    EXPECT_EQ(arrived.back().path, "/card.json");
    if (c.secretArrives) {
      EXPECT_EQ(got.count("X-Api-Key"), 1u);
      EXPECT_EQ(got.count("Authorization"), 1u);
    } else {
      for (const auto& [name, value] : got) EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    }
  }
}

}  // namespace
