// Client registrations from option texts and configuration files, the --oauth-clients value, and the
// message that names the client to add.
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "oauthstore/clients.hpp"
#include "protocol/oauth/oauth.hpp"

namespace kivo::oauthstore {
namespace {

using nlohmann::json;

// Three texts give three registrations in the order given: two from the list, none from the blank
// text and one from the single object. A null "scopes" is accepted like a missing one.
TEST(ParseRegistrations, ListsAndObjectsInOrder) {
  auto got = parseRegistrations({
      R"( [{"authority":"https://a.example","client_id":"one","scopes":["x","y"]},
           {"authority":"http://127.0.0.1:8080","client_id":"two","omit_resource":true}] )",
      "  ",
      R"({"authority":"https://c.example/","client_id":"https://kivo.example/client.json","scopes":null})",
  });
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // Members left out of the expected value keep their defaults, so the first entry must also have
  // `omitResource` unset.
  EXPECT_EQ((*got)[0], (Registration{.authority = "https://a.example", .clientId = "one", .scopes = {"x", "y"}}));
  EXPECT_EQ((*got)[1], (Registration{.authority = "http://127.0.0.1:8080", .clientId = "two", .omitResource = true}));
  EXPECT_EQ((*got)[2].clientId, "https://kivo.example/client.json");
}

