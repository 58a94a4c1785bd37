// Where kivo keeps OAuth grants between commands: FileStore, all grants with their tokens in one JSON
// file ("grants.json", 0600, in a 0700 directory), and KeyringStore, the grants without tokens in an
// index file ("keychain-grants.json") and the tokens in the OS credential store under the service
// "kivo-cli-oauth". Both implement the OAuth engine's Store and Locker.
//
//   oauthstore::FileStore store{.dir = *oauthstore::defaultDir()};      // ~/.config/kivo-cli/oauth
//   auto unlock = store.lock(ctx);                                      // "grants.lock" in dir
//   if (!unlock.ok()) return unlock.error();
//   Error err = store.put(ctx, grant);                                  // rewrites the file atomically
//   (*unlock)();
//
// Nothing is cached: every operation reads the file again, so a change by another kivo process is seen
// at once; a change replaces the whole file by rename, so a reader sees the old file or the new one.
// The lock is only for writers that read, change and write (the Manager's refresh and save); the stores
// take no lock of their own. A grants file of a newer format is never overwritten: every operation fails
// before writing. Tokens appear in no message and in no file but grants.json.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "protocol/oauth/grant.hpp"

namespace kivo::oauthstore {

using protocol::oauth::Grant;
using protocol::oauth::UnlockFunc;

inline constexpr std::string_view kGrantsFileName = "grants.json";
inline constexpr std::string_view kKeychainIndexName = "keychain-grants.json";
inline constexpr std::string_view kLockFileName = "grants.lock";
// The service under which KeyringStore keeps tokens in the OS credential store.
inline constexpr std::string_view kKeychainService = "kivo-cli-oauth";
// The grants file format kivo writes; files of a higher version are refused.
inline constexpr int kGrantsFileVersion = 1;
// A grants file larger than this is refused unread ("reading grants: ...").
inline constexpr size_t kMaxGrantsFileBytes = 16 << 20;

// ~/.config/kivo-cli/oauth, beside kivo's other configuration; "resolving home directory: <why>".
Result<std::string> defaultDir();

// All grants in one file. Copyable: a plain description of where the file is.
class FileStore final : public protocol::oauth::Store, public protocol::oauth::Locker {
 public:
  FileStore() = default;
  explicit FileStore(std::string dir, std::string name = "") : dir(std::move(dir)), name(std::move(name)) {}

  std::string dir;
  std::string name;  // empty: "grants.json"

  // dir joined with the file name.
  std::string path() const;

  // The grants in the order they were first stored. A missing file holds none.
  Result<std::vector<Grant>> list(const Context& ctx) override;
  // The first grant of this ID, or errGrantNotFound().
  Result<Grant> get(const Context& ctx, const std::string& id) override;
  // Replaces every grant of the same ID by this one (appends it when there is none) and writes the file.
  Error put(const Context& ctx, const Grant& grant) override;
  // Removes every grant of this ID and writes the file, also when none was there.
  Error remove(const Context& ctx, const std::string& id) override;
  // An exclusive advisory lock on "grants.lock" in dir, tried every 25 ms until the context ends. The lock
  // file is shared by both stores of one directory and is never removed.
  Result<UnlockFunc> lock(const Context& ctx) override;

 private:
  Result<std::vector<Grant>> read() const;
  Error write(const std::vector<Grant>& grants) const;
};

// "not found": the credential store has no secret for the service and account.
const Error& errSecretNotFound();
// The credential store refused the secret for its size; a Keyring wraps this into its own error.
const Error& errSecretTooLarge();

// The OS credential store, reduced to what KeyringStore needs. Secrets are tokens: an implementation
// puts them in no message.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // The secret, errSecretNotFound() or another error.
  virtual Result<std::string> get(const std::string& service, const std::string& account) = 0;
  // Stores the secret, replacing an earlier one; errSecretTooLarge() (wrapped) when refused for its size.
  virtual Error set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removes the secret; errSecretNotFound() when there was none.
  virtual Error remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service of the desktop session (GNOME Keyring, KWallet...) through libsecret, which is
// opened on first use so that commands that never touch the keychain don't load it. When libsecret or
// the session bus is missing, every operation fails and says why.
std::shared_ptr<Keyring> systemKeyring();

// Grants in an index file without tokens ("refreshable" says whether a refresh token is held) and their
// tokens in a Keyring: account "<grant ID>/access" and "<grant ID>/refresh" under kKeychainService, only
// for tokens that are not empty. A failed put leaves no token of the new grant behind and no old access
// token beside a failed replacement.
class KeyringStore final : public protocol::oauth::Store, public protocol::oauth::Locker {
 public:
  KeyringStore(FileStore index, std::shared_ptr<Keyring> keyring)
      : index(std::move(index)), keyring(std::move(keyring)) {}

  FileStore index;  // its name is kKeychainIndexName
  std::shared_ptr<Keyring> keyring;

  // The index's grants, without tokens.
  Result<std::vector<Grant>> list(const Context& ctx) override;
  // The index's grant with its tokens; a token missing from the credential store stays empty.
  Result<Grant> get(const Context& ctx, const std::string& id) override;
  Error put(const Context& ctx, const Grant& grant) override;
  Error remove(const Context& ctx, const std::string& id) override;
  // The index's lock.
  Result<UnlockFunc> lock(const Context& ctx) override { return index.lock(ctx); }
};

}  // namespace kivo::oauthstore
