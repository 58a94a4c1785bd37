// One contact: names, the bookkeeping extension, contacts made from a card or a catalog entry.
#include <arpa/inet.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/jsonreader.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "contacts/detail.hpp"
#include "protocol/catalogdoc/catalogdoc.hpp"
#include "protocol/model/codec.hpp"

namespace kivo::contacts {

namespace catalogdoc = protocol::catalogdoc;
namespace model = protocol::model;
using detail::RawMembers;

namespace {

// Counted in bytes, which are also characters here, since isNameByte accepts only ASCII. The
// message of validateName spells the number out, so the two have to change together.
constexpr size_t kMaxNameLength = 63;

// The text as a quoted and escaped JSON string. RawMembers holds JSON text, not plain text, and
// joinObject writes it as held, so plain text has to pass through here first.
std::string jsonText(std::string_view text) {
  return model::dumpJson(model::Json(std::string(text)));
}

// Compares byte ranges, so the locale plays no part and each byte of a non-ASCII character is
// refused. '-' and '_' fail only in first place: "a-" is a name, "-a" is not.
bool isNameByte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '-' || c == '_');
}

// Only the success of the conversion counts; buf has the 16 bytes an IPv6 address takes, of which
// IPv4 uses four. inet_pton gives 1 for a valid address and 0 for other text, without any name
// lookup.
bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// True for an empty host as well, so agentOrigin tests for that itself.
bool isPlainHostName(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// The bookkeeping's time from its text: none when the text is empty.
void setAddedAt(std::string_view text, detail::Bookkeeping& out) {
  // Both are reset first, so that of two addedAt members the last one decides alone: neither the
  // time nor the error of the first remains.
  out.addedAt = Timestamp();
  out.error = {};
  if (text.empty()) return;
  auto t = parseRFC3339(text);
  if (!t.ok()) {
    out.error = t.error();
    return;
  }
  out.addedAt = *t;
}

// The bookkeeping record of a contact entry from its member's decoded value, the members' types checked.
void readBookkeeping(const model::Json& j, detail::Bookkeeping& out) {
  out = {};
  // Set before anything is decoded: a record with a member of the wrong type still marks a
  // contact, so finishContact reports the error instead of passing the entry over.
  out.present = true;
  std::string addedAt;
  model::detail::Reader r(j, "bookkeeping");
  r.field("name", out.name).field("note", out.note).field("addedAt", addedAt).field("source", out.source);
  // Has to return before setAddedAt, which clears out.error and would lose this one.
  if (Error e = r.error()) {
    out.error = e;
    return;
  }
  setAddedAt(addedAt, out);
}

// Reads the bookkeeping member whose first token the reader has just read straight from the text, to
// the member's last token, as readBookkeeping would decode it; kOther for a member of any other form
// than null or an object whose known members are text or null.
detail::EntryReading readBookkeepingMember(JsonReader& r, detail::Bookkeeping& out) {
  using detail::EntryReading;
  out = {};
  out.present = true;
  // present is already set and the name is empty, so finishContact refuses a null record for its
  // name rather than taking the entry for no contact.
  if (r.token() == JsonToken::kNull) return EntryReading::kPlain;
  if (r.token() != JsonToken::kBeginObject) return EntryReading::kOther;
  std::string scratch;
  for (JsonToken t = r.next(); t == JsonToken::kKey; t = r.next()) {
    std::string_view key = r.textView(scratch);
    // The key is settled into text and isTime before the reader moves on, because scratch serves
    // the addedAt value too and the view is not used after that.
    std::string* text = key == "name" ? &out.name : key == "note" ? &out.note : key == "source" ? &out.source : nullptr;
    bool isTime = key == "addedAt";
    JsonToken kind = r.next();
    if (text == nullptr && !isTime) {
      // An unknown member is no error and may hold a value of any kind, nested ones included.
      if (!r.skipValue()) return EntryReading::kInvalid;
    } else if (kind == JsonToken::kNull || kind == JsonToken::kString) {
      // A null leaves the member empty, as absent; a member written twice keeps its last value.
      if (text != nullptr) {
        // appendText adds to what is there, so without the clearing a note written as "a" and then
        // "b" would become "ab".
        text->clear();
        if (kind == JsonToken::kString) r.appendText(*text);
      } else {
        // A null is passed as empty text, which gives the epoch and no error, the same as an
        // absent member.
        setAddedAt(kind == JsonToken::kString ? r.textView(scratch) : std::string_view(), out);
      }
    } else {
      // A number, boolean, list or object is valid JSON of the wrong type. kOther leads
      // parseContact to decodeContact, where the decoder words the error.
      return kind == JsonToken::kError ? EntryReading::kInvalid : EntryReading::kOther;
    }
  }
  return r.token() == JsonToken::kEndObject ? EntryReading::kPlain : EntryReading::kInvalid;
}

// The bookkeeping record as JSON text, keys in byte order, empty note and source left out.
std::string bookkeepingText(std::string_view name, std::string_view note, Timestamp addedAt,
                            std::string_view source) {
  model::Json record = {{"addedAt", formatRFC3339(addedAt)}, {"name", std::string(name)}};
  if (!note.empty()) record["note"] = std::string(note);
  if (!source.empty()) record["source"] = std::string(source);
  return model::dumpJson(record);
}

// Finishes a contact from an entry's members: the bookkeeping goes into its extensions (others kept),
// and the result must read back as a contact.
Result<Contact> newContact(RawMembers members, std::string_view name, std::string_view note, Timestamp addedAt,
                           std::string_view source) {
  // finishContact checks the name again, but puts the entry's identifier before its message;
  // checking here first gives the plain message.
  if (Error e = validateName(name)) return e;
  RawMembers extensions;
  auto found = members.find("extensions");
  // The value is the JSON text cut out without surrounding blanks, so a null is exactly these four
  // letters. It counts as no extensions, where splitObject would fail.
  if (found != members.end() && found->second != "null") {
    auto decoded = detail::splitObject(found->second);
    if (!decoded.ok()) return errorfWith(decoded.error(), "decoding entry extensions: {}", decoded.error());
    extensions = decoded.take();
  }
  // Replaces bookkeeping that came along with the members, so an entry copied from another contact
  // book gets the name, note, time and source given here.
  extensions[std::string(kExtensionKey)] = bookkeepingText(name, note, addedAt, source);
  members["extensions"] = detail::joinObject(extensions);
  Contact c;
  // Takes the same checks as an entry read through parseContact and fills c.entry from the joined
  // text, raw included. The base is empty because no book is known at this point.
  auto isContact = detail::parseContact(c, detail::joinObject(members), "");
  if (!isContact.ok()) return isContact.error();
  if (!*isContact) return Error::msg("entry is not a contact");
  return c;
}

// The member of the entry record that holds the text member `key`, or nullptr.
std::string* textMember(catalogdoc::CatalogEntry& e, std::string_view key) {
  // A name listed here is accepted by readMember as a string or null only; nullptr sends it on to
  // the members of other types.
  if (key == "identifier") return &e.identifier;
  if (key == "displayName") return &e.displayName;
  if (key == "type") return &e.type;
  if (key == "url") return &e.url;
  if (key == "version") return &e.version;
  if (key == "description") return &e.description;
  if (key == "updatedAt") return &e.updatedAt;
  return nullptr;
}

// The value whose first token the reader has just read, as a document; nothing when the text is not
// valid there. Its nesting is bounded by the reader's depth limit.
std::optional<model::Json> buildValue(JsonReader& r) {
  switch (r.token()) {
    case JsonToken::kString:
      return model::Json(r.text());
    case JsonToken::kNumber: {
      auto number = parseJsonDocument(r.raw());  // integer, unsigned or floating, as the parser types it
      if (!number.ok()) return std::nullopt;
      return number.take();
    }
    case JsonToken::kTrue:
    case JsonToken::kFalse:
      return model::Json(r.token() == JsonToken::kTrue);
    case JsonToken::kNull:
      return model::Json();
    case JsonToken::kBeginArray: {
      model::Json list = model::Json::array();
      // An error token is not the list's end and so goes to buildValue, whose default case gives
      // nothing. Text that breaks off inside the list therefore ends the loop.
      for (JsonToken t = r.next(); t != JsonToken::kEndArray; t = r.next()) {
        auto item = buildValue(r);
        if (!item) return std::nullopt;
        list.push_back(std::move(*item));
      }
      return list;
    }
    case JsonToken::kBeginObject: {
      model::Json object = model::Json::object();
      for (JsonToken t = r.next(); t == JsonToken::kKey; t = r.next()) {
        std::string name = r.text();
        // The result needs no check: on an error token buildValue gives nothing.
        r.next();
        auto value = buildValue(r);
        if (!value) return std::nullopt;
        object[std::move(name)] = std::move(*value);  // a name written twice keeps its last value
      }
      // The loop stops at the first token that is not a key; only the closing brace means that the
      // object was complete.
      if (r.token() != JsonToken::kEndObject) return std::nullopt;
      return object;
    }
    default:
      return std::nullopt;
  }
}

// Reads one member of an entry into the record (kivo's extension into the bookkeeping), from the value's
// first token to its last; kOther as soon as the value is not of the plain form, the reader then
// anywhere inside it.
detail::EntryReading readMember(JsonReader& r, std::string_view key, JsonToken kind, catalogdoc::CatalogEntry& e,
                                detail::Bookkeeping& bookkeeping) {
  using detail::EntryReading;
  if (std::string* text = textMember(e, key)) {
    if (kind != JsonToken::kString && kind != JsonToken::kNull) return EntryReading::kOther;
    text->clear();
    if (kind == JsonToken::kString) r.appendText(*text);
  } else if (key == "data") {
    // Any kind of value is allowed, so failing to build one means invalid JSON and kOther cannot
    // occur.
    auto data = buildValue(r);
    if (!data) return EntryReading::kInvalid;
    e.data = std::move(*data);
  } else if (key == "tags") {
    e.tags.clear();
    if (kind == JsonToken::kNull) return EntryReading::kPlain;
    if (kind != JsonToken::kBeginArray) return EntryReading::kOther;
    for (JsonToken item = r.next(); item != JsonToken::kEndArray; item = r.next()) {
      // For ["a", 1] the "a" is already in tags when the number gives kOther; that does no harm,
      // since the record is not used after any reading but kPlain.
      if (item != JsonToken::kString) return item == JsonToken::kError ? EntryReading::kInvalid : EntryReading::kOther;
      e.tags.push_back(r.text());
    }
  } else if (key == "publisher" || key == "trustManifest") {
    // Only null, which equals absence, is handled here. An entry with a publisher or trust
    // manifest object is read through decodeContact.
    if (kind != JsonToken::kNull) return EntryReading::kOther;
    if (key == "publisher") {
      e.publisher.reset();
    } else {
      e.trustManifest.reset();
    }
  } else if (key == "extensions") {
    // When "extensions" is written twice the last one counts whole. With kivo's member in the
    // first and {} as the second, the bookkeeping is reset to not present and the entry is no
    // contact.
    e.extensions.clear();
    bookkeeping = {};
    if (kind == JsonToken::kNull) return EntryReading::kPlain;
    if (kind != JsonToken::kBeginObject) return EntryReading::kOther;
    std::string scratch;
    for (JsonToken member = r.next(); member == JsonToken::kKey; member = r.next()) {
      if (r.textView(scratch) == kExtensionKey) {
        // kivo's own member goes to the bookkeeping, decoded without a document.
        if (r.next() == JsonToken::kError) return EntryReading::kInvalid;
        // The member is not put into e.extensions, matching decodeContact, which erases it there.
        // Each call resets the bookkeeping, so the last of two such members wins.
        if (EntryReading read = readBookkeepingMember(r, bookkeeping); read != EntryReading::kPlain) return read;
        continue;
      }
      std::string name = r.text();
      if (r.next() == JsonToken::kError) return EntryReading::kInvalid;
      auto value = buildValue(r);
      if (!value) return EntryReading::kInvalid;
      e.extensions[std::move(name)] = std::move(*value);
    }
    if (r.token() != JsonToken::kEndObject) return EntryReading::kInvalid;
  } else if (!r.skipValue()) {
    return EntryReading::kInvalid;
  }
  // Unknown members were skipped above and leave nothing in the record; they live on in the raw
  // text that finishContact stores.
  return EntryReading::kPlain;
}

}  // namespace

