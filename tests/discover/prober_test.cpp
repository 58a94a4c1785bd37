// The prober end to end over loopback HTTP through libcurl: names are resolved by an injected table
// (so "public" hosts exist without leaving the machine) and the injected dialer sends every approved
// connection to the test site, recording the address the guard approved.
#include <gtest/gtest.h>

#include "discover/locks.hpp"
#include "discover/prober.hpp"
#include "probe_fixture.hpp"
#include "support/support.hpp"

namespace kivo::discover {
namespace {

using testing::cardJson;
using testing::cacheEntries;
using testing::Site;

// Runs Prober::probe against real HTTP requests and compares three traces: the cache entries, the
// addresses dialled, and the requests the site counted, with the log giving the reason for a
// refusal. For each origin the prober asks for an Agent Card and an AI Catalog and caches the two
// outcomes separately, the card under the origin itself and the catalog under its full URL. The
// guard checks the resolved addresses before the dialer is called, so a refused address never
// appears in `dialled`.
constexpr const char* kAgentCatalogType = "application/a2a-agent-card+json";

class ProberTest : public ::testing::Test {
 protected:
  ProberTest() {
    prober.cards = cardcache::Cache(dir.file("cache"));
    prober.lockDir = dir.file("probes");
    prober.timeout = std::chrono::seconds(3);
    // Answers that no proxy is to be used, so proxy settings of the machine running the tests do
    // not decide where connections go.
    prober.proxy = [](const Context&, const protocol::http::Request&) -> Result<std::string> { return std::string(); };
    prober.logf = [this](const std::string& line) {
      std::lock_guard lk(mu);
      log += line + "\n";
    };
    prober.guard.lookup = [this](const Context& ctx, const std::string& host) -> Result<std::vector<std::string>> {
      auto it = names.find(host);
      // Hosts outside the table get the real lookup, so a test lists only the names it invents.
      if (it == names.end()) return systemLookup(ctx, host);
      return it->second;
    };
    // Every approved address reaches the test site: the dialer only stands in for the route.
    prober.guard.dial = [this](const Context& ctx, const std::string& network,
                               const std::string& address) -> Result<FileHandle> {
      {
        // The lock covers only the record and is released before the dial, which may block.
        std::lock_guard lk(mu);
        dialled.push_back(address);
      }
      // The requested port is ignored as well: a dial to port 80 ends at whatever port the site
      // was given.
      return plainDial(ctx, network, "127.0.0.1:" + std::to_string(site.port()));
    };
  }

  std::optional<cardcache::CacheEntry> cached(const std::string& ref) { return prober.cards.get(ref); }
  std::string logText() {
    std::lock_guard lk(mu);
    return log;
  }

