// kivo-oauthstore-helper: a kivo-side process over a grant store, for the tests that need more than one
// process or a real desktop session.
//
//   kivo-oauthstore-helper token <dir> <url>    prints the access token the FileStore in <dir> gives for
//                                               <url>, refreshing it under the store's lock when due
//   kivo-oauthstore-helper keychain <dir>       stores, reads and deletes a grant through KeyringStore
//                                               over the session's Secret Service; prints each step
#include <iostream>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "oauthstore/store.hpp"
#include "protocol/oauth/oauth.hpp"

namespace {

using namespace kivo;
using oauthstore::Grant;

int printToken(const std::string& dir, const std::string& url) {
  auto store = std::make_shared<oauthstore::FileStore>(dir);
  protocol::oauth::Manager manager;
  manager.store = store;
  manager.locker = store;
  auto token = manager.token(Context::background(), url);
  if (!token.ok()) {
    std::cout << "error " << token.error().message() << "\n";
    return 1;
  }
  std::cout << "token " << *token << "\n";
  return 0;
}

std::string describe(const Result<Grant>& got) {
  if (!got.ok()) return got.error().message();
  return (got->accessToken.empty() ? "-" : got->accessToken) + " " +
         (got->refreshToken.empty() ? "-" : got->refreshToken) + (got->refreshable ? " refreshable" : "");
}

std::string describe(const Result<std::string>& secret) { return secret.ok() ? *secret : secret.error().message(); }

int exerciseKeychain(const std::string& dir) {
  const Context ctx = Context::background();
  auto keyring = oauthstore::systemKeyring();
  oauthstore::KeyringStore store(oauthstore::FileStore(dir, std::string(oauthstore::kKeychainIndexName)), keyring);
  Grant g;
  g.issuer = "https://as.example";
  g.clientId = "kivo";
  g.resource = "https://agent.example";
  g.endpoints.issuer = g.issuer;
  g.endpoints.token = "https://as.example/token";
  g.accessToken = "access-1";
  g.refreshToken = "refresh-1";
  const std::string id = g.id();
  const std::string service(oauthstore::kKeychainService);

  Error err = store.put(ctx, g);
  std::cout << "put: " << (err ? err.message() : "ok") << "\n";
  std::cout << "get: " << describe(store.get(ctx, id)) << "\n";
  std::cout << "refresh account: " << describe(keyring->get(service, id + "/refresh")) << "\n";
  g.accessToken = "access-2";
  g.refreshToken.clear();
  err = store.put(ctx, g);
  std::cout << "put without refresh: " << (err ? err.message() : "ok") << "\n";
  std::cout << "get: " << describe(store.get(ctx, id)) << "\n";
  std::cout << "refresh account: " << describe(keyring->get(service, id + "/refresh")) << "\n";
  err = store.remove(ctx, id);
  std::cout << "delete: " << (err ? err.message() : "ok") << "\n";
  std::cout << "access account: " << describe(keyring->get(service, id + "/access")) << "\n";
  std::cout << "get: " << describe(store.get(ctx, id)) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 4) return printToken(argv[2], argv[3]);
  if (mode == "keychain" && argc == 3) return exerciseKeychain(argv[2]);
  std::cerr << "usage: kivo-oauthstore-helper token <dir> <url> | keychain <dir>\n";
  return 2;
}
