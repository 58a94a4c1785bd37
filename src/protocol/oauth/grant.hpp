// OAuth grants and where they are kept: the Grant record with its JSON form, the grant key from which a
// grant's ID is computed, the Store and Locker interfaces every grant store implements, and MemoryStore.
//
//   oauth::Grant g = ...;                       // from a sign-in
//   store.put(ctx, g);                          // kept under g.id()
//   auto again = store.get(ctx, g.id());        // is(err, oauth::errGrantNotFound()) when absent
//   if (again.ok() && again->covers("https://agent.example/a2a/x")) ...
//
// A grant holds tokens: nothing here logs it or prints it, and its JSON form is written only to the grant
// store. Two grants with the same key (issuer without one trailing "/", client ID, resource in normal
// form, sorted scopes without duplicates) are the same grant; a store keeps at most one per key.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/time.hpp"
#include "protocol/oauth/endpoints.hpp"
#include "protocol/oauth/oauth.hpp"

namespace kivo::protocol::oauth {

// The parts that identify a grant, in normal form.
struct GrantKey {
  std::string issuer{};    // without one trailing "/"
  std::string clientId{};  // as given
  std::string resource{};  // normalizeResource
  std::vector<std::string> scopes{};  // sorted by byte value, without duplicates

  // 32 lower-case hexadecimal digits: the first 16 bytes of the SHA-256 of the four parts, each quoted
  // as quote() does, issuer, client ID and resource on a line each, then one line per scope.
  std::string id() const;

  friend bool operator==(const GrantKey&, const GrantKey&) = default;
};

// Whether every scope of `want` is among `have`.
bool scopesInclude(const std::vector<std::string>& have, const std::vector<std::string>& want);
// Scopes sorted by byte value, without duplicates.
std::vector<std::string> normalizeScopes(std::vector<std::string> scopes);

// The key of these parts, normalized.
GrantKey makeGrantKey(std::string_view issuer, std::string_view clientId, std::string_view resource,
                      std::vector<std::string> scopes);

// One stored authorization.
struct Grant {
  std::string issuer{};
  std::string clientId{};
  std::string resource{};                   // normal form
  std::vector<std::string> scopes{};        // requested
  std::vector<std::string> grantedScopes{}; // reported by the server, sorted, without duplicates
  std::string accessToken{};
  std::string refreshToken{};
  bool refreshable = false;                 // a refresh token is held
  std::string tokenType{};                  // as the server returned it: empty or a case variant of "bearer"
  std::optional<Timestamp> expiresAt{};
  Endpoints endpoints{};
  std::optional<Timestamp> createdAt{};
  ClientSource clientSource{};              // kClientSourceConfig or kClientSourceCimdDefault, or empty
  bool omitResource = false;                // requests for this grant leave out "resource"

  GrantKey key() const;
  std::string id() const { return key().id(); }
  // Whether this grant may be sent to `url` (resourceCovers).
  bool covers(std::string_view url) const;
  // No access token, or one that expires within 60 seconds of `now`. A grant without expiry never needs
  // a refresh.
  bool needsRefresh(Timestamp now) const;
};

// The JSON object a store writes: "issuer", "client_id", "resource" and "endpoints" always; "scopes",
// "granted_scopes", "access_token", "refresh_token", "token_type", "client_source" when not empty;
// "refreshable" and "omit_resource" when true; "expires_at" and "created_at" (RFC 3339 in UTC, with the
// fraction of a second as needed) when set.
nlohmann::ordered_json grantToJson(const Grant& grant);
// Reads that form; unknown members are ignored, wrong types refused.
Result<Grant> grantFromJson(const nlohmann::json& value);

// The stored grant that serves `url`: among the grants that cover it (and pass `filter`, when given),
// those with the longest resource; of several, the widest, whose requested scopes include those of every
// other, all for one issuer, client and resource. Nothing when none covers the URL or no grant is widest.
std::optional<Grant> resolveGrant(const Context& ctx, const std::vector<Grant>& grants, std::string_view url,
                                  const std::function<bool(const Grant&)>& filter = {});

// "grant not found".
const Error& errGrantNotFound();

// Where grants are kept. Every operation may block and takes a context; the grants handed out are copies.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::vector<Grant>> list(const Context& ctx) = 0;
  // The grant with this ID, or errGrantNotFound().
  virtual Result<Grant> get(const Context& ctx, const std::string& id) = 0;
  // Stores the grant under its ID, replacing any grant with that ID.
  virtual Error put(const Context& ctx, const Grant& grant) = 0;
  // Removes the grant with this ID; removing one that is not there is no error.
  virtual Error remove(const Context& ctx, const std::string& id) = 0;
};

// A lock that spans the processes sharing a store.
class Locker {
 public:
  virtual ~Locker() = default;
  // Waits for the lock until the context ends.
  virtual Result<UnlockFunc> lock(const Context& ctx) = 0;
};

// A one-slot semaphore of this process whose wait ends with the context (then it gives the context's
// cause). Releasing twice releases once.
class SlotSemaphore {
 public:
  SlotSemaphore();
  Result<UnlockFunc> acquire(const Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Grants in memory, for a Manager without store and for tests. Its lock is a one-slot semaphore of this
// process ("locking grants: <why>" when the context ends first).
class MemoryStore final : public Store, public Locker {
 public:
  Result<std::vector<Grant>> list(const Context& ctx) override;
  Result<Grant> get(const Context& ctx, const std::string& id) override;
  Error put(const Context& ctx, const Grant& grant) override;
  Error remove(const Context& ctx, const std::string& id) override;
  Result<UnlockFunc> lock(const Context& ctx) override;

 private:
  std::mutex mu_;
  std::map<std::string, Grant> grants_;
  SlotSemaphore slot_;
};

}  // namespace kivo::protocol::oauth
