// Reading catalog documents and the rules for the URLs that lead to them.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "aicatalog/detail.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"

namespace kivo::aicatalog {

namespace {

constexpr int kMaxRedirects = 10;

// `name` is what the user recognises, a URL or a label, so fetchHttp and readLimited report an
// oversized document in the same words.
Error tooLarge(std::string_view name) {
  return errorf("{} is larger than {} MiB", name, kMaxDocumentMiB);
}

// Whether a document at a URL of scheme `from` may lead to one of scheme `to`: https from anywhere,
// http only from http and file, file only from file.
bool mayLead(std::string_view from, std::string_view to) {
  // The order of the tests matters little, but the final refusal does: a scheme other than these
  // three is never followed. A document fetched over http or https therefore cannot point at a
  // local file, while a local file may point at all three.
  if (to == "https") return true;
  if (to == "http") return from == "http" || from == "file";
  if (to == "file") return from == "file";
  return false;
}

// Redirects of catalog requests: at most ten, and never from https down to http.
Error checkRedirect(const http::Request& next, const std::vector<http::Request>& via) {
  if (via.size() >= kMaxRedirects) return errorf("stopped after {} redirects", kMaxRedirects);
  // Only the last hop is compared with the next one. That is enough for the whole chain, because
  // each earlier hop passed the same test: after http to https, a further step to http is refused.
  // A URL that does not parse is refused with the same message.
  auto from = parseUrl(via.back().url);
  auto to = parseUrl(next.url);
  if (!from.ok() || !to.ok() || !mayLead(from->scheme, to->scheme)) {
    return errorf("{} may not be loaded from {}", next.url, via.back().url);
  }
  return {};
}

Result<std::string> fetchHttp(const Context& ctx, const http::Client& client, std::string_view url) {
  http::Request req;
  req.url = std::string(url);
  req.headers.set("Accept", std::string(kAcceptHeader));
  req.checkRedirect = checkRedirect;
  auto resp = client.send(ctx, std::move(req));
  if (!resp.ok()) return resp.error();
  // The status decides before the body is read: an error page is not worth reading.
  if (resp->statusCode != 200) {
    resp->body->close();
    return makeError<StatusError>(std::string(url), resp->statusCode, resp->status);
  }
  // One byte more than the limit is requested, so that a body of exactly 10 MiB (10485760 bytes)
  // passes, while a longer one shows itself by its extra byte without being read to its end.
  auto body = http::readAll(*resp->body, kMaxDocumentBytes + 1);
  resp->body->close();
  if (!body.ok()) return wrap(body.error(), fmt::format("reading {}", url));
  if (body->size() > kMaxDocumentBytes) return tooLarge(url);
  return body;
}

std::string cleanPath(const std::string& path) {
  if (path.empty()) return path;
  // The normalisation is purely textual: "/a/b/../c/" becomes "/a/c/" and then, without its last
  // slash, "/a/c". Symbolic links are not followed and the file need not exist. A lone "/" keeps
  // its slash.
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

}  // namespace

namespace detail {

Result<std::string> readLimited(const std::string& path, const std::string& name) {
  // Non-blocking open: a FIFO without a writer reads as empty instead of hanging.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return wrap(pathError("open", path, errno), "reading " + name);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    // An interrupted read has delivered nothing, so it is repeated. Other failures end the
    // reading, among them a directory, which can be opened but not read, and a FIFO that has a
    // writer but no data yet.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return wrap(pathError("read", path, errno), "reading " + name);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so `data` outgrows the limit by at most one buffer (64 KiB) before
    // the file is refused, even if it has no end.
    if (data.size() > kMaxDocumentBytes) return tooLarge(name);
  }
}

std::string fileUrlOf(const std::string& path) {
  std::error_code ec;
  // Making the path absolute frees the URL from the current directory, which may differ when a
  // registered source is fetched again. With "/home/u" as current directory, "x/../c.json" gives
  // the path "/home/u/c.json". If the current directory cannot be determined, the path is used as
  // given.
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  Url u;
  u.scheme = "file";
  u.path = replaceAll(ec ? path : abs.lexically_normal().string(), "\\", "/");
  return u.toString();
}

}  // namespace detail

std::string UnknownCatalogError::message() const {
  return "no registered catalog matches " + quote(name);
}

std::string NotFoundError::message() const {
  // A set `type` means the identifier was found, but on an entry of another kind; an empty one
  // means it was not found.
  if (!type.empty()) {
    return fmt::format("{} in {} is a {} entry, not an A2A agent", quote(identifier), scope, displayText(type));
  }
  return fmt::format("no A2A agent {} in {}", quote(identifier), scope);
}

std::string AmbiguousError::message() const {
  return fmt::format("A2A agent {} is listed by more than one catalog: {}", quote(identifier), joinStrings(catalogs, ", "));
}

std::string NoSingleAgentError::message() const {
  if (agents.empty()) return source + " is an AI Catalog with no A2A agents";
  return fmt::format("{} is an AI Catalog with {} A2A agents; pick one with --catalog {} -a <identifier>", source,
                     agents.size(), source);
}

std::string StatusError::message() const {
  return fmt::format("fetching {}: {}", url, displayText(status));
}

Result<std::string> Fetcher::fetch(const Context& ctx, std::string_view url) const {
  auto u = parseUrl(url);
  if (!u.ok()) return errorfWith(u.error(), "invalid catalog URL {}: {}", quote(url), u.error());
  if (u->scheme == "file") {
    // A file URL may name this machine only, by an empty host or "localhost"; another host would
    // otherwise be silently read as a local path.
    if (!u->host.empty() && u->host != "localhost") return errorf("unsupported file URL host {}", quote(u->host));
    // A URL parsed without a path carries its remainder in `opaque`, which then serves as the file
    // path. Errors name the whole URL, not the path.
    return detail::readLimited(u->path.empty() ? u->opaque : u->path, std::string(url));
  }
  if (u->scheme == "http" || u->scheme == "https") return fetchHttp(ctx, client, url);
  return errorf("unsupported catalog URL {}: want http, https or file", quote(url));
}

Result<std::string> normalizeSource(std::string_view text) {
  std::string source(trim(text));
  if (source.empty()) return Error::msg("catalog source must not be empty");
  if (!contains(source, "://")) {
    // An existing local file wins over a host of the same name; only text that names no file is
    // taken for a host and gets https. Text that already contains "://" skips both guesses.
    if (fileExists(source)) return detail::fileUrlOf(source);
    source = "https://" + source;
  }
  auto u = parseUrl(source);
  if (!u.ok()) return errorfWith(u.error(), "invalid catalog source {}: {}", quote(text), u.error());
  if (u->scheme == "file") return u->toString();
  if (u->scheme != "http" && u->scheme != "https") {
    return errorf("unsupported catalog source {}: want an http, https or file URL, or a local path", quote(text));
  }
  if (u->host.empty()) return errorf("invalid catalog source {}: missing host", quote(text));
  // Only a bare host gets the well-known path; a source with a path of its own keeps it. `rawPath`
  // is cleared along with the change, so that no older spelling of the path remains beside the new
  // one.
  if (u->path.empty() || u->path == "/") {
    u->path = std::string(kWellKnownPath);
    u->rawPath.clear();
  }
  return u->toString();
}

Result<std::string> resolveReference(std::string_view base, std::string_view reference) {
  auto b = parseUrl(base);
  if (!b.ok()) return errorfWith(b.error(), "invalid catalog URL {}: {}", quote(base), b.error());
  auto r = parseUrl(reference);
  if (!r.ok()) return errorfWith(r.error(), "invalid reference {}: {}", quote(reference), r.error());
  Url resolved = kivo::resolveReference(*b, *r);
  // File URLs are cleaned so that different spellings of one path give the same text. That text
  // serves as a key: Registry::isReachable looks resolved URLs up in the refs by exact match.
  if (resolved.scheme == "file") {
    resolved.path = cleanPath(resolved.path);
    resolved.rawPath.clear();
  }
  std::string text = resolved.toString();
  // The test uses the resolved scheme, not the reference's own: a relative reference has none and
  // takes over that of `base`, so it passes for the three supported schemes.
  if (!mayLead(b->scheme, resolved.scheme)) return errorf("{} may not be loaded from {}", text, base);
  return text;
}

Result<std::string> entryUrl(const Entry& entry) {
  // Only the URL is examined, so a caller deals with inline data before asking for the entry's
  // URL.
  if (entry.url.empty()) return errorf("entry {} has neither data nor a URL", quote(entry.identifier));
  return resolveReference(entry.base, entry.url);
}

bool isCatalogDocument(std::string_view document) {
  auto doc = protocol::catalogdoc::parseJsonLimited(document);
  if (!doc.ok() || !doc->is_object()) return false;
  // A member set to null counts as absent. Neither the types nor the version are examined: this
  // tells a catalog from other JSON and does not validate it.
  auto present = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && !it->is_null();
  };
  return present("specVersion") && present("entries");
}

bool isIdentifier(std::string_view text) {
  // The prefix alone is no identifier, hence more than four characters; "URN:x" counts as well as
  // "urn:x". A local file with exactly that name takes precedence and makes the answer false.
  if (text.size() <= 4 || !equalFold(text.substr(0, 4), "urn:")) return false;
  struct stat st {};
  return ::stat(std::string(text).c_str(), &st) != 0;
}

}  // namespace kivo::aicatalog
