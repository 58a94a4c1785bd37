// The contact book: the A2A agents a user trusts, each under a short name, kept in one AI Catalog
// document (~/.config/kivo-cli/catalog.json). A contact is an ordinary catalog entry of type
// "application/a2a-agent-card+json" whose "extensions" hold kivo's bookkeeping under kExtensionKey
// (name, note, addedAt, source); entries without it are not contacts and are left alone.
//
//   auto book = contacts::Book::load(*contacts::defaultPath());   // a missing file is an empty book
//   auto added = contacts::fromCard("weather", "", now, cardUrl, card);
//   if (Error e = book->add(false, *added)) ...;                  // ContactExistsError
//   if (Error e = book->save()) ...;                              // atomic, 0600
//   std::optional<contacts::Contact> fin = book->get("fin");
//
// The file may also be written by other tools: every member kivo does not know, at the top level and
// in any entry, is kept as the JSON text it was read as and written back unchanged (only re-indented);
// objects kivo writes have their keys in byte order, indented by two blanks. Nothing is written until
// save(), and a save replaces the file whole, so a failed check or save leaves the old file as it was.
// There is no locking: of two processes saving at once, the last one wins.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aicatalog/aicatalog.hpp"
#include "base/errors.hpp"
#include "base/time.hpp"
#include "protocol/model/card.hpp"

namespace kivo {
class JsonReader;
}  // namespace kivo

namespace kivo::contacts {

// The member of an entry's "extensions" that marks it as a contact and holds the bookkeeping.
inline constexpr std::string_view kExtensionKey = "org.velmar.kivo-cli";
// The identifier prefix of an agent added by its card; the contact name follows.
inline constexpr std::string_view kCardIdentifierPrefix = "urn:ai-catalog:kivo-cli:";
// A book is a local file kivo writes; one larger than this is refused rather than read whole.
inline constexpr size_t kMaxBookBytes = aicatalog::kMaxDocumentBytes;

// "no contact named %q in %s"
class NoSuchContactError final : public ErrorNode {
 public:
  NoSuchContactError(std::string name, std::string path) : name(std::move(name)), path(std::move(path)) {}
  std::string message() const override;
  std::string name;
  std::string path;
};

// "contact %q already exists", or with sameAgent "the agent is already a contact named %q" (`name` is
// then the contact that already holds the agent).
class ContactExistsError final : public ErrorNode {
 public:
  ContactExistsError(std::string name, bool sameAgent) : name(std::move(name)), sameAgent(sameAgent) {}
  std::string message() const override;
  std::string name;
  bool sameAgent;
};

// ~/.config/kivo-cli/catalog.json ("resolving home directory: %w").
Result<std::string> defaultPath();

// The "file" URL of the path made absolute, backslashes turned into "/": the URL the book is
// registered under in the AI Catalog store, and the base its relative "url" members resolve against.
std::string fileUrl(std::string_view path);

// A contact name: lowercase letters, digits, '-' and '_', beginning with a letter or digit, at most 63
// characters, and not "localhost" (which always means this machine).
bool isName(std::string_view text);
// Nothing for a contact name, else "invalid contact name %q: use lowercase letters, digits, '-' and '_'
// (max 63 characters, not \"localhost\")".
Error validateName(std::string_view text);

// The lower-cased "scheme://host[:port]" of an http or https URL whose host is an IP address or made
// only of letters, digits, '.', '-' and '_'; empty for anything else.
std::string agentOrigin(std::string_view url);

// One contact, as read from its entry.
struct Contact {
  std::string name;
  std::string note;    // may be empty
  Timestamp addedAt;   // UTC, whole seconds
  std::string source;  // the card URL it was added from, or the catalog that listed it; may be empty
  // The catalog entry: base is the book's file URL, catalog is empty, raw is the entry as stored. Its
  // extensions are the entry's others: kivo's own (kExtensionKey) is read into the members above.
  aicatalog::Entry entry;

  // The entry's "url" as stored; empty when the card is embedded in "data".
  std::string storedUrl() const;
  // agentOrigin of storedUrl().
  std::string origin() const;
};

// A contact for an agent fetched by its card: identifier kCardIdentifierPrefix + name, the card URL,
// and the card's name and description as displayName and description.
Result<Contact> fromCard(std::string_view name, std::string_view note, Timestamp addedAt,
                         std::string_view cardUrl, const protocol::model::AgentCard& card);
// A contact copied from a catalog entry with every member it has (identifier, publisher, trust
// manifest, extensions...); a relative "url" is made absolute against the entry's catalog. Only A2A
// agents can be contacts: "%q is a %s entry, not an A2A agent".
Result<Contact> fromEntry(std::string_view name, std::string_view note, Timestamp addedAt,
                          const aicatalog::Entry& entry);

class Book {
 public:
  // Reads the book at `path`. A missing file is an empty book ({"specVersion": "1.0", "host":
  // {"displayName": "kivo-cli contacts"}}) that is not written until saved. Other failures:
  // "reading contacts %s: %w", "parsing contacts %s: %w" (an unsupported specVersion, a malformed
  // contact, two contacts of one name...).
  static Result<Book> load(std::string path);

  const std::string& path() const { return path_; }

  // The contact of that name; nothing when there is none or its entry no longer reads as a contact.
  std::optional<Contact> get(std::string_view name) const;
  // Every contact, sorted by name (byte order).
  std::vector<Contact> list() const;
  // Calls fn(const Contact&) for every contact in list() order without copying the contacts read from
  // the file; the reference is valid only during the call.
  template <class Fn>
  void forEach(Fn fn) const;
  // The contacts' catalog entries, in list() order.
  std::vector<aicatalog::Entry> entries() const;

  // Adds the contact, or with `replace` puts it in place of the contact of the same name (keeping its
  // position in the file). A name in use without `replace`, or an agent (identifier) that another
  // contact already holds, is a ContactExistsError; the book is then unchanged.
  Error add(bool replace, const Contact& contact);
  // Removes the contact; NoSuchContactError when there is none.
  Error remove(std::string_view name);
  // Writes the book ("saving contacts: %w"); a book larger than kMaxBookBytes is not written.
  Error save() const;

 private:
  Error parse(std::string_view document);
  // Reads the entry whose first token the reader has just read into entries_ and, while no entry has
  // failed, into the contacts; the first failure goes to entryError. Fails only for invalid JSON.
  Error takeEntry(JsonReader& reader, std::string_view document, Error& entryError);

  std::string path_;
  std::string fileUrl_;
  std::map<std::string, std::string> members_;  // top-level members but "entries", as JSON text
  std::vector<std::string> entries_;            // every entry's JSON text, in file order
  // A contact's place in entries_ and, while it is as read from the file, the contact itself, so that
  // get() and list() do not parse its entry again; a contact added since is read from entries_.
  struct Slot {
    size_t position = 0;
    std::optional<Contact> loaded;
  };
  std::map<std::string, Slot, std::less<>> index_;  // by contact name
};

template <class Fn>
void Book::forEach(Fn fn) const {
  for (const auto& [name, slot] : index_) {
    if (slot.loaded) {
      fn(static_cast<const Contact&>(*slot.loaded));
    } else if (auto contact = get(name)) {
      fn(static_cast<const Contact&>(*contact));
    }
  }
}

}  // namespace kivo::contacts
