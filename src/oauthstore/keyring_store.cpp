// KeyringStore: the index without tokens, the tokens in the OS credential store, and the rollback that
// keeps the two consistent when the credential store fails half way.
#include "base/format.hpp"
#include "oauthstore/store.hpp"

namespace kivo::oauthstore {

namespace {

const std::string kService(kKeychainService);

std::string accountOf(const std::string& id, std::string_view kind) { return id + "/" + std::string(kind); }

// The accounts one put wrote, deleted again when the put fails for a grant that did not exist before.
class WrittenAccounts {
 public:
  explicit WrittenAccounts(Keyring& keyring) : keyring_(keyring) {}
  void add(std::string account) { accounts_.push_back(std::move(account)); }
  void undo() {
    // A failed deletion is ignored, since the caller is already returning the error that made the
    // put fail.
    for (const auto& a : accounts_) (void)keyring_.remove(kService, a);
    accounts_.clear();
  }

 private:
  Keyring& keyring_;
  std::vector<std::string> accounts_;
};

Error keyringWriteError(const Error& cause, std::string_view kind, const std::string& issuer) {
  if (is(cause, errSecretTooLarge())) {
    return errorfWith(cause, "the {} token from {} is too large for the OS keychain; use --oauth-store file: {}", kind,
                      issuer, cause);
  }
  return wrap(cause, "writing to the keychain (use --oauth-store file where none is available)");
}

}  // namespace

const Error& errSecretNotFound() {
  static const Error e = sentinel("secret not found in the OS keychain");
  return e;
}

const Error& errSecretTooLarge() {
  static const Error e = sentinel("secret too large for the OS keychain");
  return e;
}

Result<std::vector<Grant>> KeyringStore::list(const Context& ctx) { return index.list(ctx); }

Result<Grant> KeyringStore::get(const Context& ctx, const std::string& id) {
  auto grant = index.get(ctx, id);
  if (!grant.ok()) return grant;
  // Tokens come from the credential store alone; whatever the index file holds for them is
  // dropped.
  grant->accessToken.clear();
  grant->refreshToken.clear();
  for (auto [kind, slot] : {std::pair{"access", &grant->accessToken}, std::pair{"refresh", &grant->refreshToken}}) {
    auto secret = keyring->get(kService, accountOf(id, kind));
    if (secret.ok()) {
      *slot = secret.take();
    } else if (!is(secret.error(), errSecretNotFound())) {
      // Only a missing secret leaves the token empty. Otherwise a keychain that can't be reached
      // would make the grant look as if it had no tokens.
      return wrap(secret.error(), "reading the keychain");
    }
  }
  grant->refreshable = !grant->refreshToken.empty();
  return grant;
}

Error KeyringStore::put(const Context& ctx, const Grant& grant) {
  const std::string id = grant.id();
  auto before = index.get(ctx, id);
  // The index is read before any token is written, so an index that can't be read stops the put
  // with the keychain unchanged.
  if (!before.ok() && !is(before.error(), protocol::oauth::errGrantNotFound())) return before.error();
  const bool existed = before.ok();

  WrittenAccounts written(*keyring);
  for (auto [kind, token] : {std::pair{"refresh", &grant.refreshToken}, std::pair{"access", &grant.accessToken}}) {
    const std::string account = accountOf(id, kind);
    if (token->empty()) {
      // An empty token deletes the stored one; left in place, get() would hand out the earlier
      // token with the new grant.
      Error e = keyring->remove(kService, account);
      if (e && !is(e, errSecretNotFound())) {
        if (!existed) written.undo();
        return wrap(e, "deleting from the keychain");
      }
      continue;
    }
    if (Error e = keyring->set(kService, account, *token)) {
      // An old access token must not outlive the failure of its replacement; a new grant leaves nothing.
      if (existed && std::string_view(kind) == "access") (void)keyring->remove(kService, account);
      if (!existed) written.undo();
      return keyringWriteError(e, kind, grant.issuer);
    }
    // Recorded only after set() succeeded, so undo() deletes just what this put stored.
    written.add(account);
  }

  Grant withoutTokens = grant;
  withoutTokens.accessToken.clear();
  withoutTokens.refreshToken.clear();
  withoutTokens.refreshable = !grant.refreshToken.empty();
  // The index is written last, so a new grant is listed only once its tokens are stored.
  Error e = index.put(ctx, withoutTokens);
  // For an existing grant nothing is undone: its old tokens are already overwritten, and deleting
  // the new ones would leave it with none.
  if (e && !existed) written.undo();
  return e;
}

Error KeyringStore::remove(const Context& ctx, const std::string& id) {
  for (const char* kind : {"access", "refresh"}) {
    // Tokens go first and the index entry last: after a failure here the grant is still listed and
    // remove() can be repeated, with tokens already deleted counting as done.
    Error e = keyring->remove(kService, accountOf(id, kind));
    if (e && !is(e, errSecretNotFound())) return wrap(e, "deleting from the keychain");
  }
  return index.remove(ctx, id);
}

}  // namespace kivo::oauthstore
