// The registry of catalogs in the shared AI Catalog store.
#include "aicatalog/registry.hpp"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "aicatalog/detail.hpp"
#include "atomicfile/atomicfile.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "protocol/model/codec.hpp"

namespace kivo::aicatalog {

namespace catalogdoc = protocol::catalogdoc;
using model::Json;

namespace {

constexpr const char* kRegistryFile = "catalog.json";
constexpr const char* kRefsFile = "refs.json";
constexpr mode_t kStorePerm = 0644;

Json emptyRegistryDocument() {
  // Has no "entries" on purpose: writeRegistry adds them from the records. Registry::open starts
  // from this document and keeps it when catalog.json is absent or cannot be interpreted.
  return Json{{"specVersion", "1.0"}, {"host", {{"displayName", "ai-catalog local registry"}}}};
}

std::string textOf(const Json& j) {
  return j.is_string() ? j.get<std::string>() : std::string();
}

// The bookkeeping record of a registry entry, its members' types checked.
Error readBookkeeping(const Json& j, Catalog& out) {
  model::detail::Reader r(j, "bookkeeping");
  if (!j.is_object()) return model::detail::typeError(j, {"bookkeeping", ""}, "object");
  // Fills `out` directly. Whether the source and the hash are usable is judged afterwards by
  // readRecord, which relies on this having run first.
  r.field("sourceUrl", out.source)
      .field("contentHash", out.contentHash)
      .field("entryCount", out.entryCount)
      .field("lastUpdated", out.lastUpdated)
      .field("sourceType", out.sourceType);
  return r.error();
}

// Examines one entry of catalog.json; the error says why it cannot be used.
Registry::Record readRecord(const Json& members) {
  Registry::Record record;
  // The members are kept before anything is checked, so even a record marked invalid still holds
  // the entry as it was read.
  record.members = members;
  auto entry = model::fromJson<catalogdoc::CatalogEntry>(members);
  if (!entry.ok()) {
    record.invalid = entry.error();
    return record;
  }
  // The identifier stands in only so that a problem report can name the entry; a missing
  // displayName still makes the record invalid further down.
  record.catalog.name = entry->displayName.empty() ? entry->identifier : entry->displayName;
  if (entry->type != catalogdoc::kCatalogType) {
    record.invalid = errorf("type {} is not {}", quote(entry->type), quote(catalogdoc::kCatalogType));
    return record;
  }
  auto ext = entry->extensions.find(std::string(kBookkeepingKey));
  // The first failing test supplies the reason. The tests of source and hash come after
  // readBookkeeping because it is what fills them in. The hash is checked for its form since
  // objectPath builds a file name from it, which Registry::remove may later delete.
  if (ext == entry->extensions.end()) {
    record.invalid = errorf("missing {} extension", quote(kBookkeepingKey));
  } else if (Error e = readBookkeeping(ext->second, record.catalog)) {
    record.invalid = errorfWith(e, "{} extension: {}", quote(kBookkeepingKey), e);
  } else if (entry->displayName.empty()) {
    record.invalid = Error::msg("missing displayName");
  } else if (record.catalog.source.empty()) {
    record.invalid = Error::msg("missing sourceUrl");
  } else if (!detail::isContentHash(record.catalog.contentHash)) {
    record.invalid = errorf("invalid contentHash {}", quote(record.catalog.contentHash));
  }
  return record;
}

// Reads catalog.json's document; the error is a problem of the whole file.
Error readRegistryDocument(std::string_view bytes, Json& document, std::vector<Registry::Record>& records) {
  auto j = catalogdoc::parseJsonLimited(bytes);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error::msg("not a JSON object");
  Json spec = j->value("specVersion", Json());
  if (!spec.is_string() && !spec.is_null()) {
    return wrap(model::detail::typeError(spec, {"registry", "specVersion"}, "string"), "specVersion");
  }
  std::string version = textOf(spec);
  // Only the part before the first dot counts: "1.2" gives "1" and is accepted, "10.0" gives "10"
  // and is refused. A missing or null specVersion becomes empty text and is refused too.
  if (std::string(cut(version, ".").before) != "1") return errorf("unsupported specVersion {}", quote(version));
  Json entries = j->value("entries", Json());
  if (!entries.is_array()) return wrap(model::detail::typeError(entries, {"registry", "entries"}, "list"), "entries");
  // All items are checked before the first record is added, so a failure here leaves `records`
  // untouched. An entry that is an object but unusable is no failure of the file; readRecord marks
  // just that one.
  for (const Json& item : entries) {
    if (!item.is_object()) return wrap(model::detail::typeError(item, {"registry", "entries"}, "object"), "entries");
  }
  for (const Json& item : entries) records.push_back(readRecord(item));
  // From here on the entries live in the records alone, and writeRegistry puts them back.
  // `document` is assigned only on success, so after a failure the caller still has its initial
  // document.
  j->erase("entries");
  document = std::move(*j);
  return {};
}

// Reads refs.json; entries whose hash could not name an object are problems, not paths.
Error readRefs(std::string_view bytes, std::map<std::string, std::string>& refs) {
  auto j = catalogdoc::parseJsonLimited(bytes);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error::msg("not a JSON object");
  std::vector<Error> bad;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // A bad pair is collected and skipped while the good ones are still taken over, so stored
    // copies remain readable although the reported problem blocks changes.
    if (!it->is_string() || !detail::isContentHash(it->get<std::string>())) {
      bad.push_back(errorf("{}: invalid content hash {}", quote(it.key()), it->dump()));
      continue;
    }
    refs[it.key()] = it->get<std::string>();
  }
  return join(bad);
}

std::string nowText() {
  return formatRFC3339(std::chrono::system_clock::now());
}

Error writeJson(const std::string& path, const Json& j) {
  return atomicfile::write(path, model::dumpJson(j, 2) + "\n", kStorePerm);
}

// Records a fetch in a registry entry: the catalog, its bookkeeping, its object's URL and time.
void setBookkeeping(Registry::Record& record, const Catalog& catalog, const std::string& dir) {
  record.catalog = catalog;
  Json& members = record.members;
  // Indexing creates a missing member as null, which the test then replaces by an object. An
  // object that is already there is edited in place, so extensions and bookkeeping members not
  // assigned here survive; "sourceType" is one of those and is never written by this function.
  if (!members["extensions"].is_object()) members["extensions"] = Json::object();
  Json& book = members["extensions"][std::string(kBookkeepingKey)];
  if (!book.is_object()) book = Json::object();
  book["sourceUrl"] = catalog.source;
  book["contentHash"] = catalog.contentHash;
  book["entryCount"] = catalog.entryCount;
  book["lastUpdated"] = catalog.lastUpdated;
  // The entry's URL points to the stored copy, not to the source, so it has to change together
  // with the content hash.
  members["url"] = detail::fileUrlOf(detail::objectPath(dir, catalog.contentHash));
  members["updatedAt"] = catalog.lastUpdated;
}

}  // namespace

