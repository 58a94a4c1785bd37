// Stores shared between processes: two kivo-side processes refreshing one expiring grant in one
// FileStore send one refresh between them; and KeyringStore over a real Secret Service (GNOME Keyring in
// a private D-Bus session), when the machine has one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "oauthstore/store.hpp"
#include "protocol/http/test_server.hpp"
#include "protocol/oauth/endpoints.hpp"
#include "support/support.hpp"

namespace kivo::oauthstore {
namespace {

using namespace std::chrono_literals;

process::Output runHelper(const std::vector<std::string>& argv) {
  process::Options opts;
  opts.argv = argv;
  opts.in = process::Stdio::Null;
  opts.out = process::Stdio::Pipe;
  opts.err = process::Stdio::Pipe;
  opts.newProcessGroup = true;
  auto [ctx, cancel] = withTimeout(Context::background(), 60s);
  auto out = process::run(ctx, opts);
  cancel();
  if (!out.ok()) {
    process::Output failed;
    failed.err = out.error().message();
    return failed;
  }
  return out.take();
}

TEST(SharedFileStore, TwoProcessesRefreshAnExpiringGrantOnce) {
  std::atomic<int> refreshes{0};
  std::string badForm;
  testing::TestServer server;
  server.svr.Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("grant_type") != "refresh_token" || req.get_param_value("refresh_token") != "refresh-1") {
      badForm = req.body;
    }
    ++refreshes;
    // Long enough for the other process to read the old grant before this answer is stored.
    std::this_thread::sleep_for(500ms);
    res.set_content(R"({"access_token":"access-2","token_type":"Bearer","expires_in":3600,"refresh_token":"refresh-2"})",
                    "application/json");
  });
  server.start();

  testing::TempDir tmp;
  FileStore store(tmp.file("oauth"));
  Grant g;
  g.issuer = server.url("");
  g.clientId = "kivo";
  g.resource = protocol::oauth::normalizeResource(server.url("/agent"));
  g.endpoints.issuer = g.issuer;
  g.endpoints.token = server.url("/token");
  g.accessToken = "access-1";
  g.refreshToken = "refresh-1";
  g.refreshable = true;
  g.expiresAt = std::chrono::system_clock::now() + 20s;  // within the refresh margin
  ASSERT_FALSE(store.put(Context::background(), g));

  const std::vector<std::string> argv = {KIVO_OAUTHSTORE_HELPER, "token", store.dir, server.url("/agent/a2a")};
  process::Output first, second;
  std::thread a([&] { first = runHelper(argv); });
  std::thread b([&] { second = runHelper(argv); });
  a.join();
  b.join();

  EXPECT_EQ(first.out, "token access-2\n") << first.err;
  EXPECT_EQ(second.out, "token access-2\n") << second.err;
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(badForm, "");
  auto stored = store.get(Context::background(), g.id());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->refreshToken, "refresh-2");
}

TEST(SystemKeyring, KeyringStoreOverGnomeKeyring) {
  auto session = process::lookPath("dbus-run-session");
  auto daemon = process::lookPath("gnome-keyring-daemon");
  if (!session.ok() || !daemon.ok()) {
    GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon (packages dbus-daemon and gnome-keyring)";
  }
  testing::TempDir tmp;
  // A private session bus with a new login keyring, created and unlocked with a throwaway password read
  // from standard input (with an empty one the daemon creates none and asks a prompter). The helper's
  // answers go to a file: a keyring daemon the bus starts on demand writes its own lines to the bus's
  // standard output.
  const std::string script =
      "printf 'kivo-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 3; "
      "exec \"$0\" keychain \"$1\" >\"$2\"";
  auto out = runHelper(
      {*session, "--", "sh", "-c", script, KIVO_OAUTHSTORE_HELPER, tmp.file("oauth"), tmp.file("answers")});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(testing::readFile(tmp.file("answers")),
            "put: ok\n"
            "get: access-1 refresh-1 refreshable\n"
            "refresh account: refresh-1\n"
            "put without refresh: ok\n"
            "get: access-2 -\n"
            "refresh account: secret not found in the OS keychain\n"
            "delete: ok\n"
            "access account: secret not found in the OS keychain\n"
            "get: grant not found\n")
      << out.err;
  const std::string index = testing::readFile(tmp.file("oauth/keychain-grants.json"));
  EXPECT_FALSE(contains(index, "access-")) << index;
}

}  // namespace
}  // namespace kivo::oauthstore
