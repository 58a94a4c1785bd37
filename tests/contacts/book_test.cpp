// The contact book file: loading and its checks, edits, and what a rewrite keeps of other writers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "contacts/contacts.hpp"
#include "support/support.hpp"

namespace {

using kivo::Timestamp;
using namespace kivo::contacts;
using kivo::testing::readFile;
using kivo::testing::TempDir;

// Tests the contact book in process, without the kivo binary: contacts are built by fromCard or
// fromEntry, added to a Book, saved, and then read back as text, as JSON or through a second Book.
// The time added is passed in, so this constant makes saved files comparable. Hand-written
// documents go in as raw text, since key order, duplicate members, escapes and number spellings
// are part of what is tested. Errors are compared by message, mostly by their beginning.
const Timestamp kAddedAt = *kivo::parseRFC3339("2026-03-01T10:00:00Z");

// A contact entry as another kivo wrote it.
std::string contactEntry(const std::string& name, const std::string& identifier, const std::string& url) {
  // The arguments are pasted in without escaping, so they must not contain quotes or backslashes.
  // The date differs from kAddedAt, which tells these entries from contacts built by the tests.
  return R"({"identifier":")" + identifier + R"(","type":"application/a2a-agent-card+json","url":")" + url +
         R"(","extensions":{"org.velmar.kivo-cli":{"name":")" + name + R"(","addedAt":"2026-01-02T03:04:05Z"}}})";
}

// Joins text instead of building a JSON value, so `entries` may be malformed, hold a trailing
// comma or repeat a member.
std::string bookWith(const std::string& entries) {
  return R"({"specVersion":"1.0","entries":[)" + entries + "]}";
}

kivo::protocol::model::AgentCard card(const std::string& name) {
  kivo::protocol::model::AgentCard c;
  c.name = name;
  c.description = "does " + name;
  return c;
}

// The note is empty and the URL is where the card is said to come from. A refused name or URL is
// recorded as a failure here, with its message, before the value is taken.
Contact contactFromCard(const std::string& name, const std::string& url) {
  auto c = fromCard(name, "", kAddedAt, url, card(name));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.take();
}

TEST(ContactNames, OnlyShortLowercaseNamesThatAreNotLocalhost) {
  // The edges are a length of 63 against 64 and the first character, where a digit may stand but
  // '-' and '_' may not. "localhost" fits the pattern and is refused by name.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"fin", true},      {"a", true},          {"0day", true},  {"fin-ops_2", true}, {std::string(63, 'a'), true},
      {"", false},        {"localhost", false}, {"Fin", false},  {"-fin", false},    {"_fin", false},
      {"fin.ops", false}, {"fin ops", false},   {"fin/x", false}, {std::string(64, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isName(c.name), c.ok) << c.name;
    // The yes-or-no check and the one that explains itself must agree on each name.
    EXPECT_EQ(validateName(c.name).ok(), c.ok) << c.name;
  }
  EXPECT_EQ(validateName("Fin").message(),
            "invalid contact name \"Fin\": use lowercase letters, digits, '-' and '_' (max 63 characters, not "
            "\"localhost\")");
}