std::string UnsupportedFormatError::message() const {
  return fmt::format("unrecognized AI Catalog store format in {}: {}", dir, err);
}

Result<std::string> defaultDir() {
  const char* env = std::getenv("AI_CATALOG_CACHE_DIR");
  // A variable that is set but empty counts as unset.
  if (env != nullptr && *env != '\0') return std::string(env);
  auto home = homeDir();
  if (!home.ok()) return wrap(home.error(), "resolving home directory");
  return *home + "/.ai-catalog";
}

std::string localIdentifier(std::string_view name) {
  // Lower-casing gives "Corp" and "corp" the same identifier, in line with Registry::find, which
  // treats them as the same name.
  return std::string(kLocalIdentifierPrefix) + sha256Hex(toLower(name)).substr(0, 8);
}

Result<Registry> Registry::open(std::string dir) {
  Registry reg;
  reg.dir_ = std::move(dir);
  reg.document_ = emptyRegistryDocument();
  std::vector<Error> problems;

  auto registry = readFile(reg.dir_ + "/" + kRegistryFile);
  // A missing file is normal for a new store and leaves the empty document in place; other read
  // failures abort, because the state of the store is then unknown.
  if (!registry.ok() && !is(registry.error(), errNotExist())) {
    return wrap(registry.error(), "reading catalog registry");
  }
  if (registry.ok()) {
    if (Error e = readRegistryDocument(*registry, reg.document_, reg.records_)) {
      problems.push_back(wrap(e, kRegistryFile));
      // When the file as a whole is refused, no records may remain. Single unusable entries, by
      // contrast, stay in `records_` with their reason, where catalogs() and find() pass over
      // them.
      reg.records_.clear();
    }
    for (const Record& r : reg.records_) {
      if (r.invalid) problems.push_back(errorfWith(r.invalid, "{}: entry {}: {}", kRegistryFile, quote(r.catalog.name), r.invalid));
    }
  }

  auto refs = readFile(reg.dir_ + "/" + kRefsFile);
  if (!refs.ok() && !is(refs.error(), errNotExist())) return wrap(refs.error(), "reading catalog refs");
  if (refs.ok()) {
    if (Error e = readRefs(*refs, reg.refs_)) problems.push_back(wrap(e, kRefsFile));
  }

  // All problems of both files are joined into one error that is stored, not returned: the
  // registry opens for reading, and refuseWhenProblem later blocks changes.
  if (!problems.empty()) reg.problem_ = makeError<UnsupportedFormatError>(reg.dir_, join(problems));
  return reg;
}