// Every refusal quotes the whole text it was given. Texts that do not start a list also get the
// reminder in `object`, even the bare string; texts that start with "[" get the plain reason.
TEST(ParseRegistrations, RefusesWhatItDoesNotKnow) {
  const std::string object = "want a JSON object with authority and client_id: ";
  struct Case {
    std::string text;
    std::string want;
  };
  // The doubled closing brace checks where an object ends. In the last case the client id is x"}
  // with an escaped quote, so the brace inside the string must not count: the next one closes the
  // object, and only the one after it is unexpected data.
  const Case cases[] = {
      {R"({"authority":"https://a.example","client_id":"x","tenant":"t"})",
       object + "unknown member \"tenant\""},
      {R"({"authority":"https://a.example","client_id":"x"}})", object + "unexpected data after the JSON value"},
      {R"([{"authority":"https://a.example","client_id":"x"}] [])", "unexpected data after the JSON value"},
      {R"([{"authority":"https://a.example","client_id":"x","extra":1}])", "unknown member \"extra\""},
      {R"({"authority":"https://a.example","client_id":7})", object + "member \"client_id\": want a text, got number"},
      {R"({"authority":"https://a.example","client_id":"x","scopes":"read"})",
       object + "member \"scopes\": want a list of texts, got string"},
      {R"({"authority":"https://a.example","client_id":"x","omit_resource":"yes"})",
       object + "member \"omit_resource\": want true or false, got string"},
      {R"([{"authority":"https://a.example","client_id":"x"})", ""},  // unterminated: the parser's message
      {R"("https://a.example")", object + "want an object, got string"},
      {R"({"authority":"https://a.example","client_id":"x\"}"}})", object + "unexpected data after the JSON value"},
  };
  for (const auto& c : cases) {
    auto got = parseRegistrations({c.text});
    ASSERT_FALSE(got.ok()) << c.text;
    const std::string prefix = "invalid oauth-clients value " + quote(c.text) + ": ";
    EXPECT_EQ(got.error().message().rfind(prefix, 0), 0u) << got.error().message();
    // An empty `want` leaves the reason open, because that wording belongs to the JSON parser; the
    // prefix has still been checked.
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), prefix + c.want);
    }
  }
  // Nesting beyond the JSON limit is refused while parsing.
  EXPECT_FALSE(parseRegistrations({std::string(300, '[') + std::string(300, ']')}).ok());
}

// These texts are well-formed JSON with known members, so they fail on the content of the entry.
// The message prints the entry with its empty fields, which shows what is missing.
TEST(ParseRegistrations, ChecksEveryEntry) {
  EXPECT_EQ(parseRegistrations({R"({"authority":"https://a.example"})"}).error().message(),
            "invalid oauth-clients entry {authority:https://a.example client_id: scopes:[] omit_resource:false}: "
            "authority and client_id are required");
  // Plain http is refused for this host, while the first test accepts it for 127.0.0.1.
  auto insecure = parseRegistrations({R"({"authority":"http://as.example","client_id":"x"})"});
  ASSERT_FALSE(insecure.ok());
  EXPECT_EQ(insecure.error().message().rfind("invalid oauth-clients entry: invalid client registration authority: ", 0),
            0u)
      << insecure.error().message();
}

// The setters return an Error that is true on failure, so ASSERT_FALSE means accepted and
// EXPECT_TRUE means refused. After each refusal the count must still be 3, the two entries from
// `set` plus the one from `append`.
TEST(ClientsFlag, AppendsReplacesAndFailsAsAWhole) {
  ClientsFlag flag;
  EXPECT_EQ(flag.type(), "json");
  ASSERT_FALSE(flag.set(R"([{"authority":"https://a.example","client_id":"one"},
                            {"authority":"https://b.example","client_id":"two","scopes":["s"]}])"));
  ASSERT_FALSE(flag.append(R"({"authority":"https://c.example","client_id":"three","omit_resource":true})"));
  // The short form shows only authority and client id; scopes and `omit_resource` appear in the
  // slice form alone.
  EXPECT_EQ(flag.string(), "https://a.example=one,https://b.example=two,https://c.example=three");
  // Members at their default are left out: no "scopes" when the list is empty, no "omit_resource"
  // when it is false.
  EXPECT_EQ(flag.getSlice(), (std::vector<std::string>{
                                 R"({"authority":"https://a.example","client_id":"one"})",
                                 R"({"authority":"https://b.example","client_id":"two","scopes":["s"]})",
                                 R"({"authority":"https://c.example","client_id":"three","omit_resource":true})",
                             }));
  // A list whose second entry is bad adds nothing.
  EXPECT_TRUE(flag.set(R"([{"authority":"https://d.example","client_id":"four"},{"authority":"https://e.example"}])"));
  EXPECT_EQ(flag.registrations().size(), 3u);
  // The first text is valid and the second is not. The old list must survive, so `replace` may not
  // drop or change anything before all texts have been read.
  EXPECT_TRUE(flag.replace({R"({"authority":"https://d.example","client_id":"four"})", "{"}));
  EXPECT_EQ(flag.registrations().size(), 3u);
  ASSERT_FALSE(flag.replace(flag.getSlice()));  // the slice form reads back as the same list
  EXPECT_EQ(flag.registrations().size(), 3u);
  // Three entries become one, which shows that `replace` does not append.
  ASSERT_FALSE(flag.replace({R"({"authority":"https://d.example","client_id":"four"})"}));
  EXPECT_EQ(flag.string(), "https://d.example=four");
}

// `setConfig` gets a value that is already parsed. It takes a list of mappings or a text in the
// option's form, but refuses a bare mapping, although `set` accepts the same object as text.
TEST(ClientsFlag, ConfigurationValues) {
  const json mapping = {{"authority", "https://a.example"}, {"client_id", "one"}, {"scopes", {"x"}}};
  struct Case {
    std::string name;
    json value;
    std::string want;  // the error; empty: accepted
  };
  const Case cases[] = {
      {"list of mappings", json::array({mapping, {{"authority", "https://b.example"}, {"client_id", "two"}}}), ""},
      {"text", R"([{"authority":"https://a.example","client_id":"one"}])", ""},
      {"text item", json::array({mapping, "https://b.example"}),
       "oauth-clients entry https://b.example: want {authority, client_id, scopes, omit_resource}"},
      {"unknown member", json::array({{{"authority", "https://a.example"}, {"client_id", "x"}, {"tenant", "t"}}}),
       R"(oauth-clients entry {"authority":"https://a.example","client_id":"x","tenant":"t"}: want {authority, )"
       R"(client_id, scopes, omit_resource}: unknown member "tenant")"},
      {"missing client", json::array({{{"authority", "https://a.example"}}}),
       "invalid oauth-clients entry {authority:https://a.example client_id: scopes:[] omit_resource:false}: "
       "authority and client_id are required"},
      {"mapping", mapping, "want a list of {authority, client_id} objects, got object"},
      {"number", 3, "want a list of {authority, client_id} objects, got number"},
  };
  for (const auto& c : cases) {
    ClientsFlag flag;
    // The old entry makes both outcomes visible: a refused value must leave it in place, and an
    // accepted one must remove it.
    ASSERT_FALSE(flag.set(R"({"authority":"https://old.example","client_id":"old"})"));
    Error err = flag.setConfig(c.value);
    if (c.want.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.message();
      // If the new entries were appended, the old one would still be at the front, so this check
      // also proves the replacement.
      EXPECT_EQ(flag.registrations().front().authority, "https://a.example") << c.name;
      continue;
    }
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(flag.string(), "https://old.example=old") << c.name;  // nothing changed
  }
}

TEST(NoClientMessage, NamesTheIssuerAndAnExampleEntry) {
  using protocol::oauth::NoClientError;
  // The error is wrapped to show that the NoClientError is found beneath added context, and that
  // "signing in" does not end up in the message. Both issuers are listed, but the example entry
  // uses only the first.
  Error missing = wrap(makeError<NoClientError>(std::vector<std::string>{"https://as.example", "https://b.example"}),
                       "signing in");
  EXPECT_EQ(noClientMessage(missing),
            R"(no client in oauth-clients matches the authorization server https://as.example, https://b.example; )"
            R"(add {"authority":"https://as.example","client_id":"<client id or CIMD URL>"} to oauth-clients)");
  // Without an issuer the list in the sentence is empty, and the example falls back to the
  // placeholder <issuer>.
  EXPECT_EQ(noClientMessage(makeError<NoClientError>(std::vector<std::string>{})),
            R"(no client in oauth-clients matches the authorization server ; )"
            R"(add {"authority":"<issuer>","client_id":"<client id or CIMD URL>"} to oauth-clients)");
  // Any other error gives no message, so a caller can tell that this advice does not apply.
  EXPECT_EQ(noClientMessage(Error::msg("no client")), std::nullopt);
}

}  // namespace
}  // namespace kivo::oauthstore
