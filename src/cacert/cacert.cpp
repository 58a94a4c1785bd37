#include "cacert/cacert.hpp"

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/files.hpp"

namespace kivo::cacert {

namespace {

// OpenSSL's libcrypto, opened when a bundle is first parsed rather than linked: only --ca-cert needs
// it, and loading and initialising it cost every kivo start a few milliseconds.
constexpr const char* kCryptoLibrary = "libcrypto.so.3";

struct CryptoApi {
  std::string error;  // why the library is unusable; empty when it is
  BIO* (*bioNewMemBuf)(const void*, int);
  const BIO_METHOD* (*bioSMem)();
  BIO* (*bioNew)(const BIO_METHOD*);
  int (*bioFree)(BIO*);
  long (*bioCtrl)(BIO*, int, long, void*);
  X509* (*readX509)(BIO*, X509**, pem_password_cb*, void*);
  int (*writeX509)(BIO*, const X509*);
  void (*x509Free)(X509*);
  void (*clearErrors)();
};

template <class F>
void bindCrypto(void* lib, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot && error.empty()) error = std::string(kCryptoLibrary) + " lacks " + name;
}

CryptoApi loadCrypto() {
  CryptoApi a{};
  void* lib = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    a.error = std::string("loading ") + kCryptoLibrary + ": " + (why ? why : "unknown error");
    return a;
  }
  bindCrypto(lib, "BIO_new_mem_buf", a.bioNewMemBuf, a.error);
  bindCrypto(lib, "BIO_s_mem", a.bioSMem, a.error);
  bindCrypto(lib, "BIO_new", a.bioNew, a.error);
  bindCrypto(lib, "BIO_free", a.bioFree, a.error);
  bindCrypto(lib, "BIO_ctrl", a.bioCtrl, a.error);
  bindCrypto(lib, "PEM_read_bio_X509", a.readX509, a.error);
  bindCrypto(lib, "PEM_write_bio_X509", a.writeX509, a.error);
  bindCrypto(lib, "X509_free", a.x509Free, a.error);
  bindCrypto(lib, "ERR_clear_error", a.clearErrors, a.error);
  return a;
}

const CryptoApi& crypto() {
  static const CryptoApi api = loadCrypto();
  return api;
}

// Appends the certificate of one PEM block to the pool; false when the block is not a certificate.
bool appendBlock(const CryptoApi& c, Pool& pool, std::string_view block) {
  auto freeBio = [&c](BIO* b) { c.bioFree(b); };
  std::unique_ptr<BIO, decltype(freeBio)> in(c.bioNewMemBuf(block.data(), static_cast<int>(block.size())), freeBio);
  if (!in) return false;
  X509* cert = c.readX509(in.get(), nullptr, nullptr, nullptr);
  if (!cert) return false;
  std::unique_ptr<BIO, decltype(freeBio)> out(c.bioNew(c.bioSMem()), freeBio);
  bool ok = out && c.writeX509(out.get(), cert) == 1;
  c.x509Free(cert);
  if (!ok) return false;
  char* data = nullptr;
  long len = c.bioCtrl(out.get(), BIO_CTRL_INFO, 0, &data);
  pool.pem.append(data, static_cast<size_t>(len));
  ++pool.count;
  return true;
}

}  // namespace

Result<Pool> parse(std::string_view data) {
  const CryptoApi& c = crypto();
  if (!c.error.empty()) return Error::msg(c.error);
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
    appendBlock(c, pool, data.substr(pos, close - pos));
    pos = close;
  }
  c.clearErrors();
  if (pool.count == 0) return Error::msg("no PEM certificates found");
  return pool;
}

Result<Pool> load(const std::string& path) {
  auto data = readFile(path);
  if (!data.ok()) return data.error();
  return parse(*data);
}

}  // namespace kivo::cacert
