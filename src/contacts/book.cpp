// The contact book file: reading and checking it, editing its entries, writing it back.
#include "atomicfile/atomicfile.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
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

// The catalog format version: text whose part before the first "." is "1".
Error checkSpecVersion(const model::Json& document) {
  auto found = document.find("specVersion");
  if (found == document.end()) return Error::msg("specVersion: missing");
  if (!found->is_string()) {
    return wrap(model::detail::typeError(*found, {"contacts", "specVersion"}, "string"), "specVersion");
  }
  std::string version = found->get<std::string>();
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
  auto json = catalogdoc::parseJsonLimited(document);
  if (!json.ok()) return json.error();
  if (!json->is_object()) return Error::msg("not a JSON object");
  if (Error e = checkSpecVersion(*json)) return e;
  auto members = detail::splitObject(document);
  if (!members.ok()) return members.error();
  members_ = members.take();

  auto entries = json->find("entries");
  if (entries != json->end() && !entries->is_null()) {
    if (!entries->is_array()) return wrap(model::detail::typeError(*entries, {"contacts", "entries"}, "list"), "entries");
    auto items = detail::splitList(members_["entries"]);
    if (!items.ok()) return wrap(items.error(), "entries");
    entries_ = items.take();
  }
  members_.erase("entries");

  // Each entry's value is already in the parsed document; its text is kept for rewriting.
  const bool parsedAlike = entries != json->end() && entries->is_array() && entries->size() == entries_.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto contact = parsedAlike ? detail::parseContact((*entries)[i], entries_[i], fileUrl_)
                               : detail::parseContact(entries_[i], fileUrl_);
    if (!contact.ok()) return contact.error();
    if (!contact->has_value()) continue;
    std::string name = (*contact)->name;
    if (index_.count(name) != 0) return errorf("duplicate contact {}", quote(name));
    index_[name] = i;
    loaded_.emplace(std::move(name), std::move(**contact));
  }
  return {};
}

std::optional<Contact> Book::get(std::string_view name) const {
  auto found = index_.find(name);
  if (found == index_.end()) return std::nullopt;
  if (auto loaded = loaded_.find(name); loaded != loaded_.end()) return loaded->second;
  auto contact = detail::parseContact(entries_[found->second], fileUrl_);
  if (!contact.ok()) return std::nullopt;
  return contact.take();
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
  loaded_.erase(contact.name);
  if (existing != index_.end()) {
    entries_[existing->second] = contact.entry.raw;
    return {};
  }
  entries_.push_back(contact.entry.raw);
  index_[contact.name] = entries_.size() - 1;
  return {};
}

Error Book::remove(std::string_view name) {
  auto found = index_.find(name);
  if (found == index_.end()) return makeError<NoSuchContactError>(std::string(name), path_);
  size_t position = found->second;
  loaded_.erase(found->first);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  index_.erase(found);
  for (auto& [other, at] : index_) {
    if (at > position) --at;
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