TEST(ContactOrigin, SchemeAndHostOfPlainWebUrls) {
  // The host is lowercased, and a port, the brackets of an IPv6 address and an underscore are
  // kept. Other schemes, an escaped host and text that is no URL give an empty origin, not an
  // error.
  const struct {
    std::string url;
    std::string origin;
  } cases[] = {
      {"https://Agent.Example.com/.well-known/agent-card.json", "https://agent.example.com"},
      {"http://127.0.0.1:8080/card.json", "http://127.0.0.1:8080"},
      {"https://[::1]:9/x", "https://[::1]:9"},
      {"https://my_host.internal/x", "https://my_host.internal"},
      {"file:///tmp/card.json", ""},
      {"ftp://example.com/card.json", ""},
      {"https://exa%20mple.com/", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agentOrigin(c.url), c.origin) << c.url;
}

TEST(ContactBook, AMissingFileIsAnEmptyBookCreatedByTheFirstSave) {
  TempDir dir;
  std::string path = dir.file("config/kivo-cli/catalog.json");
  auto book = Book::load(path);
  ASSERT_TRUE(book.ok()) << book.error().message();
  EXPECT_TRUE(book->list().empty());
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "loading wrote the file";

  // add, remove and save return an Error that tests true when something went wrong, so
  // ASSERT_FALSE means success.
  ASSERT_FALSE(book->add(false, contactFromCard("weather", "https://weather.example/.well-known/agent-card.json")));
  ASSERT_FALSE(book->save());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits: the owner may read and write, nobody else. The
  // directories above the file did not exist either, so save had to create them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto saved = nlohmann::json::parse(readFile(path));
  EXPECT_EQ(saved["specVersion"], "1.0");
  EXPECT_EQ(saved["host"], nlohmann::json({{"displayName", "kivo-cli contacts"}}));
  ASSERT_EQ(saved["entries"].size(), 1u);
  const auto& entry = saved["entries"][0];
  // A card carries no catalog identifier, so one is made from the contact's name.
  EXPECT_EQ(entry["identifier"], "urn:ai-catalog:kivo-cli:weather");
  EXPECT_EQ(entry["displayName"], "weather");
  // Compares the whole object, so it also shows that an empty note is left out and not written as
  // "".
  EXPECT_EQ(entry["extensions"]["org.velmar.kivo-cli"],
            nlohmann::json({{"name", "weather"},
                            {"addedAt", "2026-03-01T10:00:00Z"},
                            {"source", "https://weather.example/.well-known/agent-card.json"}}));
  // Keys in byte order, two blanks per level.
  EXPECT_EQ(readFile(path).substr(0, 24), "{\n  \"entries\": [\n    {\n ");

  auto again = Book::load(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto weather = again->get("weather");
  ASSERT_TRUE(weather.has_value());
  EXPECT_EQ(weather->addedAt, kAddedAt);
  // An entry read from the book has the book's own file URL as its base. The stored URL is
  // absolute and is therefore not changed by it.
  EXPECT_EQ(weather->entry.base, fileUrl(path));
  EXPECT_EQ(weather->storedUrl(), "https://weather.example/.well-known/agent-card.json");
}

TEST(ContactBook, FilesThatDoNotLoad) {
  TempDir dir;
  std::string path = dir.file("catalog.json");
  // Each error is the beginning of the message after the "parsing contacts <path>: " prefix, so a
  // case may leave out details such as the parser's position.
  const struct {
    std::string document;
    std::string error;
  } cases[] = {
      {"null", "not a JSON object"},
      {"[]", "not a JSON object"},
      {"{\"specVersion\":\"2.0\",\"entries\":[]}", "unsupported specVersion \"2.0\""},
      {"{\"entries\":[]}", "specVersion: missing"},
      {"{\"specVersion\":1}", "specVersion: json: cannot unmarshal number"},
      {"{\"specVersion\":\"1.0\",\"entries\":{}}", "entries: json: cannot unmarshal object"},
      {bookWith(contactEntry("fin", "urn:a", "https://a/") + "," + contactEntry("fin", "urn:b", "https://b/")),
       "duplicate contact \"fin\""},
      {bookWith(contactEntry("Fin", "urn:a", "https://a/")), "entry \"urn:a\": invalid contact name \"Fin\""},
      {bookWith(contactEntry("fin", "", "https://a/")), "contact \"fin\" has no identifier"},
      {bookWith(contactEntry("fin", "urn:a", "")), "contact \"fin\" has neither data nor a URL"},
      {bookWith(R"({"identifier":"urn:a","type":"text/plain","url":"x","extensions":{"org.velmar.kivo-cli":{"name":"fin"}}})"),
       "contact \"fin\" has type \"text/plain\", want \"application/a2a-agent-card+json\""},
      {bookWith(R"({"identifier":"urn:a","url":"x","extensions":{"org.velmar.kivo-cli":{"name":"fin","addedAt":"soon"}}})"),
       "entry \"urn:a\": \"org.velmar.kivo-cli\" extension: parsing time \"soon\""},
      {std::string(70, '[') + std::string(70, ']'), "invalid JSON: nested deeper"},
      // What the text itself may get wrong, anywhere in the file.
      {bookWith(contactEntry("fin", "urn:a", "https://a/")) + " x", "invalid JSON: parse error"},
      {bookWith(contactEntry("fin", "urn:a", "https://a/") + ","), "invalid JSON: parse error"},
      {bookWith(R"({"identifier":"urn:a","note":"\ud800"})"), "invalid JSON: parse error"},
      {bookWith("{\"identifier\":\"caf\xC3\"}"), "invalid JSON: parse error"},
      {bookWith("{\"x\":" + std::string(62, '[') + std::string(62, ']') + "}"), "invalid JSON: nested deeper"},
      // What is wrong with the file as a whole is reported before what is wrong with an entry.
      {"{\"entries\":[{\"identifier\":7}]}", "specVersion: missing"},
      {bookWith(R"({"identifier":7})") + " x", "invalid JSON: parse error"},
      // Members written twice: the last one counts.
      {"{\"specVersion\":\"1.0\",\"specVersion\":\"2.0\"}", "unsupported specVersion \"2.0\""},
      {"{\"specVersion\":\"1.0\",\"entries\":[],\"entries\":true}", "entries: json: cannot unmarshal bool"},
      {bookWith(R"({"identifier":"urn:a","type":"application/a2a-agent-card+json","url":"https://a/","url":null,)"
                R"("extensions":{"org.velmar.kivo-cli":{"name":"fin"}}})"),
       "contact \"fin\" has neither data nor a URL"},
      // Members of the wrong type, in an entry and in the bookkeeping.
      {"{\"specVersion\":null}", "specVersion: json: cannot unmarshal null into contacts.specVersion of type string"},
      {"{\"specVersion\":\"1.0\",\"entries\":\"x\"}",
       "entries: json: cannot unmarshal string into contacts.entries of type list"},
      {bookWith("\"x\""), "json: cannot unmarshal string into CatalogEntry"},
      {bookWith(R"({"identifier":5})"), "json: cannot unmarshal number into CatalogEntry.identifier of type string"},
      {bookWith(R"({"identifier":"urn:a","tags":["a",1]})"),
       "json: cannot unmarshal number into CatalogEntry.tags of type string"},
      {bookWith(R"({"identifier":"urn:a","publisher":[]})"), "json: cannot unmarshal array into Publisher"},
      {bookWith(R"({"identifier":"urn:a","extensions":[]})"),
       "json: cannot unmarshal array into CatalogEntry.extensions of type map[string]any"},
      {bookWith(R"({"identifier":"urn:a","url":"x","extensions":{"org.velmar.kivo-cli":{"name":7}}})"),
       "entry \"urn:a\": \"org.velmar.kivo-cli\" extension: json: cannot unmarshal number into bookkeeping.name"},
  };
  // Each document overwrites the one before at the same path, so the prefix in the messages stays
  // the same.
  for (const auto& c : cases) {
    dir.write("catalog.json", c.document);
    auto book = Book::load(path);
    ASSERT_FALSE(book.ok()) << c.document;
    // rfind with position 0 can match only at the start of the string, which makes this a "starts
    // with" test.
    EXPECT_EQ(book.error().message().rfind("parsing contacts " + path + ": " + c.error, 0), 0u)
        << book.error().message();
  }

  // Takes away all permissions, so that opening the file fails and the message begins with
  // "reading" and not with "parsing".
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // The superuser can read a file whatever its mode, so the check would fail there for no fault of
  // the book.
  if (::geteuid() != 0) {
    auto unreadable = Book::load(path);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message().rfind("reading contacts " + path + ": ", 0), 0u);
  }
}

// Entries written in every way the file format allows read as the same contacts: escapes, members
// written twice, members kivo does not keep, a publisher, tags, an embedded card, a byte order mark.
TEST(ContactBook, EntriesReadAsWrittenInAnyForm) {
  TempDir dir;
  std::string path = dir.file("catalog.json");
  // "identifier" and "extensions" are first null and then given a value, and the last one has to
  // count. "size" and "other" are values of no meaning to kivo that must be read past or kept
  // without disturbing the members after them.
  const std::string fin =
      R"({"identifier": null, "identifier": "urn:fin", "type": "application/a2a-agent-card+json",)"
      R"( "url": "https://fin.example/", "tags": ["money", "caf\u00e9"],)"
      R"( "size": [1e3, {"deep": [[[]]]}], "extensions": null, "extensions": {"other": [1, 2],)"
      R"( "org.velmar.kivo-cli": {"name": "fin", "note": "line\none \"q\" \ud83d\ude00",)"
      R"( "addedAt": "2026-01-02T03:04:05Z", "source": "https:\/\/src.example/"}}})";
  // Members the direct reading leaves to the decoding of the parsed entry.
  const std::string pub =
      R"({"identifier":5,"identifier":"urn:pub","type":"application/a2a-agent-card+json","url":"https://pub/",)"
      R"("publisher":{"identifier":"p","displayName":"P"},"extensions":{"org.velmar.kivo-cli":{"name":"pub"}}})";
  // A contact with an embedded card and no URL, the counterpart to the two above. Its null tags
  // must read as no tags.
  const std::string card =
      R"({"identifier":"urn:card","type":"application/a2a-agent-card+json","data":{"name":"Card","skills":[]},)"
      R"("tags":null,"extensions":{"org.velmar.kivo-cli":{"name":"card"}}})";
  // The deepest nesting that loads: book, entries and entry make 3 levels, and 61 arrays bring it
  // to 64. With 62 arrays, as in FilesThatDoNotLoad, the depth is 65 and the book is refused.
  const std::string deep = R"({"identifier":"urn:deep","x":)" + std::string(61, '[') + std::string(61, ']') + "}";
  // Adds what may stand around the entries: a byte order mark, blanks and newlines before and
  // after the document, a blank before a comma and a null in the list.
  dir.write("catalog.json", "\xEF\xBB\xBF \n" + bookWith("null, " + fin + " ,\n" + pub + "," + card + "," + deep) + "\n\t");

  auto book = Book::load(path);
  ASSERT_TRUE(book.ok()) << book.error().message();
  auto c = book->get("fin");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->note, "line\none \"q\" \xF0\x9F\x98\x80");
  EXPECT_EQ(c->source, "https://src.example/");
  EXPECT_EQ(c->addedAt, *kivo::parseRFC3339("2026-01-02T03:04:05Z"));
  EXPECT_EQ(c->entry.identifier, "urn:fin");
  EXPECT_EQ(c->entry.tags, (std::vector<std::string>{"money", "caf\xC3\xA9"}));
  EXPECT_FALSE(c->entry.publisher.has_value());
  auto published = book->get("pub");
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->entry.identifier, "urn:pub");
  ASSERT_TRUE(published->entry.publisher.has_value());
  EXPECT_EQ(published->entry.publisher->displayName, "P");
  EXPECT_EQ(c->entry.extensions.at("other"), nlohmann::json({1, 2}));
  // raw holds the entry's exact text, with its repeated members, escapes and spacing. This is what
  // lets a rewrite keep spellings that the decoded fields have lost.
  EXPECT_EQ(c->entry.raw, fin);
  EXPECT_FALSE(c->entry.hasData());

  auto embedded = book->get("card");
  ASSERT_TRUE(embedded.has_value());
  EXPECT_TRUE(embedded->entry.hasData());
  EXPECT_EQ(embedded->entry.data["name"], "Card");
  EXPECT_TRUE(embedded->entry.tags.empty());
  // With only embedded data there is no URL to give, and the result is empty.
  EXPECT_EQ(embedded->storedUrl(), "");
  // Of the five elements, fin, pub and card are contacts. The null and the deeply nested entry
  // load without an error but are not listed.
  EXPECT_EQ(book->list().size(), 3u);

  // A book kivo wrote comes back byte for byte when saved unchanged.
  ASSERT_FALSE(book->save());
  // The first save brings the hand-written layout into kivo's own form. Only from then on can a
  // load and save be expected to give identical bytes.
  const std::string saved = readFile(path);
  auto again = Book::load(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_FALSE(again->save());
  EXPECT_EQ(readFile(path), saved);
  EXPECT_EQ(again->get("fin")->note, c->note);
}

