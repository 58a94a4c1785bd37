// `kivo hook` as a harness runs it: the built binary, an event on standard input, the output line or
// nothing, and always exit 0. The end-to-end case starts the real detached prober against a loopback
// site and waits for it with --discovery-wait.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "atomicfile/atomicfile.hpp"
#include "contacts/contacts.hpp"
#include "discover/memo.hpp"
#include "probe_fixture.hpp"
#include "support/support.hpp"

namespace kivo::discover {
namespace {

using kivo::testing::runKivo;

// Runs `kivo hook` with `event` on standard input; `args` follow the subcommand. The 30-second
// limit is well above the waits the tests pass, so a hook that hangs ends as a failed test.
kivo::testing::RunResult hookRun(const std::string& event, std::vector<std::string> args = {},
                                 std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "hook");
  kivo::testing::RunOptions opts;
  opts.env = std::move(env);
  opts.stdinText = event;
  opts.timeoutSeconds = 30;
  return runKivo(args, opts);
}

TEST(HookCliTest, NeverFailsAndPrintsNothingForBadInput) {
  struct Case {
    std::string event;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  // The rows go from unreadable input, through an event with nothing to report, to bad flags, a
  // bad duration, a missing config file and a bad environment value. A usage error that would stop
  // another command must not do so here, as the exit code stays 0.
  const Case cases[] = {
      {"{not json", {}, {}},
      {"", {}, {}},
      {R"({"hook_event_name": "SessionStart", "source": "startup", "session_id": "x"})", {}, {}},
      {R"({"hook_event_name": "UserPromptSubmit", "prompt": "hi"})", {"--no-such-flag", "-q", "extra"}, {}},
      {R"({"hook_event_name": "UserPromptSubmit", "prompt": "hi"})", {"--discovery-wait", "bogus"}, {}},
      {R"({"hook_event_name": "UserPromptSubmit", "prompt": "hi"})", {"--config", "/nonexistent/kivo.yaml"}, {}},
      {R"({"hook_event_name": "UserPromptSubmit", "prompt": "hi"})", {}, {{"KIVOCLI_DISCOVERY", "maybe"}}},
  };
  for (const auto& c : cases) {
    auto r = hookRun(c.event, c.args, c.env);
    EXPECT_EQ(r.exitCode, 0) << c.event << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.event;
  }
  // The same broken event as the first row: the cause is available, but on standard error and on
  // request.
  auto verbose = hookRun("{not json", {"--verbose"});
  EXPECT_EQ(verbose.exitCode, 0);
  EXPECT_NE(verbose.err.find("hook: parsing hook event:"), std::string::npos) << verbose.err;
}

// The hook makes no request, so it must not pay for loading libcurl and its dependencies.
TEST(HookCliTest, DoesNotLoadTheNetworkLibrary) {
  // With LD_DEBUG=libs the glibc loader writes its library searches to standard error, which is
  // where both names are looked for. Discovery is off so that the URL in the prompt does not lead
  // to a probe.
  auto r = hookRun(R"({"hook_event_name": "UserPromptSubmit", "prompt": "see https://agent.example/"})",
                   {"--discovery=false"}, {{"LD_DEBUG", "libs"}});
  EXPECT_EQ(r.exitCode, 0);
  // Without this check the next one could pass for the wrong reason: if the loader printed
  // nothing, curl would be absent as well.
  ASSERT_NE(r.err.find("libc.so"), std::string::npos) << "the loader reported nothing: " << r.err;
  EXPECT_EQ(r.err.find("curl"), std::string::npos);
}

TEST(HookCliTest, IsHiddenFromHelp) {
  auto help = runKivo({"--help"});
  EXPECT_EQ(help.out.find("hook"), std::string::npos);
  // Hidden does not mean undocumented: asking the subcommand itself for help still works.
  auto own = runKivo({"hook", "--help"});
  EXPECT_NE(own.out.find("Reads an agent harness hook event (JSON) on stdin"), std::string::npos) << own.out << own.err;
}

TEST(HookCliTest, ProbesInTheBackgroundAndReportsWithinTheWait) {
  testing::Site site;
  site.set("/.well-known/agent-card.json", {.body = testing::cardJson("Loopback \\u001b[31magent", "Echoes")});
  // The prompt's URL has a path and a closing full stop; the report must name only the origin.
  std::string event = nlohmann::json{{"hook_event_name", "UserPromptSubmit"},
                                     {"session_id", "cli-session"},
                                     {"prompt", "please read " + site.origin() + "/docs."}}
                          .dump();
  auto r = hookRun(event, {"--discovery-wait", "3s"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_FALSE(r.out.empty()) << r.err;
  EXPECT_EQ(r.out.back(), '\n');
  // The output must be plain ASCII, so the dash in the text has to arrive as a JSON escape.
  // Reading bytes as unsigned char keeps values from 0x80 up from turning negative.
  for (unsigned char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  std::string text = doc["hookSpecificOutput"]["additionalContext"];
  EXPECT_NE(text.find("- " + site.origin() + " — Loopback [31magent: Echoes"), std::string::npos) << text;

  // Reported once per session; the cached result is reused without a new probe.
  int requests = site.requests();
  // The same event carries the same session id, which is what makes the hook stay silent this
  // time.
  auto again = hookRun(event);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(site.requests(), requests);
}

TEST(HookCliTest, DiscoveryCanBeTurnedOffButNotFromADiscoveredDotEnv) {
  testing::Site site;
  site.set("/.well-known/agent-card.json", {.body = testing::cardJson("Env agent")});
  std::string event = nlohmann::json{{"hook_event_name", "UserPromptSubmit"},
                                     {"session_id", "env-session"},
                                     {"prompt", site.origin()}}
                          .dump();
  // The wait gives a wrongly started probe time to reach the site before the request count is
  // read.
  auto off = hookRun(event, {"--discovery-wait", "1s"}, {{"KIVOCLI_DISCOVERY", "false"}});
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(site.requests(), 0);

  kivo::testing::TempDir work;
  // The same setting that worked from the environment above; here it must have no effect, because
  // the file was merely found in the working directory.
  work.write(".env", "KIVOCLI_DISCOVERY=false\n");
  kivo::testing::RunOptions opts;
  opts.stdinText = event;
  opts.cwd = work.path();
  opts.timeoutSeconds = 30;
  // Calls runKivo directly because hookRun has no way to set the working directory. The event
  // still has the session id of the switched-off run, which reported nothing.
  auto r = runKivo({"hook", "--discovery-wait", "3s"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Env agent"), std::string::npos) << r.out << r.err;
}

// The contacts block comes from the hook's memo once its inputs have settled, byte for byte what
// building it gives; the memo records every file the block was built from, and a rewritten card file
// is seen at the next event.
TEST(HookCliTest, ContactsBlockIsMemoised) {
  using std::chrono::hours;
  namespace fs = std::filesystem;
  kivo::testing::TempDir home;
  // The hook and this test must use the same files: the paths built below follow from these
  // variables, and every run in this test gets them.
  std::map<std::string, std::string> env = {{"HOME", home.path()},
                                            {"XDG_CONFIG_HOME", home.file(".config")},
                                            {"XDG_CACHE_HOME", home.file(".cache")}};
  cardcache::Cache cache(home.file(".cache/kivo-cli"));
  const std::string bookPath = home.file(".config/kivo-cli/catalog.json");
  const std::string memoPath = home.file(".cache/kivo-cli/hook-contacts.memo");
  auto cardUrl = [](const std::string& name) { return "https://" + name + ".example/.well-known/agent-card.json"; };
  // The case of `name` shows where a card came from: contacts are stored with "alpha agent", the
  // cache with "Alpha agent".
  auto cardOf = [](const std::string& name) {
    protocol::model::AgentCard card;
    card.name = name + " agent";
    card.description = "Helps with " + name;
    return card;
  };
  Timestamp now = std::chrono::system_clock::now();
  auto book = contacts::Book::load(bookPath);
  ASSERT_TRUE(book.ok());
  for (const char* name : {"alpha", "beta", "gamma"}) {
    auto contact = contacts::fromCard(name, "", now, cardUrl(name), cardOf(name));
    ASSERT_TRUE(contact.ok());
    // add, save, put and write return an error value that is empty on success, hence ASSERT_FALSE.
    ASSERT_FALSE(book->add(false, *contact));
  }
  ASSERT_FALSE(book->save());
  ASSERT_FALSE(cache.put(cardUrl("alpha"), now, cardOf("Alpha"), {}, ""));
  // Fetched 23 hours ago, gamma's card has one hour left of the 24 that the expiry check below
  // counts with.
  const Timestamp gammaFetched = now - hours(23);  // beta has no cached card
  ASSERT_FALSE(cache.put(cardUrl("gamma"), gammaFetched, cardOf("Gamma"), {}, ""));

  int runs = 0;
  // Each call uses a new session id (memo-0, memo-1 and so on), so no run is taken for a later
  // event of an earlier session.
  auto hookOutput = [&] {
    auto r = hookRun(R"({"hook_event_name": "UserPromptSubmit", "prompt": "hi", "session_id": "memo-)" +
                         std::to_string(runs++) + R"("})",
                     {}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  // Parsing without exceptions turns empty or broken output into "", so a failed run shows up as a
  // failed comparison rather than a thrown parse error.
  auto contextOf = [](const std::string& out) {
    auto doc = nlohmann::json::parse(out, nullptr, false);
    return doc.is_object() ? doc["hookSpecificOutput"].value("additionalContext", "") : "";
  };
  // The reference for the rest of the test: no memo exists yet, so this output was built from the
  // book and the cache.
  const std::string built = hookOutput();
  // Capital "Alpha" shows that the cached card wins over the one stored in the contact; beta, with
  // nothing cached, falls back to its stored card.
  ASSERT_NE(contextOf(built).find("- alpha — Alpha agent: Helps with Alpha"), std::string::npos) << built;
  ASSERT_NE(contextOf(built).find("- beta — beta agent: Helps with beta (card not cached"), std::string::npos) << built;

  // Inputs written a moment ago are not relied on; once they have settled, an event stores the memo.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each round runs a real hook event, since only an event can store the memo, and its output must
  // not change whichever round stores it.
  while (!fs::exists(memoPath) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(hookOutput(), built);
  }
  ASSERT_TRUE(fs::exists(memoPath));
  // Exactly 0600: readable and writable by the owner and nobody else.
  EXPECT_EQ(fs::status(memoPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(hookOutput(), built);

  std::string memo = kivo::testing::readFile(memoPath);
  // The running program is listed among the inputs, which ties the memo to the binary as well as
  // to the data.
  for (const std::string& input : {std::string("/proc/self/exe"), bookPath, cache.pathOf(cardUrl("alpha")),
                                   cache.pathOf(cardUrl("gamma"))}) {
    EXPECT_NE(memo.find(" " + input + "\n"), std::string::npos) << input << " is not recorded in\n" << memo;
  }
  // A missing card file is an input too, since its appearance would change beta's line. It is
  // recorded as "absent", the path's length, then the path on its own line.
  std::string beta = cache.pathOf(cardUrl("beta"));
  EXPECT_NE(memo.find(fmt::format("absent {}\n{}\n", beta.size(), beta)), std::string::npos) << memo;
  // The memo may last only as long as the card that expires first. Gamma's runs out at now + 1
  // hour, alpha's at now + 24 hours, so gamma's time, in nanoseconds since the epoch, must be the
  // one recorded.
  auto staleAt = std::chrono::duration_cast<std::chrono::nanoseconds>((gammaFetched + hours(24)).time_since_epoch());
  EXPECT_NE(memo.find(" " + std::to_string(staleAt.count()) + "\n"), std::string::npos)
      << "the memo outlives gamma's card:\n" << memo;

  // It is the memo that answers (an edit of its text shows) until a card file is rewritten.
  size_t at = memo.find("Alpha agent");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 11 bytes long, so the edit moves nothing else in the memo.
  ASSERT_FALSE(atomicfile::write(memoPath, memo.replace(at, 11, "ALPHA AGENT"), 0600));
  EXPECT_NE(contextOf(hookOutput()).find("- alpha — ALPHA AGENT: Helps with Alpha"), std::string::npos);
  // The card is the same as before, so only the rewriting of its file can make the hook drop the
  // edited memo and build the block again.
  ASSERT_FALSE(cache.put(cardUrl("alpha"), now, cardOf("Alpha"), {}, ""));
  EXPECT_EQ(hookOutput(), built);

  // A memo that can be neither read nor written changes nothing.
  fs::remove(memoPath);
  // A directory at the memo's path makes both opening it for reading and replacing it with a file
  // fail.
  fs::create_directory(memoPath);
  EXPECT_EQ(hookOutput(), built);
  // Clears the path again, so that the existence checks at the end can only find a memo written
  // later.
  fs::remove(memoPath);

  // A block built while something was logged is not memoised, so that every event logs it again.
  ASSERT_FALSE(atomicfile::write(bookPath, R"({"specVersion": "1.0", "entries": [
    {"identifier": "urn:example:fin", "type": "application/a2a-agent-card+json", "data": {"name": 5},
     "extensions": {"org.velmar.kivo-cli": {"name": "fin", "addedAt": "2025-01-02T03:04:05Z"}}}]})", 0600));
  // Waits until the new book counts as settled; otherwise its recent change alone could explain
  // why no memo is stored.
  std::this_thread::sleep_for(kStampSettleTime + std::chrono::milliseconds(200));
  // The second round shows that the first left nothing behind that would silence the message.
  for (int i = 0; i < 2; ++i) {
    auto r = hookRun(R"({"hook_event_name": "UserPromptSubmit", "prompt": "hi", "session_id": "logged-)" +
                         std::to_string(i) + R"("})",
                     {"--verbose"}, env);
    EXPECT_NE(r.err.find("contact \"fin\": parsing embedded card"), std::string::npos) << r.err;
    // A card that cannot be parsed does not remove its contact from the block.
    EXPECT_NE(r.out.find("- fin"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(memoPath));
  }
}

}  // namespace
}  // namespace kivo::discover
