// Agent references resolved through AI Catalogs, run as the built binary: identifiers in registered
// catalogs, --catalog with a name or a URL, and a card reference whose document is a catalog.
#include <nlohmann/json.hpp>

#include "catalog/catalog_fixture.hpp"

namespace {

using namespace kivo::testing;

// Publishes catalogs whose agents overlap on purpose, then runs `card get` and `send` with
// different references and checks which agent is chosen or how the choice fails. SetUp only serves
// the documents; a test that needs registered catalogs calls registerBoth first, which stores them
// for the later processes. A successful choice is recognised by the name line of the card summary,
// since each card has its own name. A failure is recognised by its exit code, the first line of
// standard error and the hint.
class CatalogResolve : public CatalogCli {
 protected:
  // The entries set up the hard cases: one identifier at two versions, one listed in both
  // catalogs, one that is a nested catalog and not an agent, and one whose card sits behind a
  // relative URL. tools.json is empty so that it adds no agents to the hints.
  void SetUp() override {
    server.put("/cards/ops.json", agentCard("Operations").dump());
    server.putDoc("/corp.json", catalogDoc({embeddedAgent("urn:corp:fin", "Finance 1.9", "1.9.0"),
                                            embeddedAgent("urn:corp:fin", "Finance 1.10", "v1.10.0"),
                                            agentEntry("urn:corp:ops", "cards/ops.json"),
                                            embeddedAgent("urn:shared", "Shared in corp"),
                                            nestedEntry("urn:corp:tools", "tools.json")}));
    server.putDoc("/tools.json", catalogDoc({}));
    server.putDoc("/lab.json", catalogDoc({embeddedAgent("urn:shared", "Shared in lab")}));
  }
  // Kept out of SetUp because the test without registered catalogs needs an empty store.
  void registerBoth() {
    ok({"catalog", "add", "corp", server.url("/corp.json")});
    ok({"catalog", "add", "lab", server.url("/lab.json")});
  }
  // The name line of `card get`'s summary.
  std::string cardName(const std::vector<std::string>& args) { return firstLine(ok(args)); }
};

TEST_F(CatalogResolve, IdentifiersInRegisteredCatalogs) {
  registerBoth();
  // Two entries share this identifier, and 1.10 has to win over 1.9. Minor version 10 is higher
  // than 9 as a number, although "1.9" sorts after "1.10" as text.
  EXPECT_EQ(cardName({"card", "get", "-a", "urn:corp:fin"}), "Name:         Finance 1.10");
  EXPECT_EQ(cardName({"card", "get", "urn:corp:ops"}), "Name:         Operations");
  // urn:shared is ambiguous by itself, so these two calls succeed only if --catalog narrows the
  // search, once by a name in another case and once by URL.
  EXPECT_EQ(cardName({"card", "get", "-a", "urn:shared", "--catalog", "LAB"}), "Name:         Shared in lab");
  EXPECT_EQ(cardName({"card", "get", "-a", "urn:shared", "--catalog", server.url("/corp.json")}),
            "Name:         Shared in corp");

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string error;
    std::string hint;
  };
  // Exit code 4 means that the reference could not be resolved, 2 that the options or the catalog
  // name were wrong. In the second case the hint names urn:corp:fin and urn:shared once each,
  // although each has two entries.
  const Case cases[] = {
      {{"card", "get", "-a", "urn:shared"},
       4,
       "Error: failed to resolve agent card: A2A agent \"urn:shared\" is listed by more than one catalog: corp, lab",
       "pick a catalog with --catalog <name>"},
      {{"card", "get", "-a", "urn:corp:tools"},
       4,
       "Error: failed to resolve agent card: \"urn:corp:tools\" in the registered catalogs is a application/ai-catalog+json "
       "entry, not an A2A agent",
       "A2A agents in the registered catalogs: urn:corp:fin, urn:corp:ops, urn:shared"},
      {{"card", "get", "-a", "urn:nobody", "--catalog", "lab"},
       4,
       "Error: failed to resolve agent card: no A2A agent \"urn:nobody\" in catalog \"lab\"",
       "A2A agents in catalog \"lab\": urn:shared"},
      {{"card", "get", "-a", "urn:corp:fin", "--catalog", "nope"},
       2,
       "Error: no registered catalog matches \"nope\"",
       "run `kivo catalog list` to see registered catalogs, or pass a catalog URL"},
      {{"send", "--endpoint", "http://127.0.0.1:9/rpc", "--transport", "jsonrpc", "--catalog", "lab", "hi"},
       2,
       "Error: --catalog applies to --agent-card, not --endpoint",
       ""},
      {{"send", "--catalog", "lab", "hi"}, 2, "Error: --catalog requires --agent-card <identifier>", ""},
  };
  for (const auto& c : cases) {
    RunResult r = kivo(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[2] << ": " << r.err;
    EXPECT_EQ(firstLine(r.err), c.error);
    // An empty hint in a case means that the hint is not checked, not that it must be absent.
    if (!c.hint.empty()) {
      EXPECT_EQ(hintOf(r.err), c.hint) << c.args[2];
    }
  }
}

// urn:shared is listed in both catalogs, so its outcome shows whether the setting was applied:
// success means that lab was chosen, exit code 4 that the setting was ignored.
TEST_F(CatalogResolve, CatalogFromTheEnvironmentButNotFromADiscoveredFile) {
  registerBoth();
  RunOptions env;
  env.env["KIVOCLI_CATALOG"] = "lab";
  RunResult fromEnv = kivo({"card", "get", "-a", "urn:shared"}, env);
  EXPECT_EQ(fromEnv.exitCode, 0) << fromEnv.err;
  EXPECT_EQ(firstLine(fromEnv.out), "Name:         Shared in lab");

  tmp.write("work/.env", "KIVOCLI_CATALOG=lab\n");
  RunOptions discovered;
  // Running in the directory that holds .env lets kivo discover the file without --config.
  discovered.cwd = tmp.file("work");
  RunResult ignored = kivo({"card", "get", "-a", "urn:shared"}, discovered);
  EXPECT_EQ(ignored.exitCode, 4);
  std::string dotenv = tmp.file("work/.env");
  EXPECT_EQ(firstLine(ignored.err), "warning: ignoring catalog from " + dotenv + "; pass --config " + dotenv + " to use it");
}

// With nothing registered there are no agents to suggest, so the hint explains how to register a
// catalog. The ftp source is refused as a usage error with 2, not as a failed lookup with 4.
TEST_F(CatalogResolve, AnIdentifierWithoutRegisteredCatalogs) {
  RunResult r = kivo({"card", "get", "-a", "urn:x:y"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(firstLine(r.err), "Error: failed to resolve agent card: no A2A agent \"urn:x:y\" in the registered catalogs");
  EXPECT_EQ(hintOf(r.err), "register a catalog with `kivo catalog add <name> <url>`, or pass one with --catalog");

  RunResult badUrl = kivo({"card", "get", "-a", "urn:x:y", "--catalog", "ftp://x/c.json"});
  EXPECT_EQ(badUrl.exitCode, 2);
  EXPECT_EQ(firstLine(badUrl.err),
            "Error: invalid --catalog: unsupported catalog source \"ftp://x/c.json\": want an http, https or file URL, or "
            "a local path");
}

TEST_F(CatalogResolve, ACardReferenceThatIsACatalog) {
  // A catalog with exactly one A2A agent needs no identifier, so its URL works like a card URL.
  // The relative card path is resolved against the catalog's location.
  server.putDoc("/one.json", catalogDoc({agentEntry("urn:one:ops", "cards/ops.json")}));
  EXPECT_EQ(cardName({"card", "get", server.url("/one.json")}), "Name:         Operations");

  // A catalog at the origin's card path is found the same way.
  server.putDoc("/.well-known/agent-card.json", catalogDoc({embeddedAgent("urn:root:a", "Root agent")}));
  std::string origin = server.origin();
  EXPECT_EQ(cardName({"card", "get", "-a", origin}), "Name:         Root agent");

  std::vector<CatalogJson> three, twelve;
  // One loop fills both lists, so the first three agents are the same in each. Three are few
  // enough to be named in full; of twelve, the hint names ten and counts the remaining 2.
  for (int i = 1; i <= 12; ++i) {
    CatalogJson e = embeddedAgent("urn:many:" + std::to_string(i), "Agent " + std::to_string(i));
    if (i <= 3) three.push_back(e);
    twelve.push_back(e);
  }
  server.putDoc("/three.json", catalogDoc(three));
  server.putDoc("/twelve.json", catalogDoc(twelve));
  std::string typed = server.url("/three.json");
  RunResult r = kivo({"card", "get", "-a", typed});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(firstLine(r.err), "Error: failed to resolve agent card: " + typed + " is an AI Catalog with 3 A2A agents; pick one with --catalog " + typed + " -a <identifier>");
  EXPECT_EQ(hintOf(r.err), "A2A agents in the catalog: urn:many:1, urn:many:2, urn:many:3");

  RunResult many = kivo({"card", "get", server.url("/twelve.json")});
  EXPECT_EQ(hintOf(many.err),
            "A2A agents in the catalog: urn:many:1, urn:many:2, urn:many:3, urn:many:4, urn:many:5, urn:many:6, "
            "urn:many:7, urn:many:8, urn:many:9, urn:many:10 and 2 more");

  // The hint's own advice works.
  EXPECT_EQ(cardName({"card", "get", "--catalog", typed, "-a", "urn:many:2"}), "Name:         Agent 2");

  // With no agents there is nothing to pick, so the message differs from the one for several
  // agents.
  server.putDoc("/none.json", catalogDoc({}));
  RunResult none = kivo({"card", "get", server.url("/none.json")});
  EXPECT_EQ(firstLine(none.err), "Error: failed to resolve agent card: " + server.url("/none.json") + " is an AI Catalog with no A2A agents");
}

TEST_F(CatalogResolve, CredentialsStayOnTheCatalogsOrigin) {
  CatalogServer elsewhere;  // another port: another origin
  elsewhere.put("/card.json", agentCard("Elsewhere").dump());
  server.putDoc("/far.json", catalogDoc({agentEntry("urn:far", elsewhere.url("/card.json"))}));
  server.putDoc("/near.json", catalogDoc({agentEntry("urn:near", "cards/ops.json")}));

  EXPECT_EQ(cardName({"card", "get", server.url("/far.json"), "--auth", "Bearer secret"}), "Name:         Elsewhere");
  auto farSeen = elsewhere.server().seen();
  // The exact count guards the index below and shows that the card was requested once, without a
  // first attempt that carried the header.
  ASSERT_EQ(farSeen.size(), 1u);
  EXPECT_EQ(farSeen[0].headers.count("Authorization"), 0u);

  // The counterpart on the same origin: without it, a kivo that dropped the header everywhere
  // would pass. The card is fetched after its catalog, so it is the last request seen.
  EXPECT_EQ(cardName({"card", "get", server.url("/near.json"), "--auth", "Bearer secret"}), "Name:         Operations");
  auto seen = server.server().seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/cards/ops.json");
  auto auth = seen.back().headers.find("Authorization");
  ASSERT_NE(auth, seen.back().headers.end());
  EXPECT_EQ(auth->second, "Bearer secret");
}

}  // namespace