// kivo's bookkeeping extension in every form the file allows reads the same whether the entry is read
// straight from the text or, because it has a publisher, through the decoding of the parsed entry: the
// same contact, or the same error. The bookkeeping is never left among the entry's other extensions.
TEST(ContactBook, BookkeepingReadsTheSameStraightAndDecoded) {
  TempDir dir;
  std::string path = dir.file("catalog.json");
  // When both name and error are empty, the book must load and hold no contact. That is the case
  // whose second "extensions" member replaces the one with the bookkeeping.
  const struct {
    std::string extensions;  // the entry's members after its identifier, type and url
    std::string name;        // the contact's name; empty: no contact, `error` says why
    std::string error;
  } cases[] = {
      {R"("extensions":{"org.velmar.kivo-cli":{"name":"fin","note":"n","note":null,"source":"https:\/\/s/",)"
       R"("addedAt":"2026-01-02T03:04:05Z","x":[1,{"y":2}]},"other":{"k":[true]}})",
       "fin", ""},
      {R"("extensions":{"org.velmar.kivo-cli":{"name":"old"},"org.velmar.kivo-cli":{"name":"fi\u006e"}})", "fin", ""},
      {R"("extensions":{"org.velmar.kivo\u002dcli":{"name":"fin","addedAt":"soon","addedAt":""}})", "fin", ""},
      {R"("extensions":{"org.velmar.kivo-cli":{"name":"fin"}},"extensions":{"other":1})", "", ""},
      {R"("extensions":{"org.velmar.kivo-cli":{"name":"fin","addedAt":null,"addedAt":"soon"}})", "",
       "entry \"urn:a\": \"org.velmar.kivo-cli\" extension: parsing time \"soon\""},
      {R"("extensions":{"org.velmar.kivo-cli":null})", "", "entry \"urn:a\": invalid contact name \"\""},
      {R"("extensions":{"org.velmar.kivo-cli":{"name":"fin","name":null}})", "",
       "entry \"urn:a\": invalid contact name \"\""},
      {R"("extensions":{"org.velmar.kivo-cli":{"name":"fin","note":5,"note":"n"}})", "fin", ""},
      {R"("extensions":{"org.velmar.kivo-cli":{"name":"fin","source":{"url":"x"}}})", "",
       "entry \"urn:a\": \"org.velmar.kivo-cli\" extension: json: cannot unmarshal object into bookkeeping.source"},
      {R"("extensions":{"org.velmar.kivo-cli":[]})", "",
       "entry \"urn:a\": \"org.velmar.kivo-cli\" extension: json: cannot unmarshal array into bookkeeping"},
  };
  // Left open on purpose: each case adds its extensions, and then either a closing brace or
  // `publisher`, which brings its own brace, ends the entry.
  const std::string head = R"({"identifier":"urn:a","type":"application/a2a-agent-card+json","url":"https://a/",)";
  const std::string publisher = R"(,"publisher":{"identifier":"p","displayName":"P"}})";
  for (const auto& c : cases) {
    dir.write("catalog.json", bookWith(head + c.extensions + "}"));
    auto straight = Book::load(path);
    // Reuses the path after the first book is loaded, so both error messages name the same file
    // and can be compared in full.
    dir.write("catalog.json", bookWith(head + c.extensions + publisher));
    auto decoded = Book::load(path);
    ASSERT_EQ(straight.ok(), decoded.ok()) << c.extensions;
    if (!straight.ok()) {
      EXPECT_EQ(straight.error().message(), decoded.error().message());
      EXPECT_EQ(straight.error().message().rfind("parsing contacts " + path + ": " + c.error, 0), 0u)
          << straight.error().message();
      // A refused pair has no contacts to compare, so the checks below are for books that loaded.
      continue;
    }
    EXPECT_TRUE(c.error.empty()) << c.extensions;
    auto one = straight->list(), other = decoded->list();
    // A load without an error is not enough: the number of contacts tells an entry that was passed
    // over from one that was read.
    ASSERT_EQ(one.size(), c.name.empty() ? 0u : 1u) << c.extensions;
    ASSERT_EQ(other.size(), one.size()) << c.extensions;
    if (one.empty()) continue;
    EXPECT_EQ(one[0].name, c.name);
    // Both contacts are held against the straight one. For that one the comparisons are trivial,
    // but the check that the bookkeeping is gone from the extensions matters for both.
    for (const Contact* contact : {&one[0], &other[0]}) {
      EXPECT_EQ(contact->name, one[0].name);
      EXPECT_EQ(contact->note, one[0].note);
      EXPECT_EQ(contact->source, one[0].source);
      EXPECT_EQ(contact->addedAt, one[0].addedAt);
      EXPECT_EQ(contact->entry.extensions, one[0].entry.extensions);
      EXPECT_EQ(contact->entry.extensions.count(std::string(kExtensionKey)), 0u);
    }
    // Confirms that the second document really carried a publisher through, since without it the
    // two readings would not differ.
    EXPECT_TRUE(other[0].entry.publisher.has_value());
  }
  // The first case in detail: a null note is no note, escapes are decoded, other extensions are kept.
  dir.write("catalog.json", bookWith(head + cases[0].extensions + "}"));
  auto book = Book::load(path);
  ASSERT_TRUE(book.ok());
  auto fin = book->get("fin");
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->note, "");
  EXPECT_EQ(fin->source, "https://s/");
  EXPECT_EQ(fin->addedAt, *kivo::parseRFC3339("2026-01-02T03:04:05Z"));
  EXPECT_EQ(fin->entry.extensions.at("other"), nlohmann::json::parse(R"({"k":[true]})"));
}

