// Grants: key and ID, the JSON form a store writes, when a refresh is due, and the in-memory store
// with its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/strings.hpp"
#include "protocol/oauth/grant.hpp"

namespace kivo::protocol::oauth {
namespace {

using namespace std::chrono_literals;

// Gives the tests a grant that is deliberately not in canonical form: the issuer ends in a slash
// and the scopes are unsorted. Tests of keys and of JSON depend on both details, so tidying these
// values would weaken them.
Grant sampleGrant() {
  Grant g;
  g.issuer = "https://as.example/";
  g.clientId = "kivo";
  g.resource = "https://agent.example/a2a";
  g.scopes = {"write", "read"};
  g.endpoints = Endpoints{.issuer = "https://as.example", .token = "https://as.example/token"};
  return g;
}

TEST(GrantKey, IdIgnoresScopeOrderDuplicatesAndOneTrailingSlash) {
  Grant a = sampleGrant();
  Grant b = sampleGrant();
  b.issuer = "https://as.example";
  b.resource = "HTTPS://agent.example:443/a2a/";
  b.scopes = {"read", "write", "read"};
  EXPECT_EQ(a.id(), b.id());
  EXPECT_EQ(a.id().size(), 32u);
  // The key shows the canonical form behind the ID: no trailing slash, scopes sorted and without
  // duplicates.
  EXPECT_EQ(a.key(), (GrantKey{"https://as.example", "kivo", "https://agent.example/a2a", {"read", "write"}}));

  // Each part is quoted, so moving a character from one part to the next changes the ID.
  b.clientId = "kivo\n\"https://agent.example/a2a\"";
  // The resource text now sits inside the client ID, behind a newline and within quotes, and the
  // resource itself is empty. The ID must still tell the two grants apart.
  b.resource = "";
  EXPECT_NE(a.id(), b.id());
  Grant c = sampleGrant();
  c.scopes = {"read"};
  EXPECT_NE(a.id(), c.id());
}

TEST(GrantJson, WritesExactlyTheSetMembers) {
  Grant g = sampleGrant();
  // Unset members are left out, not written as null or empty. Issuer and scopes are stored as
  // given: the canonical form is for the key only.
  EXPECT_EQ(grantToJson(g).dump(),
            R"({"issuer":"https://as.example/","client_id":"kivo","resource":"https://agent.example/a2a",)"
            R"("scopes":["write","read"],"endpoints":{"issuer":"https://as.example","token":"https://as.example/token"}})");

  g.grantedScopes = {"read"};
  g.accessToken = "at";
  g.refreshToken = "rt";
  g.refreshable = true;
  g.tokenType = "Bearer";
  // The fraction checks that sub-second precision survives and is written as .25, without padding
  // zeros.
  g.expiresAt = *parseRFC3339("2030-01-02T03:04:05.25Z");
  g.createdAt = *parseRFC3339("2030-01-02T02:04:05Z");
  g.clientSource = std::string(kClientSourceCimdDefault);
  g.omitResource = true;
  auto text = grantToJson(g).dump();
  EXPECT_NE(text.find(R"("expires_at":"2030-01-02T03:04:05.25Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("created_at":"2030-01-02T02:04:05Z")"), std::string::npos) << text;
  auto back = grantFromJson(nlohmann::json::parse(text));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Comparing the text of both forms catches a member that the reader drops or changes, without
  // listing each field here.
  EXPECT_EQ(grantToJson(*back).dump(), text);

  // A wrong type and an unreadable time both come back as error results, so a damaged store entry
  // does not throw.
  EXPECT_FALSE(grantFromJson(nlohmann::json::parse(R"({"scopes": "read"})")).ok());
  EXPECT_FALSE(grantFromJson(nlohmann::json::parse(R"({"expires_at": "tomorrow"})")).ok());
}

TEST(GrantRefresh, DueWithinSixtySecondsOfExpiry) {
  const Timestamp now = std::chrono::system_clock::now();
  Grant g = sampleGrant();
  // This grant has no refresh token either, so needsRefresh answers only whether a refresh is due,
  // not whether one is possible.
  EXPECT_TRUE(g.needsRefresh(now));  // no access token
  g.accessToken = "at";
  EXPECT_FALSE(g.needsRefresh(now));  // no expiry: never
  // 30 seconds is inside the 60-second margin, while the two minutes below are outside it.
  g.expiresAt = now + 30s;
  EXPECT_TRUE(g.needsRefresh(now));
  g.expiresAt = now + 2min;
  EXPECT_FALSE(g.needsRefresh(now));
}

TEST(ResolveGrant, MostSpecificThenWidest) {
  const Context ctx = Context::background();
  auto grant = [](std::string resource, std::vector<std::string> scopes, std::string client = "kivo") {
    Grant g = sampleGrant();
    g.resource = std::move(resource);
    g.scopes = std::move(scopes);
    g.clientId = std::move(client);
    return g;
  };
  const Grant root = grant("https://agent.example/", {"a"});
  const Grant deep = grant("https://agent.example/a2a", {"a"});
  // Both grants cover /a2a/x, and the longer resource wins. For /other only the root grant
  // applies, and another host matches neither.
  EXPECT_EQ(resolveGrant(ctx, {root, deep}, "https://agent.example/a2a/x")->resource, deep.resource);
  EXPECT_EQ(resolveGrant(ctx, {root, deep}, "https://agent.example/other")->resource, root.resource);
  EXPECT_FALSE(resolveGrant(ctx, {root, deep}, "https://elsewhere.example/a2a"));

  const Grant wide = grant("https://agent.example/a2a", {"a", "b"});
  EXPECT_EQ(resolveGrant(ctx, {deep, wide}, "https://agent.example/a2a")->scopes, wide.scopes);
  // The same pair in reverse order shows that the choice does not depend on the order in which a
  // store lists its grants.
  EXPECT_EQ(resolveGrant(ctx, {wide, deep}, "https://agent.example/a2a")->scopes, wide.scopes);
  // No grant is widest: other client, or scopes neither includes.
  EXPECT_FALSE(resolveGrant(ctx, {deep, grant("https://agent.example/a2a", {"a", "b"}, "other")}, "https://agent.example/a2a"));
  // {"a"} and {"c"} do not include each other, so there is no widest grant and the result is empty
  // rather than an arbitrary pick.
  EXPECT_FALSE(resolveGrant(ctx, {deep, grant("https://agent.example/a2a", {"c"})}, "https://agent.example/a2a"));
  // The filter decides before the choice.
  auto onlyOther = [](const Grant& g) { return g.clientId == "other"; };
  EXPECT_FALSE(resolveGrant(ctx, {deep, wide}, "https://agent.example/a2a", onlyOther));
}

TEST(MemoryStore, KeepsOneGrantPerKey) {
  MemoryStore store;
  const Context ctx = Context::background();
  Grant g = sampleGrant();
  ASSERT_FALSE(store.put(ctx, g));
  g.accessToken = "newer";
  // Reordering the scopes leaves the ID unchanged, so the second put replaces the first grant
  // instead of adding one.
  g.scopes = {"read", "write"};
  ASSERT_FALSE(store.put(ctx, g));
  auto all = store.list(ctx);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].accessToken, "newer");
  EXPECT_TRUE(is(store.get(ctx, "0123").error(), errGrantNotFound()));
  EXPECT_FALSE(store.remove(ctx, g.id()));
  // Removing a grant that is already gone is not an error, so callers need not check for it first.
  EXPECT_FALSE(store.remove(ctx, g.id()));
  EXPECT_TRUE(is(store.get(ctx, g.id()).error(), errGrantNotFound()));
}

TEST(MemoryStore, LockWaitsForTheHolderOrTheContext) {
  MemoryStore store;
  auto first = store.lock(Context::background());
  ASSERT_TRUE(first.ok());

  // The lock is still held, so this attempt can end only by its deadline.
  auto [short_, cancel] = withTimeout(Context::background(), 50ms);
  auto refused = store.lock(short_);
  cancel();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "locking grants: context deadline exceeded");

  std::atomic<bool> got{false};
  // The waiter has no deadline and gets the lock only through the release below. The repeated
  // release may run while the waiter holds the lock, so it must not free a lock that now belongs
  // to someone else.
  std::thread waiter([&] {
    auto second = store.lock(Context::background());
    got = second.ok();
    if (second.ok()) (*second)();
  });
  (*first)();
  (*first)();  // a second release changes nothing
  waiter.join();
  EXPECT_TRUE(got);
}

// Fails every lock attempt with a fixed message, to drive the manager's error path.
class RefusingLocker final : public Locker {
 public:
  Result<UnlockFunc> lock(const Context&) override { return Error::msg("lock file unwritable"); }
};

TEST(ManagerSave, RecordsTheSourceAndRemovesNarrowerGrants) {
  const Context ctx = Context::background();
  Manager manager;
  manager.clients = {{.authority = "https://as.example/", .clientId = "kivo"}};
  auto store = std::make_shared<MemoryStore>();
  manager.store = store;
  auto withScopes = [](std::vector<std::string> scopes, std::string client = "kivo") {
    Grant g = sampleGrant();
    g.scopes = std::move(scopes);
    g.clientId = std::move(client);
    return g;
  };
  // One grant is narrower than the one to be saved, one has a scope it does not include, and one
  // belongs to another client. Only the first may be removed.
  for (const auto& g : {withScopes({"a"}), withScopes({"c"}), withScopes({"a"}, "other")}) {
    ASSERT_FALSE(store->put(ctx, g));
  }
  Grant wider = withScopes({"b", "a"});
  // save also fills in clientSource on the caller's grant. It is the configured source here
  // because the client ID matches the entry for this authority.
  ASSERT_FALSE(manager.save(ctx, wider));
  EXPECT_EQ(wider.clientSource, kClientSourceConfig);

  auto all = store->list(ctx);
  ASSERT_TRUE(all.ok());
  std::set<std::string> kept;
  for (const auto& g : *all) kept.insert(g.clientId + ":" + joinStrings(g.scopes, ",") + ":" + g.clientSource);
  // {"a"} lies within {"b","a"} and is gone. The survivors keep their empty source, so saving does
  // not touch unrelated grants.
  EXPECT_EQ(kept, (std::set<std::string>{"kivo:b,a:config", "kivo:c:", "other:a:"}));
}

TEST(ManagerLock, LockerFailuresReleaseTheSlotAndDeadlinesHold) {
  const Context ctx = Context::background();
  Manager manager;
  manager.locker = std::make_shared<RefusingLocker>();
  Grant g = sampleGrant();
  Error refused = manager.save(ctx, g);
  ASSERT_TRUE(refused);
  // The locker's error is wrapped in a FailureError with the manager's own prefix, and its text
  // stays readable at the end.
  EXPECT_TRUE(as<FailureError>(refused));
  EXPECT_EQ(refused.message(), "locking the grant store: lock file unwritable");

  auto shared = std::make_shared<MemoryStore>();
  manager.locker = shared;
  // The manager holds a slot of its own besides the locker. Had the failed attempt kept it, this
  // save could not get through.
  EXPECT_FALSE(manager.save(ctx, g));  // the slot was released

  // Another process holds the store's lock: the caller's earlier deadline ends the wait.
  auto held = shared->lock(ctx);
  ASSERT_TRUE(held.ok());
  auto [soon, cancel] = withTimeout(ctx, 50ms);
  auto waited = manager.lock(soon);
  cancel();
  ASSERT_FALSE(waited.ok());
  // Both layers add their prefix: the manager's first, then the store's, then the deadline.
  EXPECT_EQ(waited.error().message(), "locking the grant store: locking grants: context deadline exceeded");
  (*held)();
  // Succeeds only if the timed-out attempt also gave its slot back, now that the store's lock is
  // free again.
  auto free = manager.lock(ctx);
  ASSERT_TRUE(free.ok());
  (*free)();
}

}  // namespace
}  // namespace kivo::protocol::oauth
