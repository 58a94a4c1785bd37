// Grants: the key and ID, the JSON form, and the in-memory store.
#include "protocol/oauth/grant.hpp"

#include <algorithm>
#include <condition_variable>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace kivo::protocol::oauth {

using nlohmann::json;

namespace {

Error typeError(const char* key, const char* want) {
  return errorf("grant member {} is not {}", quote(key), want);
}

Error readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "a string");
  out = it->get<std::string>();
  return {};
}

Error readFlag(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeError(key, "a boolean");
  out = it->get<bool>();
  return {};
}

Error readTexts(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return typeError(key, "a list");
  for (const auto& item : *it) {
    if (!item.is_string()) return typeError(key, "a list of strings");
    out.push_back(item.get<std::string>());
  }
  return {};
}

Error readTime(const json& obj, const char* key, std::optional<Timestamp>& out) {
  std::string text;
  if (Error e = readText(obj, key, text)) return e;
  if (text.empty()) return {};
  auto t = parseRFC3339(text);
  if (!t.ok()) return errorfWith(t.error(), "grant member {}: {}", quote(key), t.error());
  out = *t;
  return {};
}

}  // namespace

// ---- key ------------------------------------------------------------------------------------------

bool scopesInclude(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  // Order and repeats play no part. An empty `want` is included in everything, so a grant without
  // scopes counts as the narrowest.
  return std::all_of(want.begin(), want.end(),
                     [&](const std::string& s) { return std::find(have.begin(), have.end(), s) != have.end(); });
}

std::vector<std::string> normalizeScopes(std::vector<std::string> scopes) {
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  return scopes;
}