std::string NoSuchContactError::message() const {
  return fmt::format("no contact named {} in {}", quote(name), path);
}

std::string ContactExistsError::message() const {
  if (sameAgent) return fmt::format("the agent is already a contact named {}", quote(name));
  return fmt::format("contact {} already exists", quote(name));
}

Result<std::string> defaultPath() {
  auto home = homeDir();
  if (!home.ok()) return wrap(home.error(), "resolving home directory");
  return *home + "/.config/kivo-cli/catalog.json";
}

// Works on the path's text: the file need not exist, and symbolic links are not followed. From
// /home/u, "x/../book.json" becomes /home/u/book.json. If the path cannot be made absolute, it is
// used as given rather than throwing a file system error.
std::string fileUrl(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  Url u;
  u.scheme = "file";
  u.path = replaceAll(ec ? std::string(path) : abs.lexically_normal().string(), "\\", "/");
  return u.toString();
}

// Only the exact word is reserved, so "localhost1" is a name; "Localhost" already fails for its
// capital. A text of 63 bytes passes, one of 64 does not.
bool isName(std::string_view text) {
  if (text.empty() || text.size() > kMaxNameLength || text == "localhost") return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isNameByte(text[i], i == 0)) return false;
  }
  return true;
}

Error validateName(std::string_view text) {
  if (isName(text)) return {};
  return errorf(
      "invalid contact name {}: use lowercase letters, digits, '-' and '_' (max 63 characters, not \"localhost\")",
      quote(text));
}

