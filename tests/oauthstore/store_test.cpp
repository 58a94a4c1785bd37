// The grant stores: the grants file (format, permissions, newer versions, hand-written duplicates,
// hostile content, the lock) and the keychain store over an in-test Keyring with its rollback rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "oauthstore/store.hpp"
#include "protocol/oauth/grant.hpp"
#include "support/support.hpp"

namespace kivo::oauthstore {
namespace {

using namespace std::chrono_literals;
using protocol::oauth::errGrantNotFound;
using testing::TempDir;

// Shared by every test as the context without a deadline; the lock test derives its short-lived
// context from this one.
const Context kCtx = Context::background();

// Issuer, client, resource and scopes are fixed here, and the tokens do not enter the id. Two
// calls with different tokens therefore name the same grant, which the replace and remove tests
// rely on. `refreshable` follows the refresh token, so passing "" for it gives a grant that cannot
// be refreshed.
Grant sampleGrant(std::string access = "access-1", std::string refresh = "refresh-1") {
  Grant g;
  g.issuer = "https://as.example";
  g.clientId = "kivo";
  g.resource = "https://agent.example/a2a";
  g.scopes = {"read"};
  g.accessToken = std::move(access);
  g.refreshToken = std::move(refresh);
  g.refreshable = !g.refreshToken.empty();
  g.endpoints.issuer = "https://as.example";
  g.endpoints.token = "https://as.example/token";
  return g;
}

// Keeps only the permission bits, so the result compares directly with values such as 0600. A
// failed stat is reported but does not end the test; the zeroed struct then yields 0, which fails
// the caller's comparison too.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(FileStore, MissingFileHoldsNoGrantsAndDeleteCreatesIt) {
  EXPECT_EQ(defaultDir().valueOr(""), std::string(std::getenv("HOME")) + "/.config/kivo-cli/oauth");
  TempDir tmp;
  // Neither `oauth` nor `nested` exists yet, so the store has to create two levels. Both are
  // checked for mode 0700 below, not just the innermost one.
  FileStore store(tmp.file("oauth/nested"));
  auto all = store.list(kCtx);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(is(store.get(kCtx, sampleGrant().id()).error(), errGrantNotFound()));
  // Reading must leave no trace: neither list nor get may create the file.
  EXPECT_FALSE(fileExists(store.path()));

  // An Error tests true when it holds a failure, so ASSERT_FALSE means success throughout these
  // tests. Removing an id that was never stored succeeds and still writes an empty, versioned
  // file.
  ASSERT_FALSE(store.remove(kCtx, sampleGrant().id()));
  EXPECT_EQ(testing::readFile(store.path()), "{\n  \"version\": 1,\n  \"grants\": []\n}\n");
  EXPECT_EQ(modeOf(store.path()), 0600u);
  EXPECT_EQ(modeOf(tmp.file("oauth")), 0700u);
  EXPECT_EQ(modeOf(store.dir), 0700u);
}

TEST(FileStore, KeepsGrantsInFirstStoredOrderOnePerId) {
  TempDir tmp;
  FileStore store(tmp.path());
  Grant a = sampleGrant();
  Grant b = sampleGrant("access-b", "");
  // Scopes are part of the id. Without this change `b` would share the id of `a` and replace it
  // instead of becoming a second entry.
  b.scopes = {"write"};
  ASSERT_FALSE(store.put(kCtx, a));
  ASSERT_FALSE(store.put(kCtx, b));
  // Same id, new token: the put must overwrite entry 0 where it stands. Appending it again would
  // put "access-b" first.
  a.accessToken = "access-2";
  ASSERT_FALSE(store.put(kCtx, a));

  auto all = store.list(kCtx);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].accessToken, "access-2");
  EXPECT_EQ((*all)[1].accessToken, "access-b");
  auto got = store.get(kCtx, b.id());
  ASSERT_TRUE(got.ok());
  // Comparing the JSON forms checks every serialized field in one step, including the empty
  // refresh token.
  EXPECT_EQ(protocol::oauth::grantToJson(*got), protocol::oauth::grantToJson(b));
  EXPECT_EQ(modeOf(store.path()), 0600u);
}