TEST(ContactBook, ForeignEntriesAndMembersSurviveEveryRewrite) {
  TempDir dir;
  std::string path = dir.file("catalog.json");
  // Another tool's entry with its own key order, number spellings and escapes, an entry that is not an
  // agent, and a top-level member kivo does not know.
  const std::string foreign =
      R"({"zeta": 1.50, "identifier": "urn:other:agent", "type": "application/a2a-agent-card+json",)"
      R"( "url": "https://other.example/card.json", "size": 1e3, "name": "caf\u00e9 \"x\"", "empty": {}, "none": []})";
  const std::string nested = R"({"identifier": "urn:other:nested", "type": "application/ai-catalog+json", "url": "n.json"})";
  // Version 1.2 is accepted where 2.0 is refused, and it must be written back as 1.2, not as the
  // 1.0 of a new book. The contact stands between two foreign entries, so removing it has to close
  // a gap.
  dir.write("catalog.json", R"({"specVersion": "1.2", "publisher": {"b": 2, "a": 1}, "entries": [)" + foreign + ", " +
                                contactEntry("fin", "urn:fin", "https://fin.example/") + ", " + nested + "]}");

  auto book = Book::load(path);
  ASSERT_TRUE(book.ok()) << book.error().message();
  ASSERT_FALSE(book->add(false, contactFromCard("weather", "https://weather.example/")));
  // Removes the middle entry after the new one was appended, so both kinds of edit go into a
  // single save.
  ASSERT_FALSE(book->remove("fin"));
  ASSERT_FALSE(book->save());

  const std::string saved = readFile(path);
  const std::string foreignIndented =
      "    {\n"
      "      \"zeta\": 1.50,\n"
      "      \"identifier\": \"urn:other:agent\",\n"
      "      \"type\": \"application/a2a-agent-card+json\",\n"
      "      \"url\": \"https://other.example/card.json\",\n"
      "      \"size\": 1e3,\n"
      "      \"name\": \"caf\\u00e9 \\\"x\\\"\",\n"
      "      \"empty\": {},\n"
      "      \"none\": []\n"
      "    },\n";
  EXPECT_NE(saved.find(foreignIndented), std::string::npos) << saved;
  // Keys inside an unknown member keep their order, "b" before "a", while the top-level members
  // are sorted.
  EXPECT_NE(saved.find("  \"publisher\": {\n    \"b\": 2,\n    \"a\": 1\n  },\n"), std::string::npos) << saved;
  // The file began with "specVersion"; sorting moves it behind "entries" and "publisher", directly
  // before the closing brace.
  EXPECT_NE(saved.find("  \"specVersion\": \"1.2\"\n}"), std::string::npos) << saved;

  auto doc = nlohmann::json::parse(saved);
  // There were three entries, one was added and one removed. The nested entry moves from index 2
  // to 1, and the new contact from 3 to 2.
  ASSERT_EQ(doc["entries"].size(), 3u);
  EXPECT_EQ(doc["entries"][1]["identifier"], "urn:other:nested");
  EXPECT_EQ(doc["entries"][2]["identifier"], "urn:ai-catalog:kivo-cli:weather");

  auto reloaded = Book::load(path);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
  ASSERT_EQ(reloaded->list().size(), 1u);
  // The foreign agent stands first in the file, yet entries() begins with the contact: it leaves
  // out entries that are not kivo's.
  EXPECT_EQ(reloaded->entries()[0].identifier, "urn:ai-catalog:kivo-cli:weather");
}

