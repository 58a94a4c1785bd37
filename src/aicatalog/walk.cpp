// Following nested catalogs: online (fetching, optionally recording into the store) or offline (from
// the store's objects), within the limits of depth, count and bytes.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "aicatalog/detail.hpp"
#include "atomicfile/atomicfile.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/format.hpp"

namespace kivo::aicatalog {

namespace catalogdoc = protocol::catalogdoc;
namespace model = protocol::model;

namespace {

const Error& errTooManyCatalogs() {
  static const Error e = sentinel("too many nested catalogs");
  return e;
}

const Error& errTooManyBytes() {
  static const Error e = sentinel(fmt::format("nested catalogs larger than {} MiB in all", kMaxWalkMiB));
  return e;
}

// Pairs the parsed entries with their own JSON text: visit and parse read entries[i] and raws[i]
// with one counter, so a document whose two counts differ is refused. When "entries" is absent or
// not an array, raws stays empty and the document passes only if the parser yielded no entries
// either.
Result<detail::Document> documentFromJson(const model::Json& j) {
  auto catalog = model::fromJson<catalogdoc::AICatalog>(j);
  if (!catalog.ok()) return wrap(catalog.error(), "parse catalog JSON");
  detail::Document doc;
  doc.entries = std::move(catalog->entries);
  if (j.is_object() && j.contains("entries") && j["entries"].is_array()) {
    for (const auto& item : j["entries"]) doc.raws.push_back(model::dumpJson(item));
  }
  if (doc.raws.size() != doc.entries.size()) {
    return errorf("catalog has {} entries, parsed {}", doc.raws.size(), doc.entries.size());
  }
  return doc;
}

// A nested catalog opened by the walk: its document and its URL (the parent's for embedded data).
struct Opened {
  detail::Document document;
  std::string url;
};

// Walks depth first into one shared list, so a nested catalog's entries follow the entry that
// names it. One Walker serves one walk, since the limits and the opened URLs run across all
// branches. The context and source are held by reference and must outlive it.
class Walker {
 public:
  Walker(const Context& ctx, const detail::WalkSource& source, std::string name)
      : ctx_(ctx), source_(source), name_(std::move(name)) {}

  Error visit(const detail::Document& doc, const std::string& url, int depth);
  EntryList take() { return std::move(out_); }

 private:
  Result<std::optional<Opened>> open(const catalogdoc::CatalogEntry& entry, const std::string& base);
  Result<std::string> loadNested(const std::string& url);
  Result<std::string> loadOnline(const std::string& url);
  Result<std::string> loadOffline(const std::string& url);
  void skip(const catalogdoc::CatalogEntry& entry, const Error& err);