TEST(FileStore, HandWrittenDuplicatesAreReplacedAndRemovedTogether) {
  TempDir tmp;
  FileStore store(tmp.path());
  // Two grants with one key, the second one's refresh token not marked refreshable.
  nlohmann::json first = protocol::oauth::grantToJson(sampleGrant("one", ""));
  nlohmann::json second = protocol::oauth::grantToJson(sampleGrant("two", "r"));
  // With the flag gone, loading has to derive it from the presence of the refresh token "r"; the
  // check on entry 1 below depends on that.
  second.erase("refreshable");
  tmp.write("grants.json", nlohmann::json{{"grants", {first, second}}}.dump());  // no version: read as 1

  auto all = store.list(kCtx);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[1].refreshable);
  // list shows both duplicates, while get settles on the first in file order.
  EXPECT_EQ(store.get(kCtx, sampleGrant().id())->accessToken, "one");

  // One put replaces both entries. If it replaced only the first, the stale "two" would remain in
  // the file.
  ASSERT_FALSE(store.put(kCtx, sampleGrant("three")));
  all = store.list(kCtx);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].accessToken, "three");

  // The put above collapsed the duplicates, so they are written again before remove is tried on
  // them.
  tmp.write("grants.json", nlohmann::json{{"version", 1}, {"grants", {first, second}}}.dump());
  ASSERT_FALSE(store.remove(kCtx, sampleGrant().id()));
  EXPECT_TRUE(store.list(kCtx)->empty());
}

TEST(FileStore, NewerFileIsNeverOverwritten) {
  TempDir tmp;
  FileStore store(tmp.path());
  // The unknown key and the compact layout make a rewrite visible: even a load and save that
  // changed no grant would alter these bytes, and the last check compares them exactly.
  const std::string newer = R"({"version": 2, "grants": [], "future": true})";
  tmp.write("grants.json", newer);
  const std::string want = store.path() + " was written by a newer kivo (version 2)";

  // Reads are refused as well as writes, all with the same message.
  EXPECT_EQ(store.list(kCtx).error().message(), want);
  EXPECT_EQ(store.get(kCtx, "x").error().message(), want);
  EXPECT_EQ(store.put(kCtx, sampleGrant()).message(), want);
  EXPECT_EQ(store.remove(kCtx, "x").message(), want);
  // The keychain store gets the same file name as its index, so it meets the newer version there.
  KeyringStore keychain(FileStore(tmp.path(), "grants.json"), systemKeyring());
  EXPECT_EQ(keychain.put(kCtx, sampleGrant()).message(), want);  // before any keychain access
  EXPECT_EQ(testing::readFile(store.path()), newer);
}