std::vector<Catalog> Registry::catalogs() const {
  std::vector<Catalog> out;
  for (const Record& r : records_) {
    if (!r.invalid) out.push_back(r.catalog);
  }
  return out;
}

const Catalog* Registry::find(std::string_view nameOrSource) const {
  for (const Record& r : records_) {
    if (r.invalid) continue;
    // The first match in file order wins, be it by name or by source. The returned pointer leads
    // into `records_`, so adding or removing a record can invalidate it.
    if (equalFold(r.catalog.name, nameOrSource) || equalFold(r.catalog.source, nameOrSource)) return &r.catalog;
  }
  return nullptr;
}

Registry::Record* Registry::findRecord(std::string_view nameOrSource) {
  const Catalog* found = find(nameOrSource);
  for (Record& r : records_) {
    // Compares addresses, not contents, so exactly the record chosen by find() is returned. If
    // find() gave nullptr, no record matches and the result is nullptr as well.
    if (&r.catalog == found) return &r;
  }
  return nullptr;
}

Error Registry::refuseWhenProblem() const {
  // add, update and remove call this before anything else, so a store with a problem causes
  // neither a fetch nor a write.
  return problem_ ? wrap(problem_, "refusing to modify the store") : Error();
}

Result<EntryList> Registry::entries(const Context& ctx, std::string_view name) const {
  std::vector<Catalog> selected;
  if (!name.empty()) {
    const Catalog* found = find(name);
    // An unknown name is an error, whereas an empty registry asked for all its catalogs simply
    // yields an empty list.
    if (found == nullptr) return makeError<UnknownCatalogError>(std::string(name));
    selected.push_back(*found);
  } else {
    selected = catalogs();
  }
  // `fetcher` stays null, which makes the walk read nested catalogs from the store through the
  // refs.
  detail::WalkSource offline;
  offline.storeDir = dir_;
  offline.refs = const_cast<std::map<std::string, std::string>*>(&refs_);  // read only when offline
  EntryList all;
  for (const Catalog& c : selected) {
    auto bytes = detail::readLimited(detail::objectPath(dir_, c.contentHash), "stored catalog");
    auto doc = bytes.ok() ? detail::parseDocument(*bytes) : Result<detail::Document>(bytes.error());
    // A stored copy that is missing or unreadable costs only its own catalog, which becomes a
    // warning; the others are still listed. An error from the walk, such as a cancelled context,
    // ends the whole call instead.
    if (!doc.ok()) {
      all.warnings.push_back(fmt::format("skipping catalog {}: {}", quote(c.name), doc.error()));
      continue;
    }
    auto walked = detail::walk(ctx, offline, c.name, c.source, *doc);
    if (!walked.ok()) return walked.error();
    for (Entry& e : walked->entries) all.entries.push_back(std::move(e));
    for (std::string& w : walked->warnings) all.warnings.push_back(std::move(w));
  }
  return all;
}