GrantKey makeGrantKey(std::string_view issuer, std::string_view clientId, std::string_view resource,
                      std::vector<std::string> scopes) {
  // Spellings that mean the same grant must give one key, or a store would hold it twice: a
  // trailing slash on the issuer, the order of scopes and the form of the resource URL make no
  // difference. The client ID is taken as it is.
  if (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return GrantKey{std::string(issuer), std::string(clientId), normalizeResource(resource),
                  normalizeScopes(std::move(scopes))};
}

std::string GrantKey::id() const {
  // Each part is quoted on its own line, so scopes {"a", "b"} and {"a b"} give different texts.
  // The ID is the first 16 bytes of the hash as 32 hex digits; any change to this text gives
  // stored grants new IDs.
  std::string text = quote(issuer) + "\n" + quote(clientId) + "\n" + quote(resource);
  for (const auto& s : scopes) text += "\n" + quote(s);
  return hexEncode(sha256(text).substr(0, 16));
}

GrantKey Grant::key() const {
  // Built from the requested `scopes`, not from `grantedScopes`, so new tokens or a narrower
  // answer from the server leave the ID alone.
  return makeGrantKey(issuer, clientId, resource, scopes);
}

bool Grant::covers(std::string_view url) const {
  return resourceCovers(resource, url);
}

bool Grant::needsRefresh(Timestamp now) const {
  if (accessToken.empty()) return true;
  // Without an expiry time a grant that has a token is never due. Otherwise it is due from 60
  // seconds before expiry: for 12:01:00 it returns false at 11:59:59 and true at 12:00:00.
  return expiresAt && !(now + std::chrono::seconds(60) < *expiresAt);
}

// ---- JSON -----------------------------------------------------------------------------------------

nlohmann::ordered_json grantToJson(const Grant& g) {
  nlohmann::ordered_json out;
  out["issuer"] = g.issuer;
  out["client_id"] = g.clientId;
  out["resource"] = g.resource;
  if (!g.scopes.empty()) out["scopes"] = g.scopes;
  if (!g.grantedScopes.empty()) out["granted_scopes"] = g.grantedScopes;
  if (!g.accessToken.empty()) out["access_token"] = g.accessToken;
  if (!g.refreshToken.empty()) out["refresh_token"] = g.refreshToken;
  if (g.refreshable) out["refreshable"] = true;
  if (!g.tokenType.empty()) out["token_type"] = g.tokenType;
  if (g.expiresAt) out["expires_at"] = formatRFC3339Nano(*g.expiresAt);
  out["endpoints"] = endpointsToJson(g.endpoints);
  if (g.createdAt) out["created_at"] = formatRFC3339Nano(*g.createdAt);
  if (!g.clientSource.empty()) out["client_source"] = g.clientSource;
  if (g.omitResource) out["omit_resource"] = true;
  return out;
}

Result<Grant> grantFromJson(const json& value) {
  if (!value.is_object()) return Error::msg("a grant is not a JSON object");
  Grant g;
  const std::pair<const char*, std::string*> texts[] = {
      {"issuer", &g.issuer},           {"client_id", &g.clientId},         {"resource", &g.resource},
      {"access_token", &g.accessToken}, {"refresh_token", &g.refreshToken}, {"token_type", &g.tokenType},
      {"client_source", &g.clientSource}};
  for (const auto& [key, field] : texts) {
    if (Error e = readText(value, key, *field)) return e;
  }
  if (Error e = readTexts(value, "scopes", g.scopes)) return e;
  if (Error e = readTexts(value, "granted_scopes", g.grantedScopes)) return e;
  if (Error e = readFlag(value, "refreshable", g.refreshable)) return e;
  if (Error e = readFlag(value, "omit_resource", g.omitResource)) return e;
  if (Error e = readTime(value, "expires_at", g.expiresAt)) return e;
  if (Error e = readTime(value, "created_at", g.createdAt)) return e;
  auto endpoints = value.find("endpoints");
  if (endpoints != value.end() && !endpoints->is_null()) {
    auto e = endpointsFromJson(*endpoints);
    if (!e.ok()) return wrap(e.error(), "grant member \"endpoints\"");
    g.endpoints = e.take();
  }
  return g;
}

// ---- choosing among grants ------------------------------------------------------------------------

namespace {

// The candidate whose requested scopes include every other's, all for one issuer, client and resource.
std::optional<Grant> widestGrant(const std::vector<const Grant*>& candidates) {
  // `candidates` must not be empty. One pass is enough, because once `best` is the widest set only
  // an equal one can replace it. The second loop proves the result: {a}, {b}, {a, b} ends at {a,
  // b}, while {a}, {b} stays at {a}, which lacks b, and yields nothing.
  const Grant* best = candidates.front();
  for (const Grant* next : candidates) {
    if (scopesInclude(next->scopes, best->scopes)) best = next;
  }
  const GrantKey bestKey = best->key();
  for (const Grant* c : candidates) {
    const GrantKey k = c->key();
    if (k.issuer != bestKey.issuer || k.clientId != bestKey.clientId || k.resource != bestKey.resource ||
        !scopesInclude(best->scopes, c->scopes)) {
      return std::nullopt;
    }
  }
  return *best;
}

}  // namespace

std::optional<Grant> resolveGrant(const Context& ctx, const std::vector<Grant>& grants, std::string_view url,
                                  const std::function<bool(const Grant&)>& filter) {
  std::vector<const Grant*> candidates;
  size_t longest = 0;
  for (const auto& g : grants) {
    if (!g.covers(url) || (filter && !filter(g))) continue;
    // All candidates cover the same URL, so a longer resource is a more specific one. For
    // a.example/a/b/c a grant for a.example/a/b displaces one for a.example/a, and only grants of
    // equal length go on to widestGrant.
    size_t length = normalizeResource(g.resource).size();
    if (length > longest) candidates.clear();
    if (length >= longest) {
      longest = length;
      candidates.push_back(&g);
    }
  }
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return *candidates.front();
  auto widest = widestGrant(candidates);
  if (!widest) {
    log::from(ctx).debug("several OAuth grants match; not choosing one",
                         {{"resource", normalizeResource(candidates.front()->resource)}});
  }
  return widest;
}

const Error& errGrantNotFound() {
  static const Error e = sentinel("grant not found");
  return e;
}

// ---- MemoryStore ----------------------------------------------------------------------------------

struct SlotSemaphore::State {
  // Shared through a shared_ptr with the unlock functions, which may therefore outlive the
  // semaphore. `mu` guards `held`.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};

SlotSemaphore::SlotSemaphore() : state_(std::make_shared<State>()) {}

Result<UnlockFunc> SlotSemaphore::acquire(const Context& ctx) {
  std::shared_ptr<State> state = state_;
  // Cancelling the context has to wake the wait below. The callback takes the mutex first, so that
  // its notification can't fall between the test of the condition and the start of the sleep.
  // Being declared before `lock`, the guard is destroyed after the mutex is released.
  CancelGuard wake(ctx, [state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return !state->held || ctx.done(); });
  // Still held means that the context ended the wait. A free slot is granted even if the context
  // is done by then.
  if (state->held) return ctx.cause();
  state->held = true;
  // Copies of the function share one flag, so a second call does nothing and can't release a slot
  // that another caller has taken since.
  auto released = std::make_shared<std::once_flag>();
  return UnlockFunc([state, released] {
    std::call_once(*released, [&] {
      {
        std::lock_guard inner(state->mu);
        state->held = false;
      }
      state->cv.notify_all();
    });
  });
}

Result<std::vector<Grant>> MemoryStore::list(const Context&) {
  // mu_ protects the map for one call only. A sequence of calls is kept together by lock(), whose
  // slot is separate, so these methods still work while it is held.
  std::lock_guard lock(mu_);
  std::vector<Grant> out;
  for (const auto& [id, g] : grants_) out.push_back(g);
  return out;
}

Result<Grant> MemoryStore::get(const Context&, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = grants_.find(id);
  if (it == grants_.end()) return errGrantNotFound();
  return it->second;
}

Error MemoryStore::put(const Context&, const Grant& grant) {
  std::lock_guard lock(mu_);
  grants_[grant.id()] = grant;
  return {};
}

Error MemoryStore::remove(const Context&, const std::string& id) {
  std::lock_guard lock(mu_);
  grants_.erase(id);
  return {};
}

Result<UnlockFunc> MemoryStore::lock(const Context& ctx) {
  auto unlock = slot_.acquire(ctx);
  if (!unlock.ok()) return wrap(unlock.error(), "locking grants");
  return unlock;
}

// ---- the Manager's store and lock ------------------------------------------------------------------

Store& Manager::activeStore() {
  if (store) return *store;
  // The fallback is created on first use and kept in state_, so later calls see the same grants;
  // the mutex keeps two threads from creating one each.
  std::lock_guard lock(state_->mu);
  if (!state_->fallbackStore) state_->fallbackStore = std::make_shared<MemoryStore>();
  return *state_->fallbackStore;
}

Result<UnlockFunc> Manager::lock(const Context& ctx) {
  auto [waitCtx, cancel] = withTimeout(ctx, kLockWaitTime);
  auto releaseSlot = state_->slot.acquire(waitCtx);
  if (!releaseSlot.ok()) {
    cancel();
    return asFailure(wrap(releaseSlot.error(), "locking grants"));
  }
  UnlockFunc releaseStore;
  if (locker) {
    auto held = locker->lock(waitCtx);
    // The slot is already held here and must be given back on failure, or later calls would wait
    // for it in vain.
    if (!held.ok()) {
      cancel();
      (*releaseSlot)();
      return asFailure(wrap(held.error(), "locking the grant store"));
    }
    releaseStore = held.take();
  }
  cancel();
  return UnlockFunc([releaseStore, releaseSlot = releaseSlot.take()] {
    // Released in the reverse order, so that the next holder of the slot does not find the store's
    // lock still taken by this one.
    if (releaseStore) releaseStore();
    releaseSlot();
  });
}

Error Manager::save(const Context& ctx, Grant& grant) {
  // Changes the caller's grant, and the change stays even when storing fails later. If no client
  // can be selected or another one is chosen, the old source is kept.
  auto choice = selectClient(clients, defaultClientId, grant.endpoints);
  if (choice.ok() && choice->registration.clientId == grant.clientId) grant.clientSource = choice->source;

  // Neither the wait nor the work may be cut short by the caller; the logger stays.
  const Context detached = log::withLogger(Context::background(), log::from(ctx));
  auto unlock = lock(detached);
  if (!unlock.ok()) return unlock.error();
  auto [work, cancel] = withTimeout(detached, kLockedWorkTime);
  // The lambda lets every early return below pass through cancel and unlock.
  Error failed = [&, &work = work]() -> Error {
    Store& target = activeStore();
    // Stored before anything is deleted, so a failure halfway leaves a superseded grant too many
    // rather than none. An error from a later step therefore does not mean that the new grant was
    // not stored.
    if (Error e = target.put(work, grant)) return asFailure(wrap(e, "storing the grant"));
    auto stored = target.list(work);
    if (!stored.ok()) return asFailure(wrap(stored.error(), "listing the grant store"));
    const GrantKey key = grant.key();
    const std::string id = key.id();
    for (const auto& other : *stored) {
      const GrantKey k = other.key();
      if (k.issuer != key.issuer || k.clientId != key.clientId || k.resource != key.resource) continue;
      // Skips the new grant itself and those it does not replace: a new {a, b} deletes {a} and {b}
      // but keeps {a, c}.
      if (k.id() == id || !scopesInclude(key.scopes, k.scopes)) continue;
      if (Error e = target.remove(work, k.id())) return asFailure(wrap(e, "deleting a grant the new one supersedes"));
    }
    return {};
  }();
  cancel();
  (*unlock)();
  return failed;
}

}  // namespace kivo::protocol::oauth
