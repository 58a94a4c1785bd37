// FileStore: the grants file, its format check and its lock.
#include <chrono>
#include <exception>

#include "atomicfile/atomicfile.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "oauthstore/store.hpp"

namespace kivo::oauthstore {

namespace {

constexpr auto kLockPollInterval = std::chrono::milliseconds(25);

// The format version of a grants file: 0 when absent; only whole numbers are versions.
Result<int64_t> fileVersion(const nlohmann::json& doc) {
  auto it = doc.find("version");
  if (it == doc.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer() || it->is_number_unsigned()) {
    // Converting such a value to int64_t would wrap: 18446744073709551615 would become -1 and pass
    // the check in read(). Clamped to the maximum, it is refused there as a newer version.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return int64_t(INT64_MAX);
    return it->get<int64_t>();
  }
  return Error::msg("\"version\" is not a whole number");
}

// The parser's complaint without the text it quotes ("; last read: '...'"), which may be part of a token.
Error withoutQuotedContent(const Error& parseError) {
  const std::string text = parseError.message();
  const size_t quoted = text.find("; last read:");
  if (quoted == std::string::npos) return parseError;
  return Error::msg(text.substr(0, quoted));
}

Result<std::vector<Grant>> grantsFromJson(const nlohmann::json& doc) {
  std::vector<Grant> grants;
  auto it = doc.find("grants");
  if (it == doc.end() || it->is_null()) return grants;
  if (!it->is_array()) return Error::msg("\"grants\" is not a list");
  for (size_t i = 0; i < it->size(); ++i) {
    auto g = protocol::oauth::grantFromJson((*it)[i]);
    // One grant that can't be decoded fails the whole list. Were it skipped, the next put() or
    // remove() would write the file back without it. The message counts from 1.
    if (!g.ok()) return wrap(g.error(), fmt::format("grant {}", i + 1));
    // The flag is only raised here, not lowered: the index of KeyringStore holds no refresh
    // tokens, and its stored flag must survive the reading.
    if (!g->refreshToken.empty()) g->refreshable = true;
    grants.push_back(g.take());
  }
  return grants;
}

}  // namespace

Result<std::string> defaultDir() {
  auto home = homeDir();
  if (!home.ok()) return wrap(home.error(), "resolving home directory");
  return *home + "/.config/kivo-cli/oauth";
}

std::string FileStore::path() const {
  return dir + "/" + (name.empty() ? std::string(kGrantsFileName) : name);
}

Result<std::vector<Grant>> FileStore::read() const {
  const std::string file = path();
  auto text = readFileWithin(file, kMaxGrantsFileBytes);
  if (!text.ok()) {
    // Only a missing file counts as an empty store. Were other failures treated alike, put() would
    // take an unreadable file for an empty one and replace its grants.
    if (is(text.error(), errNotExist())) return std::vector<Grant>();
    return wrap(text.error(), "reading grants");
  }
  auto doc = parseJsonDocument(*text);
  if (!doc.ok()) return wrap(withoutQuotedContent(doc.error()), "parsing " + file);
  if (!doc->is_object()) return wrap(Error::msg("not a JSON object"), "parsing " + file);
  auto version = fileVersion(*doc);
  if (!version.ok()) return wrap(version.error(), "parsing " + file);
  // Checked before the grants are decoded, so a changed layout is reported as a newer version and
  // not as a broken grant. put() and remove() read first and so stop here too.
  if (*version > kGrantsFileVersion) return errorf("{} was written by a newer kivo (version {})", file, *version);
  auto grants = grantsFromJson(*doc);
  if (!grants.ok()) return wrap(grants.error(), "parsing " + file);
  return grants;
}

Error FileStore::write(const std::vector<Grant>& grants) const {
  if (Error e = mkdirAll(dir, 0700)) return wrap(e, "creating " + dir);
  nlohmann::ordered_json doc;
  doc["version"] = kGrantsFileVersion;
  doc["grants"] = nlohmann::ordered_json::array();
  for (const Grant& g : grants) doc["grants"].push_back(protocol::oauth::grantToJson(g));
  std::string text;
  try {
    // The text is complete before the file is touched: when dump() throws, the grants on disk stay
    // as they were.
    text = doc.dump(2) + "\n";
  } catch (const std::exception&) {
    // Only text that is not UTF-8 fails to encode; the grant's content stays out of the message.
    return Error::msg("writing grants: a grant holds text that is not UTF-8");
  }
  return wrap(atomicfile::write(path(), text, 0600), "writing grants");
}

Result<std::vector<Grant>> FileStore::list(const Context&) { return read(); }

Result<Grant> FileStore::get(const Context&, const std::string& id) {
  auto grants = read();
  if (!grants.ok()) return grants.error();
  for (Grant& g : *grants) {
    if (g.id() == id) return std::move(g);
  }
  // KeyringStore::put() tells a new grant from a failed read by this error.
  return protocol::oauth::errGrantNotFound();
}

Error FileStore::put(const Context&, const Grant& grant) {
  auto grants = read();
  if (!grants.ok()) return grants.error();
  const std::string id = grant.id();
  std::vector<Grant> next;
  bool placed = false;
  // With the stored IDs a, b, a, putting a gives the new a, then b. Writers must hold lock()
  // around this: two that read the same list would each write it back without the other's change.
  for (Grant& g : *grants) {
    if (g.id() != id) {
      next.push_back(std::move(g));
    } else if (!placed) {
      next.push_back(grant);  // the first grant of this ID keeps its place; later ones go
      placed = true;
    }
  }
  if (!placed) next.push_back(grant);
  return write(next);
}

Error FileStore::remove(const Context&, const std::string& id) {
  auto grants = read();
  if (!grants.ok()) return grants.error();
  std::vector<Grant> next;
  for (Grant& g : *grants) {
    if (g.id() != id) next.push_back(std::move(g));
  }
  return write(next);
}

Result<UnlockFunc> FileStore::lock(const Context& ctx) {
  if (Error e = mkdirAll(dir, 0700)) return wrap(e, "creating " + dir);
  const std::string lockPath = dir + "/" + std::string(kLockFileName);
  for (;;) {
    auto held = FileLock::tryLock(lockPath);
    if (held.ok()) {
      // The returned function shares ownership of the lock, so copies of it refer to one FileLock,
      // which lives as long as the last copy.
      auto shared = std::make_shared<FileLock>(held.take());
      return UnlockFunc([shared] { shared->unlock(); });
    }
    if (!is(held.error(), errLocked())) return wrap(held.error(), "locking grants");
    // A true result means that the context ended during the pause. The context is first consulted
    // here, so a free lock is taken even when it has already ended.
    if (ctx.waitFor(kLockPollInterval)) return wrap(ctx.cause(), "locking grants");
  }
}

}  // namespace kivo::oauthstore