Result<Registry::Fetched> Registry::fetchSource(const Context& ctx, const Fetcher& fetcher, const std::string& source) {
  auto bytes = fetcher.fetch(ctx, source);
  if (!bytes.ok()) return bytes.error();
  // Decoding comes before storing, so bytes that are not a catalog leave no object and no ref
  // behind.
  auto doc = detail::parseDocument(*bytes);
  if (!doc.ok()) return wrap(doc.error(), source + " is not an AI Catalog");
  auto hash = detail::storeObject(dir_, *bytes, source);
  if (!hash.ok()) return hash.error();
  // This ref and those the walk records for nested catalogs gather in the same map and are written
  // once, after the walk. Callers write catalog.json later still, so a registry entry reaches the
  // disk only after the object and refs it depends on.
  refs_[source] = *hash;

  detail::WalkSource online;
  online.fetcher = &fetcher;
  online.storeDir = dir_;
  online.refs = &refs_;
  online.record = true;
  // The source serves as the name too, since the entries are only counted here. The caller fills
  // in the catalog's real name.
  auto walked = detail::walk(ctx, online, source, source, *doc);
  if (!walked.ok()) return walked.error();
  if (Error e = writeRefs()) return e;

  Fetched fetched;
  fetched.catalog.source = source;
  fetched.catalog.contentHash = *hash;
  for (const Entry& e : walked->entries) {
    // Nested catalogs are not counted themselves, but their contents are: two agents plus a nested
    // catalog with three more give 5.
    if (!e.isNestedCatalog()) ++fetched.catalog.entryCount;
  }
  fetched.catalog.lastUpdated = nowText();
  fetched.warnings = std::move(walked->warnings);
  return fetched;
}

Result<Outcome> Registry::add(const Context& ctx, const Fetcher& fetcher, std::string_view name,
                              std::string_view source) {
  if (Error e = refuseWhenProblem()) return e;
  if (trim(name).empty()) return Error::msg("catalog name must not be empty");
  auto normalized = normalizeSource(source);
  if (!normalized.ok()) return normalized.error();
  // Both duplicate checks run before the fetch, so a refused call changes nothing in the store. As
  // find() compares names and sources, a new name is also refused if it equals the source of a
  // registered catalog.
  if (const Catalog* c = find(name)) return errorf("a catalog named {} is already registered", quote(c->name));
  if (const Catalog* c = find(*normalized)) return errorf("{} is already registered as {}", *normalized, quote(c->name));

  auto fetched = fetchSource(ctx, fetcher, *normalized);
  if (!fetched.ok()) return fetched.error();
  fetched->catalog.name = std::string(name);

  Record record;
  // These are the members that setBookkeeping does not supply; displayName and type are needed for
  // readRecord to accept the entry when the store is next opened.
  record.members = Json{{"identifier", localIdentifier(name)},
                        {"displayName", std::string(name)},
                        {"type", std::string(catalogdoc::kCatalogType)}};
  setBookkeeping(record, fetched->catalog, dir_);
  records_.push_back(std::move(record));
  if (Error e = writeRegistry()) return e;
  return Outcome{fetched->catalog, true, std::move(fetched->warnings)};
}

Result<Outcome> Registry::update(const Context& ctx, const Fetcher& fetcher, std::string_view nameOrSource) {
  if (Error e = refuseWhenProblem()) return e;
  Record* record = findRecord(nameOrSource);
  if (record == nullptr) return makeError<UnknownCatalogError>(std::string(nameOrSource));
  // Refused before fetching: such a catalog came from an image layout, not from a document this
  // code could download again.
  if (record->catalog.sourceType == "oci") {
    return errorf("catalog {} was imported from an OCI image layout; update it with ai-catalog",
                  quote(record->catalog.name));
  }
  // Copied because the record is looked up again after the fetch, and the old hash is needed to
  // tell whether the content changed.
  const std::string name = record->catalog.name;
  const std::string previousHash = record->catalog.contentHash;
  auto fetched = fetchSource(ctx, fetcher, record->catalog.source);
  if (!fetched.ok()) return fetched.error();
  record = findRecord(name);  // fetching leaves the records as they were; found again for clarity
  // The hash covers the top document's bytes only. Even when it is unchanged, fetchSource has
  // already fetched the nested catalogs again and rewritten refs.json; the record, including its
  // lastUpdated, stays as it was.
  if (fetched->catalog.contentHash == previousHash) {
    return Outcome{record->catalog, false, std::move(fetched->warnings)};
  }
  fetched->catalog.name = name;
  // The fetched catalog carries no source type, so the old one is taken over before setBookkeeping
  // replaces the record's catalog as a whole.
  fetched->catalog.sourceType = record->catalog.sourceType;
  setBookkeeping(*record, fetched->catalog, dir_);
  if (Error e = writeRegistry()) return e;
  return Outcome{record->catalog, true, std::move(fetched->warnings)};
}

