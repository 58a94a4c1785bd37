// The contact book file: reading and checking it, editing its entries, writing it back.
#include "atomicfile/atomicfile.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/jsonreader.hpp"
#include "base/strings.hpp"
#include "contacts/detail.hpp"
#include "protocol/catalogdoc/catalogdoc.hpp"
#include "protocol/model/codec.hpp"

namespace kivo::contacts {

namespace catalogdoc = protocol::catalogdoc;
namespace model = protocol::model;

namespace {

constexpr mode_t kBookPerm = 0600;
constexpr const char* kNewSpecVersion = "\"1.0\"";
constexpr const char* kNewHost = "{\"displayName\":\"kivo-cli contacts\"}";

// The parser's description of a document the reader refused.
Error invalidJson(std::string_view document) {
  auto parsed = catalogdoc::parseJsonLimited(document);
  return parsed.ok() ? Error::msg("invalid JSON") : parsed.error();
}

// The catalog format version: text whose part before the first "." is "1". `kind` is the first token
// of the member's value, kEnd when there is none.
Error checkSpecVersion(JsonToken kind, const std::string& version) {
  if (kind == JsonToken::kEnd) return Error::msg("specVersion: missing");
  if (kind != JsonToken::kString) {
    return wrap(model::detail::typeError(detail::kindSample(kind), {"contacts", "specVersion"}, "string"),
                "specVersion");
  }
  if (cut(version, ".").before != "1") return errorf("unsupported specVersion {}", quote(version));
  return {};
}

}  // namespace

Result<Book> Book::load(std::string path) {
  Book book;
  book.path_ = std::move(path);
  book.fileUrl_ = fileUrl(book.path_);
  auto bytes = readFileWithin(book.path_, kMaxBookBytes);
  if (!bytes.ok()) {
    if (!is(bytes.error(), errNotExist())) {
      return errorfWith(bytes.error(), "reading contacts {}: {}", book.path_, bytes.error());
    }
    book.members_ = {{"specVersion", kNewSpecVersion}, {"host", kNewHost}};
    return book;
  }
  if (Error e = book.parse(*bytes)) return errorfWith(e, "parsing contacts {}: {}", book.path_, e);
  return book;
}

Error Book::parse(std::string_view document) {
  // One reading checks the whole text, cuts out its members and entries as they are written (a member
  // written twice keeps its last value) and reads the contacts. What is wrong with the text as a
  // whole is reported before what is wrong with an entry, so an entry's failure waits for the end.
  JsonReader reader(document, catalogdoc::kMaxJsonDepth);
  if (reader.next() != JsonToken::kBeginObject) {
    if (!reader.skipValue() || reader.next() != JsonToken::kEnd) return invalidJson(document);
    return Error::msg("not a JSON object");
  }
  JsonToken versionKind = JsonToken::kEnd, entriesKind = JsonToken::kEnd;
  std::string version;
  Error entryError;  // the first entry that is a malformed contact or repeats a contact's name
  for (JsonToken t = reader.next(); t == JsonToken::kKey; t = reader.next()) {
    std::string name = reader.text();
    JsonToken kind = reader.next();
    size_t valueStart = reader.start();
    if (name == "specVersion") {
      versionKind = kind;
      version = kind == JsonToken::kString ? reader.text() : std::string();
    }
    if (name == "entries") {
      entriesKind = kind;
      entries_.clear();
      index_.clear();
      entryError = {};
      if (kind == JsonToken::kBeginArray) {
        for (JsonToken item = reader.next(); item != JsonToken::kEndArray; item = reader.next()) {
          if (Error e = takeEntry(reader, document, entryError)) return e;
        }
        continue;
      }
    }
    if (!reader.skipValue()) return invalidJson(document);
    if (name == "entries") continue;
    members_[std::move(name)] = std::string(document.substr(valueStart, reader.end() - valueStart));
  }
  if (reader.token() != JsonToken::kEndObject || reader.next() != JsonToken::kEnd) return invalidJson(document);

  if (Error e = checkSpecVersion(versionKind, version)) return e;
  if (entriesKind != JsonToken::kEnd && entriesKind != JsonToken::kNull && entriesKind != JsonToken::kBeginArray) {
    return wrap(model::detail::typeError(detail::kindSample(entriesKind), {"contacts", "entries"}, "list"), "entries");
  }
  return entryError;
}

Error Book::takeEntry(JsonReader& reader, std::string_view document, Error& entryError) {
  size_t start = reader.start();
  Contact contact;
  detail::Bookkeeping bookkeeping;
  detail::EntryReading reading = detail::readEntry(reader, contact.entry, bookkeeping);
  if (reading == detail::EntryReading::kInvalid) return invalidJson(document);
  entries_.emplace_back(document.substr(start, reader.end() - start));
  if (entryError) return {};
  const std::string& raw = entries_.back();
  auto isContact = reading == detail::EntryReading::kPlain
                       ? detail::finishContact(contact, bookkeeping, raw, fileUrl_)
                       : detail::decodeContact(contact, raw, fileUrl_);
  if (!isContact.ok()) {
    entryError = isContact.error();
  } else if (*isContact) {
    // Books are mostly written in name order: a name after the last one goes in without a search.
    const size_t before = index_.size();
    auto slot = index_.try_emplace(index_.end(), contact.name);
    if (index_.size() == before) {
      entryError = errorf("duplicate contact {}", quote(slot->first));
    } else {
      slot->second.position = entries_.size() - 1;
      slot->second.loaded.emplace(std::move(contact));
    }
  }
  return {};
}

std::optional<Contact> Book::get(std::string_view name) const {
  auto found = index_.find(name);
  if (found == index_.end()) return std::nullopt;
  if (found->second.loaded) return found->second.loaded;
  Contact contact;
  auto isContact = detail::parseContact(contact, entries_[found->second.position], fileUrl_);
  if (!isContact.ok() || !*isContact) return std::nullopt;
  return contact;
}

std::vector<Contact> Book::list() const {
  std::vector<Contact> all;
  forEach([&all](const Contact& c) { all.push_back(c); });
  return all;
}

std::vector<aicatalog::Entry> Book::entries() const {
  std::vector<aicatalog::Entry> all;
  for (Contact& c : list()) all.push_back(std::move(c.entry));
  return all;
}

Error Book::add(bool replace, const Contact& contact) {
  if (Error e = validateName(contact.name)) return e;
  auto existing = index_.find(contact.name);
  if (existing != index_.end() && !replace) return makeError<ContactExistsError>(contact.name, false);
  for (const Contact& other : list()) {
    if (other.name != contact.name && other.entry.identifier == contact.entry.identifier) {
      return makeError<ContactExistsError>(other.name, true);
    }
  }
  if (existing != index_.end()) {
    existing->second.loaded.reset();
    entries_[existing->second.position] = contact.entry.raw;
    return {};
  }
  entries_.push_back(contact.entry.raw);
  index_[contact.name].position = entries_.size() - 1;
  return {};
}

Error Book::remove(std::string_view name) {
  auto found = index_.find(name);
  if (found == index_.end()) return makeError<NoSuchContactError>(std::string(name), path_);
  size_t position = found->second.position;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  index_.erase(found);
  for (auto& [other, slot] : index_) {
    if (slot.position > position) --slot.position;
  }
  return {};
}

Error Book::save() const {
  detail::RawMembers document = members_;
  document["entries"] = detail::joinList(entries_);
  std::string text = detail::indentJson(detail::joinObject(document)) + "\n";
  // A book load() would refuse is never written: the old one stays readable.
  if (text.size() > kMaxBookBytes) {
    return errorf("saving contacts: {} would be larger than {} bytes", path_, kMaxBookBytes);
  }
  if (Error e = atomicfile::write(path_, text, kBookPerm)) return errorfWith(e, "saving contacts: {}", e);
  return {};
}

}  // namespace kivo::contacts