  kivo::testing::TempDir dir;
  Site site;
  Prober prober;
  std::map<std::string, std::vector<std::string>> names;
  std::mutex mu;
  std::string log;
  std::vector<std::string> dialled;
};

TEST_F(ProberTest, LoopbackOriginIsProbedAndCached) {
  site.set("/.well-known/agent-card.json", {.body = cardJson("Local agent")});
  prober.probe(Context::background(), {site.origin()});
  auto card = cached(site.origin());
  // An entry alone is not enough, because failures are cached too; the card itself has to be
  // present.
  ASSERT_TRUE(card && card->card) << logText();
  EXPECT_EQ(card->card->name, "Local agent");
  auto catalog = cached(site.origin() + "/.well-known/ai-catalog.json");
  // The site has no catalog page and answers 404. That is remembered as an entry with an error
  // text, which is different from having no entry.
  ASSERT_TRUE(catalog);
  EXPECT_FALSE(catalog->found());
  EXPECT_NE(catalog->error.find("404"), std::string::npos) << catalog->error;
  EXPECT_NE(logText().find("discovered agent \"Local agent\" at " + site.origin()), std::string::npos);
}

TEST_F(ProberTest, MetadataAddressIsRefusedAndNothingCached) {
  names["metadata.test"] = {"169.254.169.254"};
  // The same link-local address in its IPv4-mapped IPv6 form, which must be recognised as well.
  names["mapped.test"] = {"::ffff:169.254.169.254"};
  prober.probe(Context::background(), {"http://metadata.test", "http://mapped.test"});
  // A refusal leaves not even a negative entry.
  EXPECT_EQ(cacheEntries(prober.cards), 0u);
  EXPECT_TRUE(dialled.empty());
  EXPECT_EQ(site.requests(), 0);
  std::string log = logText();
  EXPECT_NE(log.find("not probing http://metadata.test: discovery refuses to connect to metadata.test at "
                     "169.254.169.254: link-local address"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("at ::ffff:169.254.169.254: link-local address"), std::string::npos) << log;
}

TEST_F(ProberTest, RedirectFromPublicToInternalIsRefused) {
  names["public.test"] = {"93.184.216.34"};
  names["internal.test"] = {"10.0.0.5"};
  // One public and one internal address: after a public hop a single internal address is enough to
  // refuse the whole answer.
  names["mixed.test"] = {"93.184.216.35", "10.0.0.6"};
  site.set("/.well-known/agent-card.json", {.status = 302, .location = "http://internal.test/card.json"});
  site.set("/.well-known/ai-catalog.json", {.status = 302, .location = "http://mixed.test/catalog.json"});
  prober.probe(Context::background(), {"http://public.test"});
  // The two dials are the card request and the catalog request. Each reached the public host once
  // and was stopped at its redirect.
  EXPECT_EQ(cacheEntries(prober.cards), 0u) << logText();
  // Only the public address was ever connected to, once per request.
  EXPECT_EQ(dialled, (std::vector<std::string>{"93.184.216.34:80", "93.184.216.34:80"}));
  std::string log = logText();
  EXPECT_NE(log.find("discovery refuses to connect to internal.test at 10.0.0.5: internal address reached by a "
                     "redirect from a public one"),
            std::string::npos)
      << log;
  // The message names the first address of the answer, which is itself a public one; the host is
  // refused because of the second.
  EXPECT_NE(log.find("discovery refuses to connect to mixed.test at 93.184.216.35: internal address reached"),
            std::string::npos)
      << log;
}

TEST_F(ProberTest, MixedAnswerOnTheFirstRequestIsDialledInOrder) {
  // The same mixed answer that is refused after a redirect is accepted here, because no public
  // host led to it.
  names["mixed.test"] = {"93.184.216.35", "10.0.0.6"};
  site.set("/.well-known/agent-card.json", {.body = cardJson("Mixed")});
  prober.probe(Context::background(), {"http://mixed.test"});
  auto card = cached("http://mixed.test");
  ASSERT_TRUE(card && card->card) << logText();
  ASSERT_FALSE(dialled.empty());
  EXPECT_EQ(dialled.front(), "93.184.216.35:80");
}

TEST_F(ProberTest, AllowedHostIsDialledWhateverItResolvesTo) {
  names["metadata.internal"] = {"169.254.169.254"};
  // The exemption goes by host name, so even a link-local address, refused in an earlier test, is
  // dialled.
  prober.guard.allowHosts = {"metadata.internal"};
  site.set("/.well-known/agent-card.json", {.body = cardJson("Allowed")});
  prober.probe(Context::background(), {"http://metadata.internal"});
  auto card = cached("http://metadata.internal");
  ASSERT_TRUE(card && card->card) << logText();
  // The guard passes on the address the name resolved to; only the test's dialer turns it into the
  // site's.
  EXPECT_EQ(dialled.front(), "169.254.169.254:80");
}

TEST_F(ProberTest, WhatIsCachedAndWhatIsForgotten) {
  names["site.test"] = {"93.184.216.34"};
  // `cached` tells whether an entry must exist afterwards. Lasting faults such as a 404 or an
  // unusable card are remembered as negative, while 503, 429 and endless redirects leave nothing
  // behind.
  struct Case {
    const char* name;
    Site::Page card;
    bool cached;
    const char* error;  // part of the cached error text
  };
  // 524288 is 512 × 1024. The filler alone reaches that size, and the 12 characters of JSON around
  // it bring the body to 524300 bytes, just over the limit.
  const std::string big = R"({"name": ")" + std::string(524288, 'x') + R"("})";
  // The redirect case points the card page at itself, so following it always runs into the
  // redirect limit.
  std::vector<Case> cases = {
      {"404 is negative", {.status = 404}, true, "404"},
      {"503 is forgotten", {.status = 503}, false, ""},
      {"429 is forgotten", {.status = 429}, false, ""},
      {"a card without interfaces is negative", {.body = R"({"name": "x", "supportedInterfaces": []})"}, true,
       "not an agent card: no name or interfaces"},
      {"an unparsable card is negative", {.body = "{not json"}, true, "card parsing failed"},
      {"a body over 512 KiB is negative", {.body = big}, true, "document is larger than 524288 bytes"},
      {"a third redirect is forgotten", {.status = 302, .location = "/.well-known/agent-card.json"}, false, ""},
  };
  int round = 0;
  for (const auto& c : cases) {
    // A new cache directory per case, so that an entry from an earlier case cannot make the origin
    // look fresh and stop the probe.
    prober.cards = cardcache::Cache(dir.file("cache" + std::to_string(++round)));
    site.set("/.well-known/agent-card.json", c.card);
    prober.probe(Context::background(), {"http://site.test"});
    auto entry = cached("http://site.test");
    ASSERT_EQ(entry.has_value(), c.cached) << c.name << "\n" << logText();
    if (entry) {
      EXPECT_FALSE(entry->found()) << c.name;
      EXPECT_NE(entry->error.find(c.error), std::string::npos) << c.name << ": " << entry->error;
    }
  }
  // The log collects the lines of every case, but only the last one redirects, so this message
  // must be its own.
  EXPECT_NE(logText().find("too many redirects"), std::string::npos) << logText();
}

TEST_F(ProberTest, ConnectionFailureIsForgotten) {
  prober.guard.dial = nullptr;  // the real dialer: nothing listens on port 1
  // A loopback address named directly passes the guard, so it is the connection itself that fails.
  // Nothing is cached for the card or the catalog.
  prober.probe(Context::background(), {"http://127.0.0.1:1"});
  EXPECT_EQ(cacheEntries(prober.cards), 0u);
  EXPECT_NE(logText().find("probing http://127.0.0.1:1 failed"), std::string::npos) << logText();
}

TEST_F(ProberTest, CatalogAgents) {
  auto entry = [](const std::string& id) {
    return R"({"identifier": ")" + id + R"(", "type": "application/a2a-agent-card+json", "url": "card.json",
               "displayName": "Name of )" + id + R"(", "description": "Does things"})";
  };
  site.set("/.well-known/ai-catalog.json",
           {.body = R"({"specVersion": "1.0", "entries": [)" + entry("urn:a:one") + "," + entry("bad id") + "," +
                    entry("urn:a:one") + "," + entry(std::string(201, 'a')) + "," + entry("urn:a:two") + "]}"});
  prober.probe(Context::background(), {site.origin()});
  auto found = cached(site.origin() + "/.well-known/ai-catalog.json");
  ASSERT_TRUE(found && found->found()) << logText();
  // Of five entries two remain: the identifier with a blank, the repeated one and the one of 201
  // characters are dropped, and the order is kept.
  ASSERT_EQ(found->agents.size(), 2u);
  EXPECT_EQ(found->agents[0].identifier, "urn:a:one");
  EXPECT_EQ(found->agents[0].displayName, "Name of urn:a:one");
  EXPECT_EQ(found->agents[1].identifier, "urn:a:two");