Result<Catalog> Registry::remove(const Context& ctx, std::string_view nameOrSource) {
  if (Error e = refuseWhenProblem()) return e;
  Record* record = findRecord(nameOrSource);
  if (record == nullptr) return makeError<UnknownCatalogError>(std::string(nameOrSource));
  // The copy must be made before the erase, which destroys the record or moves another into its
  // place. The position comes from pointer arithmetic: a record two places after the start of the
  // data is erased at index 2.
  Catalog removed = record->catalog;
  records_.erase(records_.begin() + (record - records_.data()));
  // The registry is written before the object is deleted. If the work stops in between, an unused
  // copy is left over rather than an entry whose copy is gone.
  if (Error e = writeRegistry()) return e;

  // Asked only after the record was erased; otherwise the catalog would find itself and its copy
  // would never be deleted. Copies of catalogs nested in the removed one are not touched here.
  auto reachable = isReachable(ctx, removed.contentHash);
  if (!reachable.ok() || *reachable) return removed;  // when in doubt, the stored copy stays
  // An object that is already gone is what was wanted, so ENOENT is no failure and the refs are
  // still cleaned up.
  if (::unlink(detail::objectPath(dir_, removed.contentHash).c_str()) != 0 && errno != ENOENT) {
    return wrap(pathError("remove", detail::objectPath(dir_, removed.contentHash), errno), "removing stored catalog");
  }
  // Several URLs may share one hash, since equal bytes give the same object, so the whole map is
  // searched. Erasing returns the next position, which keeps the iteration valid.
  for (auto it = refs_.begin(); it != refs_.end();) {
    it = it->second == removed.contentHash ? refs_.erase(it) : std::next(it);
  }
  if (Error e = writeRefs()) return e;
  return removed;
}

Result<bool> Registry::isReachable(const Context& ctx, const std::string& hash) const {
  // Looks first for a registered catalog with this very hash, which needs no file access, and only
  // then walks the stored documents for nested ones.
  for (const Catalog& c : catalogs()) {
    if (c.contentHash == hash) return true;
  }
  auto all = entries(ctx, "");
  if (!all.ok()) return all.error();
  for (const Entry& e : all->entries) {
    // A nested catalog without a URL has no ref through which it could lead to a stored object.
    // For the others the URL is resolved first, because the refs are keyed by complete URLs.
    if (!e.isNestedCatalog() || e.url.empty()) continue;
    auto url = resolveReference(e.base, e.url);
    if (!url.ok()) continue;
    auto ref = refs_.find(*url);
    if (ref != refs_.end() && ref->second == hash) return true;
  }
  return false;
}

Error Registry::writeRegistry() const {
  // Works on a copy, so `document_` keeps its rule of holding no entries. Records are written in
  // their present order with all their members, including those this code does not interpret.
  Json doc = document_;
  Json entries = Json::array();
  for (const Record& r : records_) entries.push_back(r.members);
  doc["entries"] = std::move(entries);
  return writeJson(dir_ + "/" + kRegistryFile, doc);
}

Error Registry::writeRefs() const {
  Json refs = Json::object();
  // The whole map is written, with the refs read at opening as well as new ones, because the file
  // is replaced and not amended.
  for (const auto& [url, hash] : refs_) refs[url] = hash;
  return writeJson(dir_ + "/" + kRefsFile, refs);
}

}  // namespace kivo::aicatalog