TEST(ContactBook, AddReplaceAndRemoveRules) {
  TempDir dir;
  std::string path = dir.file("catalog.json");
  auto book = Book::load(path);
  ASSERT_TRUE(book.ok());
  ASSERT_FALSE(book->add(false, contactFromCard("b", "https://b.example/")));
  ASSERT_FALSE(book->add(false, contactFromCard("a", "https://a.example/")));

  // The URL differs from the first "b", so it is the name alone that is refused here.
  kivo::Error taken = book->add(false, contactFromCard("b", "https://other.example/"));
  // as gives a null pointer when the error is not of the asked type, so this checks the kind of
  // error and not just its text.
  ASSERT_NE(kivo::as<ContactExistsError>(taken), nullptr);
  EXPECT_EQ(taken.message(), "contact \"b\" already exists");

  // The same agent under another name is refused, even with replace.
  auto copy = fromCard("b", "", kAddedAt, "https://b.example/", card("b"));
  ASSERT_TRUE(copy.ok());
  // fromCard made the identifier from "b". Changing the name afterwards gives a contact with a
  // free name but the identifier and URL of an agent already in the book.
  copy->name = "c";
  for (bool replace : {false, true}) {
    kivo::Error same = book->add(replace, *copy);
    const auto* exists = kivo::as<ContactExistsError>(same);
    ASSERT_NE(exists, nullptr);
    // Tells this refusal from a taken name, which has the same error type and could be overcome
    // with replace.
    EXPECT_TRUE(exists->sameAgent);
    EXPECT_EQ(same.message(), "the agent is already a contact named \"b\"");
  }

  // Replacing keeps the position in the file; list() is sorted by name.
  ASSERT_FALSE(book->add(true, contactFromCard("b", "https://b2.example/")));
  ASSERT_FALSE(book->save());
  auto doc = nlohmann::json::parse(readFile(path));
  // "b" was added before "a" and stays at index 0 with its new URL. Had replacing meant remove and
  // append, "a" would be here.
  EXPECT_EQ(doc["entries"][0]["url"], "https://b2.example/");
  EXPECT_EQ(doc["entries"][1]["url"], "https://a.example/");
  auto listed = book->list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "a");

  kivo::Error missing = book->remove("zz");
  ASSERT_NE(kivo::as<NoSuchContactError>(missing), nullptr);
  EXPECT_EQ(missing.message(), "no contact named \"zz\" in " + path);
  // Positions after a removed entry move down with it.
  ASSERT_FALSE(book->remove("b"));
  ASSERT_TRUE(book->get("a").has_value());
  // "a" was at index 1 and is now at 0. Checking its URL shows that the lookup reaches the right
  // entry and not merely some entry.
  EXPECT_EQ(book->get("a")->storedUrl(), "https://a.example/");
}

