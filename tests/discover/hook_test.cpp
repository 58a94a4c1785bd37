// Hook::run over a card cache in a temporary directory with a fixed clock and a recording spawn: what each event adds,
// what the session remembers, and the limits on probing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "discover/hook.hpp"
#include "discover/locks.hpp"
#include "probe_fixture.hpp"
#include "support/support.hpp"

namespace kivo::discover {
namespace {


// Drives Hook::run with JSON events and checks its two effects: the additional context in the
// returned JSON and the origin lists handed to the spawn callback. The hook reads the fixture's
// clock, so time stands still for it until a test or its own sleep advances `now`. Tests play the
// probe's part by putting cards and failures into the cache between events. What a session has
// been told is kept under a session directory, so events with one session_id build on each other
// and their order matters. The last two tests use the lock helpers and the session state's JSON
// form without the fixture.
class HookTest : public ::testing::Test {
 protected:
  HookTest() {
    hook.contacts = blockOfContacts({});
    hook.cards = cardcache::Cache(dir.file("cache"));
    hook.sessionDir = dir.file("sessions");
    // The callbacks read the members when they are called, so a test can change `now` or
    // spawnError between two events without installing them again.
    hook.now = [this] { return now; };
    // Sleeping advances the fake clock instead of blocking, so a wait measured on `now` ends
    // without real delay.
    hook.sleep = [this](Duration d) { now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d); };
    hook.spawn = [this](const std::vector<std::string>& origins) -> Error {
      // Recorded before the error is returned, so a failed spawn also shows up in `spawned`.
      spawned.push_back(origins);
      return spawnError;
    };
  }

  // The additional context of one event, "" when the hook printed nothing.
  std::string context(const nlohmann::json& event) {
    auto out = hook.run(event.dump());
    EXPECT_TRUE(out.ok()) << out.error().message();
    // ASSERT macros cannot be used in a function that returns a value, so this early return keeps
    // a failed result from being dereferenced below.
    if (!out.ok() || out->empty()) return "";
    EXPECT_EQ(out->back(), '\n');
    auto doc = nlohmann::json::parse(*out);
    EXPECT_EQ(doc["hookSpecificOutput"]["hookEventName"], event.value("hook_event_name", ""));
    return doc["hookSpecificOutput"]["additionalContext"].get<std::string>();
  }

  nlohmann::json prompt(const std::string& text, const std::string& session = "s1") {
    nlohmann::json ev = {{"hook_event_name", "UserPromptSubmit"}, {"prompt", text}};
    // An empty session leaves the key out altogether instead of sending an empty id.
    if (!session.empty()) ev["session_id"] = session;
    return ev;
  }

  // Stands in for a probe that found an agent, with a fetch time `age` before the fake now. The
  // origin is repeated in the description so that a test can match a whole printed line.
  // ASSERT_FALSE passes when put returns no error.
  void putCard(const std::string& origin, const std::string& name, Duration age = {}) {
    protocol::model::AgentCard card;
    card.name = name;
    card.description = "found at " + origin;
    ASSERT_FALSE(hook.cards.put(origin, now - std::chrono::duration_cast<std::chrono::system_clock::duration>(age), card, {}, ""));
  }
  // Stores a lookup that failed: no card, only an error text. Used for the catalog reference, it
  // leaves an origin that already has a card with nothing to probe.
  void putNegative(const std::string& ref) {
    ASSERT_FALSE(hook.cards.put(ref, now, std::nullopt, {}, "404"));
  }

