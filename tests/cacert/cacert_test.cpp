#include "cacert/cacert.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/test_certificate.hpp"

namespace {

using kivo::testing::kTestCertificatePem;

TEST(CACert, CollectsCertificatesAndSkipsOtherBlocks) {
  std::string junk = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto pool =
      kivo::cacert::parse("leading text\n" + junk + key + kTestCertificatePem + "\n" + kTestCertificatePem);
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

  dir.write("ca.pem", kTestCertificatePem);
  auto one = kivo::cacert::load(dir.file("ca.pem"));
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->count, 1u);
}

}  // namespace
