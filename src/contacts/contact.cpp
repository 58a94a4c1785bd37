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

constexpr size_t kMaxNameLength = 63;

std::string jsonText(std::string_view text) {
  return model::dumpJson(model::Json(std::string(text)));
}

bool isNameByte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '-' || c == '_');
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isPlainHostName(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// The bookkeeping record of a contact entry, its members' types checked.
Error readBookkeeping(const model::Json& j, Contact& out) {
  std::string addedAt;
  model::detail::Reader r(j, "bookkeeping");
  r.field("name", out.name).field("note", out.note).field("addedAt", addedAt).field("source", out.source);
  if (Error e = r.error()) return e;
  if (addedAt.empty()) return {};
  auto t = parseRFC3339(addedAt);
  if (!t.ok()) return t.error();
  out.addedAt = *t;
  return {};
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
  if (Error e = validateName(name)) return e;
  RawMembers extensions;
  auto found = members.find("extensions");
  if (found != members.end() && found->second != "null") {
    auto decoded = detail::splitObject(found->second);
    if (!decoded.ok()) return errorfWith(decoded.error(), "decoding entry extensions: {}", decoded.error());
    extensions = decoded.take();
  }
  extensions[std::string(kExtensionKey)] = bookkeepingText(name, note, addedAt, source);
  members["extensions"] = detail::joinObject(extensions);
  auto contact = detail::parseContact(detail::joinObject(members), "");
  if (!contact.ok()) return contact.error();
  if (!contact->has_value()) return Error::msg("entry is not a contact");
  return std::move(**contact);
}

// The member of the entry record that holds the text member `key`, or nullptr.
std::string* textMember(catalogdoc::CatalogEntry& e, std::string_view key) {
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
        r.next();
        auto value = buildValue(r);
        if (!value) return std::nullopt;
        object[std::move(name)] = std::move(*value);  // a name written twice keeps its last value
      }
      if (r.token() != JsonToken::kEndObject) return std::nullopt;
      return object;
    }
    default:
      return std::nullopt;
  }
}