// Path and query are dropped, so cards at different paths of one server share an origin. Callers
// have to treat the empty result as no origin, not as a value to compare.
std::string agentOrigin(std::string_view url) {
  auto u = parseUrl(url);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https")) return "";
  std::string host = u->hostname();
  // The address test is needed for IPv6, whose colons isPlainHostName refuses. Both tests see the
  // host name, while the result is built from u->host.
  if (host.empty() || !(isIpAddress(host) || isPlainHostName(host))) return "";
  return toLower(u->scheme + "://" + u->host);
}

// Embedded data takes precedence: an entry with both data and a URL gives an empty text here, and
// so an empty origin.
std::string Contact::storedUrl() const {
  return entry.hasData() ? std::string() : entry.url;
}

std::string Contact::origin() const {
  return agentOrigin(storedUrl());
}

// The card URL is stored twice, as the entry's "url" and as the bookkeeping's source. The
// identifier is built before the name is checked, but newContact refuses a bad name, so no such
// identifier gets out. Empty card texts are left out rather than written as "".
Result<Contact> fromCard(std::string_view name, std::string_view note, Timestamp addedAt, std::string_view cardUrl,
                         const model::AgentCard& card) {
  RawMembers members;
  members["identifier"] = jsonText(std::string(kCardIdentifierPrefix) + std::string(name));
  members["type"] = jsonText(catalogdoc::kAgentCardType);
  members["url"] = jsonText(cardUrl);
  if (!card.name.empty()) members["displayName"] = jsonText(card.name);
  if (!card.description.empty()) members["description"] = jsonText(card.description);
  return newContact(std::move(members), name, note, addedAt, cardUrl);
}

