// Loading a CA bundle given by --ca-cert: the PEM certificates of a file, kept as PEM text so that both
// the HTTP layer (curl takes a PEM blob) and gRPC (pem_root_certs) can trust exactly them.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace kivo::cacert {

// A set of trusted root certificates.
struct Pool {
  std::string pem;  // the certificates, re-encoded as PEM, one after the other
  size_t count = 0;
};

// The certificates found in PEM data. Blocks that are not certificates, or that do not parse, are
// skipped; no certificate at all fails with "no PEM certificates found".
Result<Pool> parse(std::string_view data);

// Reads a file and collects its PEM certificates (read failures name the file).
Result<Pool> load(const std::string& path);

}  // namespace kivo::cacert