// Reads one member of an entry into the record, from the value's first token to its last; kOther as
// soon as the value is not of the plain form, the reader then anywhere inside it.
detail::EntryReading readMember(JsonReader& r, std::string_view key, JsonToken kind, catalogdoc::CatalogEntry& e) {
  using detail::EntryReading;
  if (std::string* text = textMember(e, key)) {
    if (kind != JsonToken::kString && kind != JsonToken::kNull) return EntryReading::kOther;
    text->clear();
    if (kind == JsonToken::kString) r.appendText(*text);
  } else if (key == "data") {
    auto data = buildValue(r);
    if (!data) return EntryReading::kInvalid;
    e.data = std::move(*data);
  } else if (key == "tags") {
    e.tags.clear();
    if (kind == JsonToken::kNull) return EntryReading::kPlain;
    if (kind != JsonToken::kBeginArray) return EntryReading::kOther;
    for (JsonToken item = r.next(); item != JsonToken::kEndArray; item = r.next()) {
      if (item != JsonToken::kString) return item == JsonToken::kError ? EntryReading::kInvalid : EntryReading::kOther;
      e.tags.push_back(r.text());
    }
  } else if (key == "publisher" || key == "trustManifest") {
    if (kind != JsonToken::kNull) return EntryReading::kOther;
    if (key == "publisher") {
      e.publisher.reset();
    } else {
      e.trustManifest.reset();
    }
  } else if (key == "extensions") {
    e.extensions.clear();
    if (kind == JsonToken::kNull) return EntryReading::kPlain;
    if (kind != JsonToken::kBeginObject) return EntryReading::kOther;
    for (JsonToken member = r.next(); member == JsonToken::kKey; member = r.next()) {
      std::string name = r.text();
      r.next();
      auto value = buildValue(r);
      if (!value) return EntryReading::kInvalid;
      e.extensions[std::move(name)] = std::move(*value);
    }
    if (r.token() != JsonToken::kEndObject) return EntryReading::kInvalid;
  } else if (!r.skipValue()) {
    return EntryReading::kInvalid;
  }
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

std::string fileUrl(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  Url u;
  u.scheme = "file";
  u.path = replaceAll(ec ? std::string(path) : abs.lexically_normal().string(), "\\", "/");
  return u.toString();
}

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

std::string agentOrigin(std::string_view url) {
  auto u = parseUrl(url);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https")) return "";
  std::string host = u->hostname();
  if (host.empty() || !(isIpAddress(host) || isPlainHostName(host))) return "";
  return toLower(u->scheme + "://" + u->host);
}

std::string Contact::storedUrl() const {
  return entry.hasData() ? std::string() : entry.url;
}

std::string Contact::origin() const {
  return agentOrigin(storedUrl());
}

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

Result<Contact> fromEntry(std::string_view name, std::string_view note, Timestamp addedAt,
                          const aicatalog::Entry& entry) {
  if (!entry.isAgent()) {
    return errorf("{} is a {} entry, not an A2A agent", quote(entry.identifier), aicatalog::displayText(entry.type));
  }
  auto valid = catalogdoc::parseJsonLimited(entry.raw);
  auto members = valid.ok() ? detail::splitObject(entry.raw) : Result<RawMembers>(valid.error());
  if (!members.ok()) return errorfWith(members.error(), "copying entry {}: {}", quote(entry.identifier), members.error());
  if (!entry.hasData()) {
    auto url = aicatalog::entryUrl(entry);
    if (!url.ok()) return url.error();
    (*members)["url"] = jsonText(*url);
  }
  return newContact(members.take(), name, note, addedAt, entry.base);
}

namespace detail {

EntryReading readEntry(JsonReader& r, catalogdoc::CatalogEntry& out) {
  if (r.token() != JsonToken::kBeginObject) return r.skipValue() ? EntryReading::kOther : EntryReading::kInvalid;
  const int depth = r.depth();
  catalogdoc::CatalogEntry e;
  bool plain = true;
  std::string key;
  for (JsonToken t = r.next(); t == JsonToken::kKey; t = r.next()) {
    key.clear();
    r.appendText(key);
    JsonToken kind = r.next();
    if (kind == JsonToken::kError) return EntryReading::kInvalid;
    EntryReading member = plain ? readMember(r, key, kind, e) : EntryReading::kOther;
    if (member == EntryReading::kInvalid) return member;
    plain = member == EntryReading::kPlain;
    // The rest of a value left unread.
    while (r.depth() > depth) {
      if (r.next() == JsonToken::kError) return EntryReading::kInvalid;
    }
  }
  if (r.token() != JsonToken::kEndObject) return EntryReading::kInvalid;
  if (!plain) return EntryReading::kOther;
  out = std::move(e);
  return EntryReading::kPlain;
}

Result<std::optional<Contact>> parseContact(const std::string& raw, const std::string& base) {
  JsonReader r(raw, catalogdoc::kMaxJsonDepth);
  catalogdoc::CatalogEntry entry;
  r.next();
  if (readEntry(r, entry) == EntryReading::kPlain && r.next() == JsonToken::kEnd) {
    return contactOf(std::move(entry), raw, base);
  }
  auto json = catalogdoc::parseJsonLimited(raw);
  if (!json.ok()) return json.error();
  auto decoded = model::fromJson<catalogdoc::CatalogEntry>(*json);
  if (!decoded.ok()) return decoded.error();
  return contactOf(decoded.take(), raw, base);
}

Result<std::optional<Contact>> contactOf(catalogdoc::CatalogEntry entry, const std::string& raw,
                                         const std::string& base) {
  auto extension = entry.extensions.find(std::string(kExtensionKey));
  if (extension == entry.extensions.end()) return std::optional<Contact>();

  Contact c;
  if (Error e = readBookkeeping(extension->second, c)) {
    return errorfWith(e, "entry {}: {} extension: {}", quote(entry.identifier), quote(kExtensionKey), e);
  }
  if (Error e = validateName(c.name)) return errorfWith(e, "entry {}: {}", quote(entry.identifier), e);
  if (entry.identifier.empty()) return errorf("contact {} has no identifier", quote(c.name));
  if (!entry.isAgent()) {
    return errorf("contact {} has type {}, want {}", quote(c.name), quote(entry.type),
                  quote(catalogdoc::kAgentCardType));
  }
  if (entry.url.empty() && !entry.hasData()) return errorf("contact {} has neither data nor a URL", quote(c.name));
  static_cast<catalogdoc::CatalogEntry&>(c.entry) = std::move(entry);
  c.entry.base = base;
  c.entry.raw = raw;
  return std::optional<Contact>(std::move(c));
}

}  // namespace detail

}  // namespace kivo::contacts