  // Declared before the hook, so the directory is removed only after the hook that points into it
  // is destroyed.
  kivo::testing::TempDir dir;
  Hook hook;
  Timestamp now = std::chrono::system_clock::now();
  // One element per spawn call: size() counts the calls since the last clear(), and spawned[0] is
  // the first batch.
  std::vector<std::vector<std::string>> spawned;
  Error spawnError;
};

// The inputs are empty text, truncated JSON, an array instead of an object, a name of the wrong
// type, and tool_calls as an object. Each must fail with the same prefix, and none may start a
// probe.
TEST_F(HookTest, MalformedEventsFail) {
  for (const char* input : {"", "{", "[1]", R"({"hook_event_name": 5})", R"({"tool_calls": {}})"}) {
    auto out = hook.run(input);
    EXPECT_FALSE(out.ok()) << input;
    if (!out.ok()) {
      // rfind with position 0 can match only at the very start, so a result of 0 means "begins
      // with".
      EXPECT_EQ(out.error().message().rfind("parsing hook event: ", 0), 0u) << out.error().message();
    }
  }
  EXPECT_TRUE(spawned.empty());
}

TEST_F(HookTest, SevenNewOriginsStartFiveProbes) {
  std::string text;
  for (int i = 1; i <= 7; ++i) text += " https://site" + std::to_string(i) + ".example/page";
  // Nothing is cached for these origins yet, so the event has nothing to print even though it
  // starts probes.
  EXPECT_EQ(context(prompt(text)), "");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"https://site1.example", "https://site2.example", "https://site3.example",
                                                  "https://site4.example", "https://site5.example"}));
  // Within a minute the pending ones are not probed again; the other two are new and start now.
  spawned.clear();
  context(prompt(text));
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"https://site6.example", "https://site7.example"}));
  // After a minute the pending ones are probed again, without counting as new.
  spawned.clear();
  now += std::chrono::seconds(61);
  context(prompt("nothing new"));
  ASSERT_EQ(spawned.size(), 1u);
  // Five from the first event and two from the second go out in a single call, so the limit of
  // five applies to new origins and not to repeats.
  EXPECT_EQ(spawned[0].size(), 7u);
  // After ten minutes the pending marks expire.
  spawned.clear();
  // By now more than ten minutes have passed since the repeated probe as well, so no mark is left
  // whichever of the two times counts.
  now += std::chrono::seconds(601);
  context(prompt("nothing new"));
  EXPECT_TRUE(spawned.empty());
}

TEST_F(HookTest, APendingOriginIsReportedOnceItsProbeFound) {
  EXPECT_EQ(context(prompt("look at https://agent.example/x")), "");
  ASSERT_EQ(spawned.size(), 1u);
  putCard("https://agent.example", "Found later");
  putNegative("https://agent.example/.well-known/ai-catalog.json");
  // This prompt names no URL, so the finding can only come from the origin that session s1 still
  // holds as pending.
  std::string text = context(prompt("unrelated"));
  EXPECT_NE(text.find("- https://agent.example — Found later: found at https://agent.example"), std::string::npos) << text;
  EXPECT_NE(text.find("After the user agrees: kivo send -a https://agent.example \"<task>\""), std::string::npos);
  // Once per session.
  EXPECT_EQ(context(prompt("again https://agent.example")), "");
  // Another session hears about it.
  EXPECT_NE(context(prompt("https://agent.example", "s2")).find("Found later"), std::string::npos);
}

TEST_F(HookTest, WithoutSessionNothingIsRemembered) {
  putCard("https://agent.example", "Stateless");
  putNegative("https://agent.example/.well-known/ai-catalog.json");
  // Both rounds must print the finding, because an event without session_id leaves no note that it
  // was reported. No probe starts, since the card and the catalog reference both have cached
  // answers.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(context(prompt("https://agent.example", "")).find("Stateless"), std::string::npos);
  }
  EXPECT_TRUE(spawned.empty());
}

TEST_F(HookTest, ContactsAndRegisteredCatalogsAreNotDiscovered) {
  putCard("https://friend.example", "Friend");
  hook.contacts = blockOfContacts({ContactEntry{.name = "friend", .origin = "https://friend.example"}});
  // Differs from the origin's catalog address in letter case, explicit default port and fragment,
  // so it matches only if URLs are normalised before they are compared.
  hook.catalogSources = {"HTTPS://Friend.Example:443/.well-known/ai-catalog.json#top"};
  // Tells s1 about the contact book first; otherwise the prompt below would print the changed book
  // and its context would not be empty.
  context({{"hook_event_name", "SessionStart"}, {"source", "startup"}, {"session_id", "s1"}});
  EXPECT_EQ(context(prompt("https://friend.example/x")), "");
  EXPECT_TRUE(spawned.empty()) << "an origin without references is settled";
}