TEST(FileStore, RefusesFilesItCannotTrust) {
  TempDir tmp;
  FileStore store(tmp.path());
  // The brackets balance, so this is valid JSON; only its 300 levels, against a limit of 256, get
  // it refused.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string content;
    // Empty means that only the prefix is checked.
    std::string want;  // the message after "parsing <path>: "
  };
  const Case cases[] = {
      {"not json", ""},
      // A damaged file: the parser's message names the fault, not the token text it had read.
      {"{\"grants\": [{\"access_token\": \"secret-tok\nen\"}]}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: control character "
       "U+000A (LF) must be escaped to \\u000A or \\n"},
      {deep, "nested deeper than 256 levels"},
      {"[]", "not a JSON object"},
      {R"({"version": "1"})", "\"version\" is not a whole number"},
      {R"({"version": 1, "grants": {}})", "\"grants\" is not a list"},
  };
  for (const auto& c : cases) {
    tmp.write("grants.json", c.content);
    auto got = store.list(kCtx);
    ASSERT_FALSE(got.ok()) << c.content;
    const std::string prefix = "parsing " + store.path() + ": ";
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(got.error().message().rfind(prefix, 0), 0u) << got.error().message();
    // The damaged case holds a token beginning with "secret"; error messages may be shown to
    // users, so no part of it may appear there.
    EXPECT_FALSE(contains(got.error().message(), "secret")) << got.error().message();
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), prefix + c.want);
    }
    // A put has to load the file first and so fails the same way. The damaged content stays as it
    // was instead of being replaced by a file with one grant.
    EXPECT_EQ(store.put(kCtx, sampleGrant()).message(), got.error().message());
    EXPECT_EQ(testing::readFile(store.path()), c.content);
  }
  // A file far beyond any real store is not read into memory.
  tmp.write("grants.json", std::string(kMaxGrantsFileBytes + 1, ' '));
  // The file is one byte over the limit. The message says "reading", not "parsing": the size is
  // refused before the parser sees the blanks.
  EXPECT_EQ(store.list(kCtx).error().message(),
            "reading grants: read " + store.path() + ": larger than " + std::to_string(kMaxGrantsFileBytes) + " bytes");
}

TEST(FileStore, LockExcludesOtherHoldersUntilReleased) {
  TempDir tmp;
  FileStore store(tmp.file("oauth"));
  FileStore keychainIndex(tmp.file("oauth"), std::string(kKeychainIndexName));
  // On success the result holds a function that releases the lock; the lock stays held until it is
  // called below.
  auto held = store.lock(kCtx);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(modeOf(tmp.file("oauth/grants.lock")), 0600u);

  // The deadline bounds the wait. With kCtx this second attempt would have nothing to end it,
  // since the first holder releases only later.
  auto [brief, cancel] = withTimeout(kCtx, 80ms);
  auto refused = keychainIndex.lock(brief);  // both stores of a directory share the lock
  cancel();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "locking grants: context deadline exceeded");

  (*held)();
  auto again = keychainIndex.lock(kCtx);
  ASSERT_TRUE(again.ok());
  (*again)();
  // Releasing gives up the lock but leaves its file in place.
  EXPECT_TRUE(fileExists(tmp.file("oauth/grants.lock")));
}

// ---- KeyringStore ---------------------------------------------------------------------------------

// A credential store in memory whose operations can be made to fail per account.
class FakeKeyring final : public Keyring {
 public:
  std::map<std::string, std::string> secrets;  // "service|account" -> secret
  std::map<std::string, Error> failSet;        // account -> error of set
  std::map<std::string, Error> failRemove;     // account -> error of remove
  // Unlike the two maps, this applies to every account. Empty by default, which means get works
  // normally.
  Error failGet;

  static std::string slot(const std::string& service, const std::string& account) { return service + "|" + account; }

  // The injected failure is checked before the lookup, so it wins even for an absent account. The
  // store treats the two outcomes differently: a missing secret means an empty token, another
  // error fails the read.
  Result<std::string> get(const std::string& service, const std::string& account) override {
    if (failGet) return failGet;
    auto it = secrets.find(slot(service, account));
    if (it == secrets.end()) return errSecretNotFound();
    return it->second;
  }
  // An injected failure returns before the map is touched, so an older secret stays. If it is gone
  // after a failed put, the store itself deleted it.
  Error set(const std::string& service, const std::string& account, const std::string& secret) override {
    if (auto it = failSet.find(account); it != failSet.end()) return it->second;
    secrets[slot(service, account)] = secret;
    return {};
  }
  // Removing an absent account is an error here, so the store has to tolerate errSecretNotFound
  // for its own remove to be repeatable.
  Error remove(const std::string& service, const std::string& account) override {
    if (auto it = failRemove.find(account); it != failRemove.end()) return it->second;
    if (secrets.erase(slot(service, account)) == 0) return errSecretNotFound();
    return {};
  }
  std::set<std::string> slots() const {
    std::set<std::string> out;
    for (const auto& [k, v] : secrets) out.insert(k);
    return out;
  }
};