TEST(ContactFromEntry, CopiesTheCatalogEntry) {
  kivo::aicatalog::Entry entry;
  entry.identifier = "urn:corp:fin";
  entry.type = "application/a2a-agent-card+json";
  entry.url = "cards/fin.json";
  entry.base = "https://catalog.example/dir/catalog.json";
  // The publisher and the org.example extension are given only here and not in the entry's fields,
  // so finding them in the contact shows that it was built from the raw text.
  entry.raw = R"({"identifier":"urn:corp:fin","type":"application/a2a-agent-card+json","url":"cards/fin.json",)"
              R"("publisher":{"identifier":"corp","displayName":"Corp"},"extensions":{"org.example":{"x":1}}})";
  auto c = fromEntry("fin", "Expense reports", kAddedAt, entry);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The relative URL is resolved against the catalog's address: "cards/fin.json" replaces
  // "catalog.json" after "/dir/". A contact moves to another file, where the relative form would
  // point elsewhere.
  EXPECT_EQ(c->storedUrl(), "https://catalog.example/dir/cards/fin.json");
  // For a contact taken from a catalog the source is the catalog document, not the card.
  EXPECT_EQ(c->source, "https://catalog.example/dir/catalog.json");
  EXPECT_EQ(c->note, "Expense reports");
  auto raw = nlohmann::json::parse(c->entry.raw);
  EXPECT_EQ(raw["publisher"]["displayName"], "Corp");
  EXPECT_EQ(raw["extensions"]["org.example"]["x"], 1);
  // The bookkeeping is added beside the extension that was already there and does not replace it.
  EXPECT_EQ(raw["extensions"]["org.velmar.kivo-cli"]["name"], "fin");

  // Only the type changes, so the refusal comes from the entry not being an agent.
  entry.type = "application/ai-catalog+json";
  auto nested = fromEntry("fin", "", kAddedAt, entry);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message(), "\"urn:corp:fin\" is a application/ai-catalog+json entry, not an A2A agent");

  // Puts the valid type back, so that the bad name is the one thing left to refuse.
  entry.type = "application/a2a-agent-card+json";
  EXPECT_FALSE(fromEntry("Fin", "", kAddedAt, entry).ok());
}

}  // namespace