  auto none = catalogAgents("http://x/.well-known/ai-catalog.json",
                            R"({"specVersion": "1.0", "entries": [)" + entry("has blank") + "]}");
  // When every entry is dropped the result is an error, not an empty list of agents.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "AI Catalog lists no A2A agents");
  // Valid JSON that does not have the form of a catalog gets a different message from a catalog
  // without usable agents.
  EXPECT_EQ(catalogAgents("u", R"({"name": "card"})").error().message(), "not an AI Catalog");
  (void)kAgentCatalogType;
}

TEST_F(ProberTest, FreshResultsAreNotProbedAgain) {
  site.set("/.well-known/agent-card.json", {.body = cardJson("Once")});
  prober.probe(Context::background(), {site.origin()});
  // Counts the card request and the catalog request. The 404 for the catalog is as fresh as the
  // card, so the second probe sends nothing.
  int first = site.requests();
  prober.probe(Context::background(), {site.origin()});
  EXPECT_EQ(site.requests(), first);
  // A negative result older than six hours is probed again.
  auto old = *cached(site.origin() + "/.well-known/ai-catalog.json");
  old.fetchedAt -= std::chrono::hours(7);
  // Puts the same entry back with only its fetch time moved, seven hours into the past.
  ASSERT_FALSE(prober.cards.put(old.ref, old.fetchedAt, old.card, old.agents, old.error));
  prober.probe(Context::background(), {site.origin()});
  // Just one more request: the catalog is asked for again, while the card fetched moments ago
  // still counts as fresh.
  EXPECT_EQ(site.requests(), first + 1);
}

TEST_F(ProberTest, AnOriginBeingProbedElsewhereIsSkipped) {
  site.set("/.well-known/agent-card.json", {.body = cardJson("Busy")});
  // Another process holds the origin's probe lock.
  ASSERT_TRUE(tryLock(prober.lockDir + "/" + hashName(site.origin()) + ".lock", std::chrono::seconds(10)));
  prober.probe(Context::background(), {site.origin()});
  // The lock belongs to the origin as a whole, so neither the card nor the catalog is requested.
  EXPECT_EQ(site.requests(), 0);
  EXPECT_EQ(cacheEntries(prober.cards), 0u);
  EXPECT_NE(logText().find("skipping " + site.origin() + ": already being probed"), std::string::npos);
}

// A real second loopback address: a site on 127.0.0.2 is internal. Named directly it is probed; reached
// by a redirect from a public site it is refused, and it never sees a request.
TEST_F(ProberTest, SecondLoopbackAddressIsInternal) {
  // Held by pointer so that the site can be created inside the try block and still live until the
  // end of the test.
  std::unique_ptr<Site> inside;
  try {
    inside = std::make_unique<Site>("127.0.0.2");
  } catch (const std::exception&) {
    GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  inside->set("/.well-known/agent-card.json", {.body = cardJson("Inside")});
  prober.guard.dial = nullptr;  // real connections only
  prober.probe(Context::background(), {inside->origin()});
  auto direct = cached(inside->origin());
  ASSERT_TRUE(direct && direct->card) << logText();
  // The baseline after the direct probe; the redirect must not raise it.
  int seen = inside->requests();

  // public.test is the outside site (reached through the injected dialer); it redirects inside.
  names["public.test"] = {"93.184.216.34"};
  prober.guard.dial = [this](const Context& ctx, const std::string& network, const std::string& address) {
    if (address == "93.184.216.34:80") return plainDial(ctx, network, "127.0.0.1:" + std::to_string(site.port()));
    return plainDial(ctx, network, address);
  };
  site.set("/.well-known/agent-card.json", {.status = 302, .location = inside->origin() + "/.well-known/agent-card.json"});
  prober.probe(Context::background(), {"http://public.test"});
  EXPECT_FALSE(cached("http://public.test")) << logText();
  EXPECT_EQ(inside->requests(), seen);
  EXPECT_NE(logText().find("discovery refuses to connect to 127.0.0.2 at 127.0.0.2: internal address reached by a "
                           "redirect from a public one"),
            std::string::npos)
      << logText();
}

}  // namespace
}  // namespace kivo::discover