// Members are initialized in declaration order: `store` needs `tmp` and `keyring` to exist
// already. The keyring is shared with the store, so a test can inspect secrets or inject failures
// after the store is built.
struct KeyringFixture {
  TempDir tmp;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  KeyringStore store{FileStore(tmp.path(), std::string(kKeychainIndexName)), keyring};
  std::string id = sampleGrant().id();
  // The service name and account suffix are spelled out rather than taken from the constants, so a
  // change to either, which would orphan stored secrets, fails the tests.
  std::string access() const { return "kivo-cli-oauth|" + id + "/access"; }
  std::string refresh() const { return "kivo-cli-oauth|" + id + "/refresh"; }
};

TEST(KeyringStore, TokensGoToTheKeychainAndNeverToTheIndex) {
  KeyringFixture f;
  ASSERT_FALSE(f.store.put(kCtx, sampleGrant("secret-access", "secret-refresh")));
  EXPECT_EQ(f.keyring->secrets[f.access()], "secret-access");
  EXPECT_EQ(f.keyring->secrets[f.refresh()], "secret-refresh");
  const std::string index = testing::readFile(f.tmp.file("keychain-grants.json"));
  // Both tokens begin with "secret-", so one search covers them.
  EXPECT_EQ(index.find("secret-"), std::string::npos) << index;
  EXPECT_NE(index.find("\"refreshable\": true"), std::string::npos) << index;
  EXPECT_FALSE(fileExists(f.tmp.file("grants.json")));

  auto listed = f.store.list(kCtx);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // list answers from the index alone and leaves tokens empty; get fills them in from the
  // keychain.
  EXPECT_TRUE((*listed)[0].accessToken.empty());
  auto got = f.store.get(kCtx, f.id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->accessToken, "secret-access");
  EXPECT_EQ(got->refreshToken, "secret-refresh");
  EXPECT_TRUE(got->refreshable);

  // A grant without refresh token removes the refresh account an earlier grant left.
  ASSERT_FALSE(f.store.put(kCtx, sampleGrant("access-2", "")));
  EXPECT_EQ(f.keyring->slots(), std::set<std::string>{f.access()});
  got = f.store.get(kCtx, f.id);
  EXPECT_FALSE(got->refreshable);

  ASSERT_FALSE(f.store.remove(kCtx, f.id));
  EXPECT_TRUE(f.keyring->slots().empty());
  EXPECT_TRUE(is(f.store.get(kCtx, f.id).error(), errGrantNotFound()));
  // Removing a grant that is already gone succeeds.
  EXPECT_FALSE(f.store.remove(kCtx, f.id));
}

TEST(KeyringStore, AccountsRemovedByHandLeaveAGrantThatNeedsSignIn) {
  KeyringFixture f;
  Grant g = sampleGrant();
  // The resource must equal the URL given to the manager below. It also changes the id, so this
  // test uses g.id() and not f.id.
  g.resource = "http://127.0.0.1:9/a2a";
  ASSERT_FALSE(f.store.put(kCtx, g));
  // Only the secrets disappear; the index entry still lists the grant.
  f.keyring->secrets.clear();

  auto got = f.store.get(kCtx, g.id());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->accessToken.empty());
  // The index recorded the grant as refreshable, but get corrects that when the refresh token is
  // missing.
  EXPECT_FALSE(got->refreshable);

  protocol::oauth::Manager manager;
  auto shared = std::make_shared<KeyringStore>(f.store);
  manager.store = shared;
  manager.locker = shared;
  auto token = manager.token(kCtx, "http://127.0.0.1:9/a2a");
  ASSERT_FALSE(token.ok());
  EXPECT_NE(as<protocol::oauth::SignInRequiredError>(token.error()), nullptr) << token.error().message();

  // A keychain that fails must not look like one without the secret, or a passing fault would read
  // as a grant that needs sign-in.
  f.keyring->failGet = Error::msg("bus gone");
  EXPECT_EQ(f.store.get(kCtx, g.id()).error().message(), "reading the keychain: bus gone");
}