TEST_F(HookTest, ContactBookChanges) {
  auto start = [](const char* source) {
    return nlohmann::json{{"hook_event_name", "SessionStart"}, {"source", source}, {"session_id", "s1"}};
  };
  EXPECT_EQ(context(start("startup")), "") << "an empty book at startup prints nothing";
  hook.contacts = blockOfContacts({ContactEntry{.name = "helper", .description = "Helps"}});
  EXPECT_EQ(context(start("resume")).rfind("The user's A2A contact book changed; this list replaces any earlier one. A2A contacts:", 0), 0u);
  // The book is the same as the one the session was last told about, so a second resume stays
  // silent.
  EXPECT_EQ(context(start("resume")), "");
  // Compaction repeats the list even though it has not changed, and therefore without the sentence
  // about a change.
  EXPECT_EQ(context(start("compact")).rfind("A2A contacts:", 0), 0u);
  hook.contacts = blockOfContacts({});
  EXPECT_EQ(context(start("compact")),
            "The user's A2A contact book is now empty: agents listed as contacts earlier in this conversation are no "
            "longer trusted.");
  // Fill the book again and let a prompt record it, so that emptying it once more counts as a
  // change, this time noticed by a prompt instead of a SessionStart.
  hook.contacts = blockOfContacts({ContactEntry{.name = "helper"}});
  context(prompt("hi"));
  hook.contacts = blockOfContacts({});
  std::string notice = context(prompt("hi"));
  EXPECT_EQ(notice.rfind("The user's A2A contact book is now empty", 0), 0u) << notice;
  EXPECT_EQ(context(prompt("hi")), "") << "the notice comes once";
}

TEST_F(HookTest, CompactRepeatsWhatWasInjected) {
  putCard("https://agent.example", "Remembered");
  putNegative("https://agent.example/.well-known/ai-catalog.json");
  context({{"hook_event_name", "SessionStart"}, {"source", "startup"}, {"session_id", "s1"}});
  EXPECT_NE(context(prompt("https://agent.example")).find("Remembered"), std::string::npos);
  // No origin is named here: the finding is repeated from what the session remembers having
  // injected.
  std::string compacted = context({{"hook_event_name", "SessionStart"}, {"source", "compact"}, {"session_id", "s1"}});
  EXPECT_NE(compacted.find("Remembered"), std::string::npos) << compacted;
  // "clear" forgets the session.
  context({{"hook_event_name", "SessionStart"}, {"source", "clear"}, {"session_id", "s1"}});
  // A second prompt in s1 would normally print nothing for this origin; it is reported again
  // because its record was cleared.
  EXPECT_NE(context(prompt("https://agent.example")).find("Remembered"), std::string::npos);
}

TEST_F(HookTest, DiscoveryOffLeavesOnlyContacts) {
  hook.discovery = false;
  putCard("https://agent.example", "Hidden");
  hook.contacts = blockOfContacts({ContactEntry{.name = "helper"}});
  // The first origin has a cached card to show and the second would need a probe, so both halves
  // of discovery have something to suppress.
  std::string text = context(prompt("https://agent.example https://new.example"));
  EXPECT_EQ(text.rfind("The user's A2A contact book changed", 0), 0u);
  EXPECT_EQ(text.find("Hidden"), std::string::npos);
  EXPECT_TRUE(spawned.empty());
}

TEST_F(HookTest, OnlyScanToolsAreScanned) {
  // The input holds one URL as a value and one as an object key, and the response mixes a string
  // with a number and a boolean. Only string values are searched, so key.example must not turn up.
  auto toolUse = [](const char* tool) {
    return nlohmann::json{{"hook_event_name", "PostToolUse"},
                          {"session_id", "s1"},
                          {"tool_name", tool},
                          {"tool_input", {{"url", "https://in.example/a"}, {"https://key.example", 1}}},
                          {"tool_response", {"text https://out.example/b", 42, true}}};
  };
  context(toolUse("Bash"));
  EXPECT_TRUE(spawned.empty());
  context(toolUse("WebFetch"));
  ASSERT_EQ(spawned.size(), 1u);
  // Origins from the tool input come before those from its response.
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"https://in.example", "https://out.example"}));

  spawned.clear();
  // Replaces the default list instead of adding to it, so WebFetch is no longer scanned. In a
  // batch each call is judged by its own tool name.
  hook.scanTools = {"Fetch"};
  context({{"hook_event_name", "PostToolBatch"},
           {"session_id", "s2"},
           {"tool_calls", {{{"tool_name", "WebFetch"}, {"tool_input", "https://no.example"}},
                           {{"tool_name", "Fetch"}, {"tool_response", {{"body", "https://yes.example"}}}}}}});
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"https://yes.example"}));
}

