// Pieces shared by the sources of the aicatalog library; not part of its interface.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "aicatalog/aicatalog.hpp"

namespace kivo::aicatalog::detail {

// Reads a local file, at most kMaxDocumentBytes ("%s is larger than 10 MiB", named by `name`).
Result<std::string> readLimited(const std::string& path, const std::string& name);

// The "file" URL of a path made absolute.
std::string fileUrlOf(const std::string& path);

// A catalog document's entries, decoded, each with its JSON text.
struct Document {
  std::vector<protocol::catalogdoc::CatalogEntry> entries;
  std::vector<std::string> raws;
};
// Decodes catalog bytes ("parse catalog JSON: %w"); callers add "%s is not an AI Catalog: ".
Result<Document> parseDocument(std::string_view bytes);

// Where a walk finds nested catalogs, and whether it records what it fetched.
struct WalkSource {
  const Fetcher* fetcher = nullptr;                // online when set
  std::string storeDir;                            // objects read offline, or recorded online
  std::map<std::string, std::string>* refs = nullptr;  // URL to content hash
  bool record = false;                             // online: store fetched documents and their refs
};

// Walks a document and the catalogs nested in it. `name` goes into every entry's `catalog`; `url` is
// the document's own URL. Nested failures become warnings; a cancelled context fails.
Result<EntryList> walk(const Context& ctx, const WalkSource& source, const std::string& name,
                       const std::string& url, const Document& document);

// Content-addressed objects of the store: "objects/<sha256 hex>.json".
std::string objectPath(const std::string& dir, const std::string& hash);
// Stores `bytes`, fetched from `sourceUrl`, as a content-addressed object. A copy of a local file (the
// contact book is one) is written 0600: the store must not show other users what the file itself does
// not; copies of documents fetched over the network are 0644. Returns the object's hash.
Result<std::string> storeObject(const std::string& dir, std::string_view bytes, std::string_view sourceUrl);
bool isContentHash(std::string_view text);

}  // namespace kivo::aicatalog::detail
