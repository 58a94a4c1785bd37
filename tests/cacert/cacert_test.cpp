#include "cacert/cacert.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

const char* kCert = R"(-----BEGIN CERTIFICATE-----
MIIBgDCCASWgAwIBAgIUINT5Duw3mSe6L9zssa44Tzqp3XYwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJa2l2by10ZXN0MCAXDTI2MTIxNTEwNTY0OFoYDzIxMjYxMTIx
MTA1NjQ4WjAUMRIwEAYDVQQDDAlraXZvLXRlc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQ3NLA8SDTWiFxP5VE3MRT4midMq/XMtwx63gUQyQQnVD+cgYcFIcIQ
jnVqYFpq5ynPKZuDBmL1qZarMU5vQqkro1MwUTAdBgNVHQ4EFgQURumgsDBvz2tv
5mVq5W7AsynC1OswHwYDVR0jBBgwFoAURumgsDBvz2tv5mVq5W7AsynC1OswDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEA88pR4n2Inhd3WM/O1jvI
EKmj/bp15EG6l+WqyoIKC68CIQCz4bBP2riiHNNuiT/3fZ+iXNk4Px3JLIOgYbwj
ndV2cQ==
-----END CERTIFICATE-----
)";

TEST(CACert, CollectsCertificatesAndSkipsOtherBlocks) {
  std::string junk = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto pool = kivo::cacert::parse("leading text\n" + junk + key + kCert + "\n" + kCert);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  EXPECT_EQ(pool->count, 2u);
  EXPECT_NE(pool->pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(pool->pem.find("PRIVATE KEY"), std::string::npos);
}

TEST(CACert, RefusesFilesWithoutCertificates) {
  kivo::testing::TempDir dir;
  dir.write("empty.pem", "hello\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  auto none = kivo::cacert::load(dir.file("empty.pem"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no PEM certificates found");

  auto missing = kivo::cacert::load(dir.file("missing.pem"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir.file("missing.pem") + ": no such file or directory");

  dir.write("ca.pem", kCert);
  auto one = kivo::cacert::load(dir.file("ca.pem"));
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->count, 1u);
}

}  // namespace