// Starts from the raw text and not from the decoded entry, so members the record has no place for
// are copied too.
Result<Contact> fromEntry(std::string_view name, std::string_view note, Timestamp addedAt,
                          const aicatalog::Entry& entry) {
  if (!entry.isAgent()) {
    return errorf("{} is a {} entry, not an A2A agent", quote(entry.identifier), aicatalog::displayText(entry.type));
  }
  // splitObject does not check grammar and needs text the parser has accepted. The parsed document
  // itself is not used, only whether parsing succeeded.
  auto valid = catalogdoc::parseJsonLimited(entry.raw);
  auto members = valid.ok() ? detail::splitObject(entry.raw) : Result<RawMembers>(valid.error());
  if (!members.ok()) return errorfWith(members.error(), "copying entry {}: {}", quote(entry.identifier), members.error());
  // The contact moves to another document, against which a relative URL would resolve differently,
  // so the resolved one replaces it. An entry with data keeps its "url" as written.
  if (!entry.hasData()) {
    auto url = aicatalog::entryUrl(entry);
    if (!url.ok()) return url.error();
    (*members)["url"] = jsonText(*url);
  }
  return newContact(members.take(), name, note, addedAt, entry.base);
}

namespace detail {

// Reads to the entry's end even after a member of another form, so that a caller reading several
// entries can go on with the next one and invalid JSON further on is still found.
EntryReading readEntry(JsonReader& r, catalogdoc::CatalogEntry& out, Bookkeeping& bookkeeping) {
  if (r.token() != JsonToken::kBeginObject) return r.skipValue() ? EntryReading::kOther : EntryReading::kInvalid;
  // The depth inside the entry's own braces. A value that readMember left half read keeps the
  // reader deeper than this, so reading until the depth is back here finishes exactly that value.
  const int depth = r.depth();
  bool plain = true;
  std::string key;
  for (JsonToken t = r.next(); t == JsonToken::kKey; t = r.next()) {
    key.clear();
    r.appendText(key);
    JsonToken kind = r.next();
    if (kind == JsonToken::kError) return EntryReading::kInvalid;
    // After the first member of another form the rest is no longer decoded, only walked over. The
    // kOther given here also keeps plain false to the end.
    EntryReading member = plain ? readMember(r, key, kind, out, bookkeeping) : EntryReading::kOther;
    if (member == EntryReading::kInvalid) return member;
    plain = member == EntryReading::kPlain;
    // The rest of a value left unread.
    while (r.depth() > depth) {
      if (r.next() == JsonToken::kError) return EntryReading::kInvalid;
    }
  }
  if (r.token() != JsonToken::kEndObject) return EntryReading::kInvalid;
  return plain ? EntryReading::kPlain : EntryReading::kOther;
}

Result<bool> decodeContact(Contact& c, const std::string& raw, const std::string& base) {
  auto json = catalogdoc::parseJsonLimited(raw);
  if (!json.ok()) return json.error();
  auto decoded = model::fromJson<catalogdoc::CatalogEntry>(*json);
  if (!decoded.ok()) return decoded.error();
  // Assigns only the CatalogEntry part, overwriting whatever an abandoned readEntry left there;
  // base and raw follow in finishContact.
  static_cast<catalogdoc::CatalogEntry&>(c.entry) = decoded.take();
  Bookkeeping bookkeeping;
  auto& extensions = c.entry.extensions;
  if (auto found = extensions.find(std::string(kExtensionKey)); found != extensions.end()) {
    // The record has to be read before the erase, which destroys the value found refers to.
    readBookkeeping(found->second, bookkeeping);
    extensions.erase(found);
  }
  return finishContact(c, bookkeeping, raw, base);
}

Result<bool> parseContact(Contact& c, const std::string& raw, const std::string& base) {
  JsonReader r(raw, catalogdoc::kMaxJsonDepth);
  Bookkeeping bookkeeping;
  r.next();
  // The entry has to be the whole text. With anything after it, or any reading but kPlain,
  // decodeContact starts again from raw and supplies the error message.
  if (readEntry(r, c.entry, bookkeeping) == EntryReading::kPlain && r.next() == JsonToken::kEnd) {
    return finishContact(c, bookkeeping, raw, base);
  }
  return decodeContact(c, raw, base);
}

// Checks everything before it moves the bookkeeping into c, because the messages quote
// bookkeeping.name. The bookkeeping's own error comes before the name check: a type error can
// leave the name empty, and a complaint about the name would hide the cause. On false or an error,
// c has no name, base or raw set here.
Result<bool> finishContact(Contact& c, Bookkeeping& bookkeeping, const std::string& raw, const std::string& base) {
  if (!bookkeeping.present) return false;
  const aicatalog::Entry& entry = c.entry;
  if (Error e = bookkeeping.error) {
    return errorfWith(e, "entry {}: {} extension: {}", quote(entry.identifier), quote(kExtensionKey), e);
  }
  if (Error e = validateName(bookkeeping.name)) return errorfWith(e, "entry {}: {}", quote(entry.identifier), e);
  if (entry.identifier.empty()) return errorf("contact {} has no identifier", quote(bookkeeping.name));
  if (!entry.isAgent()) {
    return errorf("contact {} has type {}, want {}", quote(bookkeeping.name), quote(entry.type),
                  quote(catalogdoc::kAgentCardType));
  }
  if (entry.url.empty() && !entry.hasData()) {
    return errorf("contact {} has neither data nor a URL", quote(bookkeeping.name));
  }
  c.name = std::move(bookkeeping.name);
  c.note = std::move(bookkeeping.note);
  c.source = std::move(bookkeeping.source);
  c.addedAt = bookkeeping.addedAt;
  c.entry.base = base;
  c.entry.raw = raw;
  return true;
}

}  // namespace detail

}  // namespace kivo::contacts
