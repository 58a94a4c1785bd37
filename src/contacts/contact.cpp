// One contact: names, the bookkeeping extension, contacts made from a card or a catalog entry.
#include <arpa/inet.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/format.hpp"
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

Result<std::optional<Contact>> parseContact(const std::string& raw, const std::string& base) {
  auto json = catalogdoc::parseJsonLimited(raw);
  if (!json.ok()) return json.error();
  return parseContact(*json, raw, base);
}

Result<std::optional<Contact>> parseContact(const model::Json& json, const std::string& raw, const std::string& base) {
  auto entry = model::fromJson<catalogdoc::CatalogEntry>(json);
  if (!entry.ok()) return entry.error();
  auto extension = entry->extensions.find(std::string(kExtensionKey));
  if (extension == entry->extensions.end()) return std::optional<Contact>();

  Contact c;
  if (Error e = readBookkeeping(extension->second, c)) {
    return errorfWith(e, "entry {}: {} extension: {}", quote(entry->identifier), quote(kExtensionKey), e);
  }
  if (Error e = validateName(c.name)) return errorfWith(e, "entry {}: {}", quote(entry->identifier), e);
  if (entry->identifier.empty()) return errorf("contact {} has no identifier", quote(c.name));
  if (!entry->isAgent()) {
    return errorf("contact {} has type {}, want {}", quote(c.name), quote(entry->type),
                  quote(catalogdoc::kAgentCardType));
  }
  if (entry->url.empty() && !entry->hasData()) return errorf("contact {} has neither data nor a URL", quote(c.name));
  static_cast<catalogdoc::CatalogEntry&>(c.entry) = entry.take();
  c.entry.base = base;
  c.entry.raw = raw;
  return std::optional<Contact>(std::move(c));
}

}  // namespace detail

}  // namespace kivo::contacts
