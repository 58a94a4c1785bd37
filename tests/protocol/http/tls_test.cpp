// TLS with a replaced set of trusted roots, against an httplib TLS server on 127.0.0.1 whose
// self-signed certificate is made for the test, through the libcurl kivo ships.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include "protocol/http/http.hpp"
#include "support/support.hpp"

namespace kivo::protocol::http {
namespace {

struct CertFiles {
  std::string certPem, keyPem;
};

// Runs a PEM writer against a memory BIO and returns the text. The void pointer lets one function
// serve both certificates and keys; the lambdas passed in cast it back to the real type.
std::string pemOf(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, obj);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes must be copied before BIO_free releases
  // it.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A self-signed certificate for the IP address 127.0.0.1.
CertFiles makeCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The encoded version counts from zero: 2 stands for version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starts a minute in the past, so the certificate is already valid when the handshake runs, and
  // ends an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kivo test"),
                             -1, -1, 0);
  // The issuer is the subject itself, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // The client connects by IP address, so verification looks for that address in the subject
  // alternative name and not in the CN. CA:TRUE marks the certificate as one that may serve as a
  // root.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Comes after all fields and extensions are set, because the signature covers them; a later
  // change would invalidate it.
  X509_sign(x, key, EVP_sha256());
  CertFiles out;
  out.certPem = pemOf([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
  out.keyPem = pemOf(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Whether the process has kivo's own libcurl mapped.
bool ownCurlMapped() {
  return kivo::testing::readFile("/proc/self/maps").find("/libkivo-curl.so") != std::string::npos;
}

TEST(HttpTls, TheBundleReplacesTheTrustedRoots) {
  kivo::testing::TempDir dir;
  CertFiles cert = makeCert();
  dir.write("cert.pem", cert.certPem);
  dir.write("key.pem", cert.keyPem);
  httplib::SSLServer svr(dir.file("cert.pem").c_str(), dir.file("key.pem").c_str());
  svr.set_keep_alive_max_count(1);
  ASSERT_TRUE(svr.is_valid());
  svr.Get("/",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread th([&] { svr.listen_after_bind(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!svr.is_running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  TransportOptions o;
  // The server's own certificate is the only root in the bundle, so the handshake succeeds only if
  // the bundle is really used.
  o.caBundlePem = cert.certPem;
  auto trusted = Client(newTransport(o)).get(Context::background(), url);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(*readAll(*trusted->body), "secure");
#ifdef KIVO_BUNDLED_CURL_BUILT
  EXPECT_TRUE(ownCurlMapped()) << "TLS went through the system's libcurl, not kivo's own";
#else
  EXPECT_FALSE(ownCurlMapped());
#endif

  // The system's roots do not know the test's certificate.
  auto untrusted = Client(newTransport()).get(Context::background(), url);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(as<NetError>(untrusted.error()), nullptr);
  EXPECT_NE(as<UrlError>(untrusted.error()), nullptr);

  // Another bundle replaces the roots rather than adding to them.
  o.caBundlePem = makeCert().certPem;
  // Each makeCert call generates a new key, so this bundle carries the same names but cannot
  // verify the server's certificate.
  EXPECT_FALSE(Client(newTransport(o)).get(Context::background(), url));

  svr.stop();
  th.join();
}

}  // namespace
}  // namespace kivo::protocol::http
