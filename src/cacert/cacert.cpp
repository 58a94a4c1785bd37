#include "cacert/cacert.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/files.hpp"

namespace kivo::cacert {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Appends the certificate of one PEM block to the pool; false when the block is not a certificate.
bool appendBlock(Pool& pool, std::string_view block) {
  BioPtr in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  if (!in) return false;
  X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
  if (!cert) return false;
  BioPtr out(BIO_new(BIO_s_mem()));
  bool ok = out && PEM_write_bio_X509(out.get(), cert) == 1;
  X509_free(cert);
  if (!ok) return false;
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  pool.pem.append(data, static_cast<size_t>(len));
  ++pool.count;
  return true;
}

}  // namespace

Result<Pool> parse(std::string_view data) {
  // Walk the PEM blocks one by one so that a broken block does not hide the ones after it.
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  Pool pool;
  size_t pos = 0;
  while ((pos = data.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = data.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    size_t close = data.find("-----", end + kEnd.size());
    if (close == std::string_view::npos) break;
    close += 5;
    appendBlock(pool, data.substr(pos, close - pos));
    pos = close;
  }
  ERR_clear_error();
  if (pool.count == 0) return Error::msg("no PEM certificates found");
  return pool;
}

Result<Pool> load(const std::string& path) {
  auto data = readFile(path);
  if (!data.ok()) return data.error();
  return parse(*data);
}

}  // namespace kivo::cacert