TEST_F(HookTest, FailedSpawnIsRetriedAfterAMinute) {
  spawnError = Error::msg("starting background probe: no");
  // The event still succeeds, as context() checks: a failed spawn is not an error of the hook. The
  // origin stays marked as pending, which holds back the retry until the minute is over.
  context(prompt("https://agent.example"));
  spawnError = {};
  spawned.clear();
  context(prompt("https://agent.example"));
  EXPECT_TRUE(spawned.empty());
  now += std::chrono::seconds(61);
  context(prompt("x"));
  EXPECT_EQ(spawned.size(), 1u);
}

TEST_F(HookTest, WaitReportsWhatTheProbeFoundInTheSameEvent) {
  hook.wait = std::chrono::seconds(10);  // capped at 3 seconds
  int sleeps = 0;
  hook.sleep = [&](Duration d) {
    now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    // The third sleep delivers the probe's result. The hook must look at the cache after each
    // sleep and stop at once, which the exact count of 3 below confirms.
    if (++sleeps == 3) {
      putCard("https://agent.example", "Quick");
      putNegative("https://agent.example/.well-known/ai-catalog.json");
    }
  };
  EXPECT_NE(context(prompt("https://agent.example")).find("Quick"), std::string::npos);
  EXPECT_EQ(sleeps, 3);

  sleeps = -1000;  // never found: the wait ends after 3 seconds of sleeps
  context(prompt("https://slow.example"));
  // Thirty sleeps fill the 3 seconds, 100 ms each on average. Starting from -1000 the counter ends
  // at -970 and never reaches the 3 that would deliver a card.
  EXPECT_EQ(sleeps, -1000 + 30);
}

TEST_F(HookTest, ALockedSessionIsReadOnly) {
  putCard("https://agent.example", "Seen");
  putNegative("https://agent.example/.well-known/ai-catalog.json");
  // Must be the same path the hook derives for session s1, or holding this lock would not affect
  // it.
  std::string lock = hook.sessionDir + "/" + hashName("s1") + ".lock";
  ASSERT_TRUE(tryLock(lock, std::chrono::seconds(5)));
  EXPECT_NE(context(prompt("https://agent.example")).find("Seen"), std::string::npos);
  EXPECT_NE(context(prompt("https://agent.example")).find("Seen"), std::string::npos) << "nothing was saved";
  ASSERT_FALSE(unlock(lock));
  // The first event after the unlock still prints, because the locked ones saved nothing. It saves
  // this time, so the next one is silent.
  EXPECT_NE(context(prompt("https://agent.example")).find("Seen"), std::string::npos);
  EXPECT_EQ(context(prompt("https://agent.example")), "");
}

TEST(LockTest, StaleLocksAreTakenOver) {
  kivo::testing::TempDir dir;
  std::string path = dir.file("a/b/x.lock");
  // The directories a/b do not exist yet, so taking the lock has to create them.
  ASSERT_TRUE(tryLock(path, std::chrono::seconds(5)));
  EXPECT_FALSE(tryLock(path, std::chrono::seconds(5)));
  EXPECT_TRUE(tryLock(path, Duration::zero())) << "older than a zero stale age";
  auto start = Clock::now();
  // The lock was taken over a moment ago and is far from 5 seconds old, so the wait gives up after
  // its 50 ms.
  EXPECT_FALSE(lockWait(path, std::chrono::seconds(5), std::chrono::milliseconds(50)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  ASSERT_FALSE(unlock(path));
  EXPECT_FALSE(unlock(path)) << "unlocking twice is fine";
  EXPECT_EQ(hashName(""), "e3b0c44298fc1c149afbf4c8996fb924");
}

TEST(SessionStateTest, RoundTripAndEmptyMembersLeftOut) {
  EXPECT_EQ(sessionStateToJson({}), "{}");
  SessionState st;
  st.contactsDigest = "abc";
  // A whole number of seconds, so the comparison after the round trip does not depend on how
  // finely times are stored.
  st.pending["https://a.example"] = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto back = sessionStateFromJson(sessionStateToJson(st));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->contactsDigest, "abc");
  EXPECT_EQ(back->pending, st.pending);
  // One unreadable time fails the whole parse; the entry is not dropped silently.
  EXPECT_FALSE(sessionStateFromJson(R"({"pending": {"x": "not a time"}})").ok());
}

}  // namespace
}  // namespace kivo::discover
