// The card cache: one file per canonical reference, results and negative results, and files that do
// not decode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/time.hpp"
#include "cardcache/cardcache.hpp"
#include "support/support.hpp"

namespace {

using namespace kivo::cardcache;
using kivo::testing::TempDir;
using std::chrono::hours;

// The cache tests each build a Cache over a temporary directory of their own, store with put and
// read with get, so no entry crosses from one test to another. put returns an Error that is false
// on success, which is why successful writes are wrapped in ASSERT_FALSE. key and fileName are
// tested first because later tests use fileName to reach an entry's file on disk. This fixed time
// goes into put and is expected back from get, so freshness is worked out from it without reading
// the clock.
const kivo::Timestamp kFetched = *kivo::parseRFC3339("2026-03-01T10:00:00Z");

kivo::protocol::model::AgentCard card(const std::string& name) {
  kivo::protocol::model::AgentCard c;
  c.name = name;
  c.description = "an agent";
  c.version = "1.0.0";
  return c;
}

// Counts direct children only. The error_code overload makes a directory that cannot be opened
// count as 0 instead of throwing.
size_t filesIn(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

// Scheme and host are lower-cased, a bare origin gains the well-known card path and a fragment is
// dropped. Path case, port and query stay, and a reference that is no web URL passes through
// unchanged.
TEST(CardCacheKey, OneFormPerOriginAndCardUrl) {
  const struct {
    std::string ref;
    std::string key;
  } cases[] = {
      {"https://Agent.Example.COM", "https://agent.example.com/.well-known/agent-card.json"},
      {"HTTPS://agent.example.com/", "https://agent.example.com/.well-known/agent-card.json"},
      {"https://agent.example.com/.well-known/agent-card.json#top", "https://agent.example.com/.well-known/agent-card.json"},
      {"http://127.0.0.1:8080/Card.json?v=2", "http://127.0.0.1:8080/Card.json?v=2"},
      {"https://agent.example.com/.well-known/ai-catalog.json", "https://agent.example.com/.well-known/ai-catalog.json"},
      {"weather", "weather"},
      {"urn:corp:fin", "urn:corp:fin"},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.ref), c.key) << c.ref;

  EXPECT_EQ(fileName("https://Agent.Example.COM"), fileName("https://agent.example.com/.well-known/agent-card.json"));
  EXPECT_NE(fileName("https://agent.example.com"), fileName("https://agent.example.com/.well-known/ai-catalog.json"));
  std::string name = fileName("https://agent.example.com");
  // 32 hex digits plus the 5 characters of ".json". The first non-hex character must be the dot at
  // index 32, which proves that every character before it is lower-case hex.
  ASSERT_EQ(name.size(), 32u + 5u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(name.substr(32), ".json");
}

TEST(CardCache, EntriesReadBackUnderAnySpellingOfTheReference) {
  TempDir root;
  Cache cache(root.path());
  ASSERT_FALSE(cache.put("https://Agent.Example.com", kFetched, card("Weather"), {}, ""));
  auto hit = cache.get("https://agent.example.com/.well-known/agent-card.json");
  ASSERT_TRUE(hit.has_value());
  // The entry keeps the spelling given to put, although the lookup used another one.
  EXPECT_EQ(hit->ref, "https://Agent.Example.com");
  EXPECT_EQ(hit->fetchedAt, kFetched);
  ASSERT_TRUE(hit->card.has_value());
  EXPECT_EQ(hit->card->name, "Weather");
  EXPECT_TRUE(hit->found());

  struct stat st {};
  // Finding the file through a third spelling ties the name on disk to the canonical key. The mask
  // drops the file type bits, leaving owner read and write only.
  ASSERT_EQ(::stat((cache.dir() + "/" + fileName("https://agent.example.com")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cache.dir(), root.path() + "/cards");

  // A catalog's agents are a result too; a later put replaces the entry whole.
  std::string catalog = "https://agent.example.com/.well-known/ai-catalog.json";
  ASSERT_FALSE(cache.put(catalog, kFetched, std::nullopt, {{"urn:a", "A", ""}, {"urn:b", "", "b"}}, ""));
  auto listed = cache.get(catalog);
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->card.has_value());
  ASSERT_EQ(listed->agents.size(), 2u);
  EXPECT_EQ(listed->agents[1].description, "b");
  EXPECT_TRUE(listed->found());
  ASSERT_FALSE(cache.put(catalog, kFetched, std::nullopt, {}, "404 Not Found"));
  EXPECT_TRUE(cache.get(catalog)->agents.empty());
}

TEST(CardCache, NegativeResultsAndFreshness) {
  TempDir root;
  Cache cache(root.path());
  ASSERT_FALSE(cache.put("https://nothing.example", kFetched, std::nullopt, {}, "no agent card"));
  auto miss = cache.get("https://nothing.example");
  // A remembered failure still yields an entry, so has_value separates it from a reference never
  // looked up, and found() tells the two kinds of result apart.
  ASSERT_TRUE(miss.has_value());
  EXPECT_FALSE(miss->found());
  EXPECT_EQ(miss->error, "no agent card");
  // The age limit is exclusive: fetched at 10:00:00 with 6 hours allowed, the entry is fresh at
  // 15:59:59 and stale at 16:00:00.
  EXPECT_TRUE(miss->fresh(kFetched + hours(6) - std::chrono::seconds(1), hours(6)));
  EXPECT_FALSE(miss->fresh(kFetched + hours(6), hours(6)));
}

TEST(CardCache, BadFilesAndReferences) {
  TempDir root;
  Cache cache(root.path());
  std::string ref = "https://agent.example.com";
  std::string file = cache.dir() + "/" + fileName(ref);
  // No put has run yet, and fopen does not create missing directories.
  std::filesystem::create_directories(cache.dir());

  const std::string corrupt[] = {
      "{\"ref\":", "[]", "{\"ref\":\"x\",\"fetchedAt\":\"yesterday\"}", "{\"ref\":\"x\"}",
      "{\"ref\":\"x\",\"fetchedAt\":\"2026-03-01T10:00:00Z\",\"card\":[]}", std::string(300, '[') + std::string(300, ']'),
  };
  for (const std::string& text : corrupt) {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    EXPECT_FALSE(cache.get(ref).has_value()) << text;
  }
  // Writing over the last corrupt file must succeed, so a bad file costs one refetch and does not
  // block its reference.
  ASSERT_FALSE(cache.put(ref, kFetched, card("Fixed"), {}, ""));
  ASSERT_TRUE(cache.get(ref).has_value());
  EXPECT_EQ(cache.get(ref)->card->name, "Fixed");

  // The count is compared because a refused put must not leave a file under any name.
  size_t before = filesIn(cache.dir());
  kivo::Error empty = cache.put("", kFetched, card("x"), {}, "");
  EXPECT_EQ(empty.message(), "cache entry without a ref");
  EXPECT_EQ(filesIn(cache.dir()), before);

  // A cache without a root reads as empty and ignores writes.
  Cache absent;
  EXPECT_TRUE(absent.absent());
  EXPECT_FALSE(absent.put(ref, kFetched, card("x"), {}, ""));
  EXPECT_FALSE(absent.get(ref).has_value());
}

// The expected path is built from XDG_CACHE_HOME, so the environment of the test run has to set
// it.
TEST(CardCache, DefaultRootIsThePerUserCacheDirectory) {
  auto root = defaultRoot();
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(*root, std::string(std::getenv("XDG_CACHE_HOME")) + "/kivo-cli");
}

}  // namespace