  const Context& ctx_;
  const detail::WalkSource& source_;
  std::string name_;
  // URLs from the top catalog down to the one being visited; meeting one of them again is a cycle.
  std::vector<std::string> chain_;
  // URLs tried so far in the whole walk. If A lists B and C and both list D, D is opened under B
  // and passed over under C, while B listing A is a cycle.
  std::vector<std::string> opened_;
  size_t bytesRead_ = 0;
  bool limitWarned_ = false;
  EntryList out_;
};

Error Walker::visit(const detail::Document& doc, const std::string& url, int depth) {
  chain_.push_back(url);
  out_.entries.reserve(out_.entries.size() + doc.entries.size());
  for (size_t i = 0; i < doc.entries.size(); ++i) {
    // Cancellation ends the walk and gives up the entries gathered so far, whereas an unusable
    // nested catalog costs just a warning.
    if (ctx_.done()) return ctx_.cause();
    const catalogdoc::CatalogEntry& item = doc.entries[i];
    Entry entry;
    static_cast<catalogdoc::CatalogEntry&>(entry) = item;
    entry.catalog = name_;
    entry.base = url;
    entry.raw = doc.raws[i];
    out_.entries.push_back(std::move(entry));
    if (!item.isNestedCatalog()) continue;
    // The top catalog is depth 0. With a limit of 2, entries at depth 2 would still be listed, but
    // no catalog among them opened.
    if (depth >= kMaxNestingDepth) {
      skip(item, errorf("nesting deeper than {} levels", kMaxNestingDepth));
      continue;
    }
    auto nested = open(item, url);
    if (!nested.ok()) {
      skip(item, nested.error());
      continue;
    }
    // No value and no error means there is nothing to follow: the entry has neither data nor URL,
    // or its URL was already tried.
    if (!nested->has_value()) continue;
    if (Error e = visit((*nested)->document, (*nested)->url, depth + 1)) return e;
  }
  // Without this, a later sibling naming the same catalog would be taken for a cycle.
  chain_.pop_back();
  return {};
}

Result<std::optional<Opened>> Walker::open(const catalogdoc::CatalogEntry& entry, const std::string& base) {
  if (entry.hasData()) {
    auto doc = documentFromJson(entry.data);
    if (!doc.ok()) return doc.error();
    return std::optional<Opened>(Opened{doc.take(), base});
  }
  if (entry.url.empty()) return std::optional<Opened>();
  auto url = resolveReference(base, entry.url);
  if (!url.ok()) return url.error();
  // Must come before the opened_ test: a nested catalog on the chain is in both lists, and the
  // other test would drop the cycle without a warning.
  if (std::find(chain_.begin(), chain_.end(), *url) != chain_.end()) {
    return errorf("circular reference to {}", *url);
  }
  if (std::find(opened_.begin(), opened_.end(), *url) != opened_.end()) return std::optional<Opened>();
  if (opened_.size() >= kMaxNestedCatalogs) return errTooManyCatalogs();
  // Noted before loading, so a URL that fails is not tried again and still counts towards the
  // limit.
  opened_.push_back(*url);
  auto bytes = loadNested(*url);
  if (!bytes.ok()) return bytes.error();
  auto doc = detail::parseDocument(*bytes);
  if (!doc.ok()) return wrap(doc.error(), *url + " is not an AI Catalog");
  // Recording waits until the bytes have parsed, so a response that is no catalog is not stored.
  // The hash is filed under the resolved URL, the key loadOffline looks up; refs must be set
  // whenever record is.
  if (source_.fetcher != nullptr && source_.record) {
    auto hash = detail::storeObject(source_.storeDir, *bytes, *url);
    if (!hash.ok()) return hash.error();
    (*source_.refs)[*url] = *hash;
  }
  return std::optional<Opened>(Opened{doc.take(), *url});
}

Result<std::string> Walker::loadNested(const std::string& url) {
  auto bytes = source_.fetcher != nullptr ? loadOnline(url) : loadOffline(url);
  if (!bytes.ok()) return bytes;
  // Nested documents are each capped, and so is their sum, so one catalog cannot make a walk hold
  // a hundred documents of the largest size.
  if (bytesRead_ + bytes->size() > (kMaxWalkMiB << 20)) return errTooManyBytes();
  // Counted before parsing, so documents that turn out not to be catalogs use up the total too.
  // The shift turns MiB into bytes: 3 would give 3145728.
  bytesRead_ += bytes->size();
  return bytes;
}

Result<std::string> Walker::loadOnline(const std::string& url) {
  return source_.fetcher->fetch(ctx_, url);
}

Result<std::string> Walker::loadOffline(const std::string& url) {
  if (source_.refs == nullptr) return errorf("{} is not in the local store; run `kivo catalog update`", url);
  auto ref = source_.refs->find(url);
  if (ref == source_.refs->end()) return errorf("{} is not in the local store; run `kivo catalog update`", url);
  return detail::readLimited(detail::objectPath(source_.storeDir, ref->second), "stored catalog");
}

// Turns a failure into a warning so the walk can go on. The two limits share limitWarned_, so
// whichever is hit first gives the single limit warning of the walk; other errors are reported per
// entry.
void Walker::skip(const catalogdoc::CatalogEntry& entry, const Error& err) {
  if (is(err, errTooManyCatalogs()) || is(err, errTooManyBytes())) {
    if (limitWarned_) return;
    limitWarned_ = true;
    if (is(err, errTooManyCatalogs())) {
      out_.warnings.push_back(fmt::format("{} nests more than {} catalogs; skipping the rest", name_, kMaxNestedCatalogs));
    } else {
      out_.warnings.push_back(fmt::format("{} nests more than {} MiB of catalogs; skipping the rest", name_, kMaxWalkMiB));
    }
    return;
  }
  out_.warnings.push_back(fmt::format("skipping nested catalog {} in {}: {}", quote(entry.identifier), name_, err));
}

}  // namespace

namespace detail {

Result<Document> parseDocument(std::string_view bytes) {
  auto j = catalogdoc::parseJsonLimited(bytes);
  if (!j.ok()) return wrap(j.error(), "parse catalog JSON");
  return documentFromJson(*j);
}

Result<EntryList> walk(const Context& ctx, const WalkSource& source, const std::string& name, const std::string& url,
                       const Document& document) {
  Walker walker(ctx, source, name);
  if (Error e = walker.visit(document, url, 0)) return e;
  return walker.take();
}

std::string objectPath(const std::string& dir, const std::string& hash) {
  return dir + "/objects/" + hash + ".json";
}

// 64 hex digits spell the 32 bytes of a SHA-256 digest; upper case passes too. The cast is needed
// because isxdigit is undefined for negative char values.
bool isContentHash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

Result<std::string> storeObject(const std::string& dir, std::string_view bytes, std::string_view sourceUrl) {
  std::string hash = sha256Hex(bytes);
  std::string path = objectPath(dir, hash);
  // Content from a local file stays readable by its owner alone. Storing the same bytes later from
  // another kind of URL does not widen an object already at 0600.
  mode_t mode = sourceUrl.substr(0, 5) == "file:" ? 0600 : 0644;
  if (fileExists(path)) {
    // Content-addressed: an existing object already holds these bytes; only narrow who may read it.
    if (mode == 0600) ::chmod(path.c_str(), mode);
    return hash;
  }
  if (Error e = atomicfile::write(path, bytes, mode)) return e;
  return hash;
}

}  // namespace detail

Result<EntryList> load(const Context& ctx, const Fetcher& fetcher, const std::string& source,
                       std::string_view document) {
  auto doc = detail::parseDocument(document);
  if (!doc.ok()) return wrap(doc.error(), source + " is not an AI Catalog");
  detail::WalkSource online;
  online.fetcher = &fetcher;
  return detail::walk(ctx, online, source, source, *doc);
}

// Lists the top level alone: a nested catalog appears as an entry but is not opened, so no context
// or fetcher is needed.
Result<std::vector<Entry>> parse(const std::string& source, std::string_view document) {
  auto doc = detail::parseDocument(document);
  if (!doc.ok()) return wrap(doc.error(), source + " is not an AI Catalog");
  std::vector<Entry> entries;
  for (size_t i = 0; i < doc->entries.size(); ++i) {
    Entry entry;
    static_cast<catalogdoc::CatalogEntry&>(entry) = doc->entries[i];
    entry.catalog = source;
    entry.base = source;
    entry.raw = doc->raws[i];
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kivo::aicatalog