TEST(KeyringStore, FailedChangesRollBack) {
  // wrap puts its text in front, giving "2561 bytes: secret too large for the OS keychain", as the
  // expected messages show.
  const Error tooLarge = wrap(errSecretTooLarge(), "2561 bytes");
  const Error broken = Error::msg("keychain locked");
  struct Case {
    std::string name;
    bool existed;                    // a grant with these tokens was stored first
    std::string failSetKind;         // "access" or "refresh": that set fails
    Error setError;
    std::string failRemoveKind;      // that delete fails
    Grant grant;                     // what is put
    std::string want;
    std::set<std::string> kinds;     // accounts left, by kind
  };
  const Case cases[] = {
      {"new grant, access refused", false, "access", broken, "", sampleGrant("a2", "r2"),
       "writing to the keychain (use --oauth-store file where none is available): keychain locked", {}},
      {"new grant, too large", false, "access", tooLarge, "", sampleGrant("a2", "r2"),
       "the access token from https://as.example is too large for the OS keychain; use --oauth-store file: "
       "2561 bytes: secret too large for the OS keychain",
       {}},
      {"old grant, access refused", true, "access", broken, "", sampleGrant("a2", "r2"),
       "writing to the keychain (use --oauth-store file where none is available): keychain locked", {"refresh"}},
      {"old grant, refresh refused", true, "refresh", tooLarge, "", sampleGrant("a2", "r2"),
       "the refresh token from https://as.example is too large for the OS keychain; use --oauth-store file: "
       "2561 bytes: secret too large for the OS keychain",
       {"access", "refresh"}},
      {"new grant, delete refused", false, "", Error(), "access", sampleGrant("", "r2"),
       "deleting from the keychain: keychain locked", {}},
  };
  for (const auto& c : cases) {
    KeyringFixture f;
    if (c.existed) {
      ASSERT_FALSE(f.store.put(kCtx, sampleGrant("a1", "r1"))) << c.name;
    }
    // Failures are installed after the first put, so the old grant is stored intact. f.id fits
    // every case because all grants come from sampleGrant and differ only in tokens.
    if (!c.failSetKind.empty()) f.keyring->failSet[f.id + "/" + c.failSetKind] = c.setError;
    if (!c.failRemoveKind.empty()) f.keyring->failRemove[f.id + "/" + c.failRemoveKind] = broken;
    // In the last case the access token is empty, so put deletes that account instead of writing
    // it and runs into the refused delete.
    EXPECT_EQ(f.store.put(kCtx, c.grant).message(), c.want) << c.name;
    std::set<std::string> left;
    // Cuts after the last slash: "kivo-cli-oauth|<id>/access" becomes "access", even if the id
    // contains slashes.
    for (const auto& [slot, secret] : f.keyring->secrets) left.insert(slot.substr(slot.rfind('/') + 1));
    // Compares which accounts remain, not their values. When the old grant's access write is
    // refused, only "refresh" is left: the fake kept "a1", so the store removed it.
    EXPECT_EQ(left, c.kinds) << c.name;
    // The index still describes what was there before.
    EXPECT_EQ(f.store.list(kCtx)->size(), c.existed ? 1u : 0u) << c.name;
  }
}

TEST(KeyringStore, DeleteStopsAtAKeychainFailure) {
  KeyringFixture f;
  ASSERT_FALSE(f.store.put(kCtx, sampleGrant()));
  f.keyring->failRemove[f.id + "/refresh"] = Error::msg("denied");
  EXPECT_EQ(f.store.remove(kCtx, f.id).message(), "deleting from the keychain: denied");
  // The index entry must survive the failed delete; without it the grant would no longer be listed
  // while its refresh token was still in the keychain.
  EXPECT_EQ(f.store.list(kCtx)->size(), 1u);
}

}  // namespace
}  // namespace kivo::oauthstore
