/*
 * Turns the texts of command-line options into protocol values and refuses those that don't fit.
 * The nested option value classes hold a reference to their owner and store into it while options
 * are parsed; params(), Parts::parse() and url() convert what was stored afterwards. Message parts
 * are therefore only recorded at first: files and standard input are read while the parts are
 * built, in option order, with one StdinText passed along so that the stream is consumed once.
 * Metadata differs, being parsed and merged as soon as each text is set.
 */
#include "flagparse/flagparse.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "clierr/clierr.hpp"
#include "flagparse/mime.hpp"

namespace kivo::flagparse {

namespace model = protocol::model;

namespace {

// ---- agent reference helpers

bool pathExists(const std::string& path) {
  struct stat st {};
  // stat() follows symbolic links, so a dangling link counts as missing, and so does a path below
  // a directory that can't be searched.
  return ::stat(path.c_str(), &st) == 0;
}

// A bare name is a path only when something of that name exists relative to the working directory.
// With a file "card.json" present, that text is a file reference; without it, url() treats the
// same text as a host.
bool looksLikeFilePath(const std::string& ref) {
  return startsWith(ref, "/") || startsWith(ref, "./") || startsWith(ref, "../") || pathExists(ref);
}

// The absolute, cleaned form of a path; the path as given when the working directory is unknown.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  // Dots are resolved on the text alone, without following symbolic links: "/a/./b/../c/" becomes
  // "/a/c/", and the loop below then drops the trailing slash. The size check keeps the root "/"
  // from becoming empty.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The reason of a URL parse failure without the "parse \"<url>\": " prefix, which would repeat the
// reference unredacted.
std::string parseReason(const Error& err, std::string_view text) {
  std::string msg = err.message();
  auto hash = text.find('#');
  // The message may quote the reference with or without its fragment, so both forms are tried.
  // Without a '#', find() gives npos and both candidates are the whole text.
  for (std::string_view candidate : {text, text.substr(0, hash)}) {
    std::string prefix = "parse " + quote(candidate) + ": ";
    if (startsWith(msg, prefix)) return msg.substr(prefix.size());
  }
  return msg;
}

// ---- parts helpers

bool isRemoteScheme(std::string_view value) {
  auto u = parseUrl(value);
  // A text that is no URL at all counts as local, so filePart() goes on to try it as a path.
  if (!u.ok()) return false;
  for (const char* s : {"http", "https", "ftp", "ftps", "gs", "s3"}) {
    if (equalFold(u->scheme, s)) return true;
  }
  return false;
}

// The extension of a path's last element, dot included ("" when it has none).
std::string extensionOf(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching only the last element keeps a dot in a directory name from counting: "/a.b/c" gives
  // "", while "x/archive.tar.gz" gives ".gz".
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot));
}

// Trailing slashes are dropped first, so "dir/sub/" gives "sub". The root "/" has nothing after
// its slash and gives an empty name.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<model::Part> filePart(const PartSpec& spec) {
  if (isRemoteScheme(spec.value)) {
    // A remote file is passed on by reference, so nothing is read here. Its media type is just
    // what --media-type gave and stays empty otherwise; unlike for a local file, the extension
    // isn't consulted.
    model::Part part = model::urlPart(spec.value);
    part.mediaType = spec.mediaType;
    return part;
  }
  std::string path(trimPrefix(spec.value, "file://"));
  auto bytes = readFile(path);
  if (!bytes.ok())
    return clierr::usage("reading --file-part " + quote(spec.value) + ": " + bytes.error().message());
  model::Part part = model::rawPart(bytes.take());
  part.filename = baseName(path);
  // An explicit --media-type wins over the extension. With an unknown extension and no explicit
  // type, the field stays empty.
  part.mediaType = spec.mediaType.empty() ? mediaTypeByExtension(extensionOf(path)) : spec.mediaType;
  return part;
}

Result<model::Part> dataPart(const PartSpec& spec) {
  // A failed read is no error yet: the value is then taken as the JSON itself. A file therefore
  // wins over inline text, and the message below has to cover both readings, since a readable file
  // with bad JSON ends there too.
  auto file = readFile(spec.value);
  std::string text = file.ok() ? file.take() : spec.value;
  auto value = model::parseJson(text);
  if (!value.ok()) {
    return clierr::usage("--data-part " + quote(spec.value) +
                         " is not a readable file or valid JSON: " + value.error().message());
  }
  model::Part part = model::dataPart(value.take());
  part.mediaType = spec.mediaType;
  return part;
}

}  // namespace

// ---- UrlOrPath

std::string UrlOrPath::url() const {
  // This test comes before the path test, so a full URL is never looked up on disk.
  if (raw.empty() || contains(raw, "://")) return raw;
  if (looksLikeFilePath(raw)) {
    Url u;
    u.scheme = "file";
    u.path = absolutePath(raw);
    return u.toString();
  }
  auto authority = parseUrl("//" + raw);
  if (authority.ok() && isLoopbackHost(authority->hostname())) return "http://" + raw;
  return "https://" + raw;
}

Error UrlOrPath::validate() const {
  // An empty reference means the option wasn't given, which is valid here; a caller that needs one
  // has to check isSet().
  if (raw.empty()) return {};
  std::string normalized = url();
  auto u = parseUrl(normalized);
  if (!u.ok()) {
    // The reference may carry credentials, so it is shown redacted, and parseReason() removes the
    // second copy that the parser's own message quotes.
    return Error::msg("invalid agent card reference " + quote(clierr::redactUrl(raw)) + ": " +
                      parseReason(u.error(), normalized));
  }
  if (u->scheme == "file") {
    std::string path = u->path.empty() ? u->opaque : u->path;
    if (path.empty()) return {};
    struct stat st {};
    // Only existence is checked. The content, and whether the file can be opened, matter when the
    // card is read.
    if (::stat(path.c_str(), &st) != 0) {
      return withCause("agent card file " + quote(raw) + ": " + pathError("stat", path, errno).message(),
                       pathError("stat", path, errno));
    }
    return {};
  }
  if (u->host.empty())
    return Error::msg("invalid agent card reference " + quote(clierr::redactUrl(raw)) + ": missing host");
  return {};
}

// ---- ServiceParamOptions

class ServiceParamOptions::ParamValue final : public command::Value {
 public:
  explicit ParamValue(ServiceParamOptions& owner) : owner_(owner) {}
  Error set(std::string_view text) override {
    auto sep = text.find_first_of(":=");
    if (sep == std::string_view::npos)
      return Error::msg("expected key=value or key:value, got " + quote(text));
    if (sep == 0) return Error::msg("empty key in " + quote(text));
    owner_.entries_.push_back({std::string(text.substr(0, sep)), std::string(text.substr(sep + 1))});
    return {};
  }
  // The text form stays empty, so reading the option back reveals none of the values given, which
  // may include credentials.
  std::string string() const override { return ""; }
  std::string type() const override { return "key=value"; }

 private:
  ServiceParamOptions& owner_;
};

class ServiceParamOptions::AuthValue final : public command::Value {
 public:
  explicit AuthValue(ServiceParamOptions& owner) : owner_(owner) {}
  Error set(std::string_view text) override {
    // A repeated --auth replaces the earlier one, unlike --svc-param, whose entries add up. An
    // empty text counts as not given.
    owner_.auth_ = std::string(text);
    return {};
  }
  std::string string() const override { return ""; }
  std::string type() const override { return "string"; }

 private:
  ServiceParamOptions& owner_;
};

// Both values keep a reference to this object, which is why it can't be copied: a copy's values
// would still write into the first object.
ServiceParamOptions::ServiceParamOptions()
    : paramValue_(std::make_unique<ParamValue>(*this)), authValue_(std::make_unique<AuthValue>(*this)) {}

// The values write back into this object, so it must stay alive for as long as the option set may
// set them.
void ServiceParamOptions::attach(command::OptionSet& options) {
  options.var(*paramValue_, "svc-param", "", "Service parameter key=value (repeatable)");
  options.var(*authValue_, "auth", "", "Shorthand for --svc-param Authorization=<creds>");
}

std::optional<model::ServiceParams> ServiceParamOptions::params() const {
  // No parameters at all is reported as nullopt, so callers can tell it from an empty set.
  if (entries_.empty() && auth_.empty()) return std::nullopt;
  model::ServiceParams params;
  for (const auto& e : entries_) params.append(e.key, e.value);
  // Appending leaves an Authorization entry from --svc-param in place, so both are handed over,
  // this one last.
  if (!auth_.empty()) params.append("Authorization", auth_);
  return params;
}

bool ServiceParamOptions::hasCredential() const {
  if (!auth_.empty()) return true;
  for (const auto& e : entries_) {
    // The key alone decides: an Authorization entry with an empty value still counts as a
    // credential.
    if (equalFold(e.key, "Authorization")) return true;
  }
  return false;
}

// ---- StdinText

namespace {

std::string sizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  // Whole multiples of a MiB are shortened: 67108864 gives "64 MiB", 1000 gives "1000 bytes".
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

}  // namespace

Result<std::string> StdinText::take() {
  if (taken_) {
    return clierr::usage(
        fmt::format("\"{}\" (standard input) can be the text of only one part of a message", kStdinMarker));
  }
  // Set before the first read, so a take() that fails can't be repeated either; part of the stream
  // would already be gone.
  taken_ = true;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    // A signal arrived before any data did; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return clierr::make(std::string(clierr::kIO), "reading standard input: " + errnoText(errno), "",
                          clierr::kExitIO);
    }
    if (n == 0) break;
    // Checked before appending, so the text never grows past the limit. A text of exactly limit_
    // bytes passes; one byte more is refused.
    if (text.size() + static_cast<size_t>(n) > limit_) {
      return clierr::usageWithHint(fmt::format("standard input is larger than {}, the most one message text may be",
                                               sizeText(limit_)),
                                   "send a larger text as a file part: --file-part PATH");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  // The check needs the whole text, because a multi-byte character can be split between two reads.
  // The offset therefore counts from the start of the input.
  if (size_t bad = invalidUtf8Offset(text); bad != std::string_view::npos) {
    return clierr::usage(fmt::format("standard input is not UTF-8: invalid byte at offset {}", bad));
  }
  return text;
}

// ---- Parts

class Parts::PartValue final : public command::Value {
 public:
  // One class serves the three part options. They all append to the same list, which is what
  // preserves the order across different kinds.
  PartValue(Parts& owner, PartKind kind, std::string type)
      : owner_(owner), kind_(kind), type_(std::move(type)) {}
  Error set(std::string_view text) override {
    owner_.add(kind_, std::string(text));
    return {};
  }
  std::string string() const override { return ""; }
  std::string type() const override { return type_; }

 private:
  Parts& owner_;
  PartKind kind_;
  std::string type_;
};

class Parts::MediaTypeValue final : public command::Value {
 public:
  explicit MediaTypeValue(Parts& owner) : owner_(owner) {}
  Error set(std::string_view text) override { return owner_.setMediaType(std::string(text)); }
  std::string string() const override { return ""; }
  std::string type() const override { return "string"; }

 private:
  Parts& owner_;
};

// attach() picks these by index, so the order here must match the option names there.
Parts::Parts() {
  values_.push_back(std::make_unique<PartValue>(*this, PartKind::text, "string"));
  values_.push_back(std::make_unique<PartValue>(*this, PartKind::file, "path|url"));
  values_.push_back(std::make_unique<PartValue>(*this, PartKind::data, "path|json"));
  values_.push_back(std::make_unique<MediaTypeValue>(*this));
}

void Parts::attach(command::OptionSet& options) {
  options.var(*values_[0], "text-part", "", "Add a text part (repeatable, order-preserving)");
  options.var(*values_[1], "file-part", "",
              "Add a file part from a local path (inlined) or URL (by reference); repeatable");
  options.var(*values_[2], "data-part", "",
              "Add a JSON data part from a file path or an inline JSON string (repeatable)");
  options.var(*values_[3], "media-type", "", "Media type for the immediately preceding part flag");
}

void Parts::add(PartKind kind, std::string value) {
  // The media type starts empty and is filled in only if a --media-type comes next.
  specs.push_back({kind, std::move(value), ""});
}

Error Parts::setMediaType(std::string value) {
  if (specs.empty())
    return Error::msg("--media-type must follow a --text-part, --file-part, or --data-part flag");
  // Only the latest part is affected. In "--file-part a --media-type image/png --text-part b" the
  // type goes to a, and b has none. A second --media-type for the same part replaces the first.
  specs.back().mediaType = std::move(value);
  return {};
}

Result<model::Part> buildPart(const PartSpec& spec, StdinText& input) {
  switch (spec.kind) {
    case PartKind::text: {
      std::string text = spec.value;
      // The marker is recognized for text parts only, and only as the entire value.
      if (text == kStdinMarker) {
        auto read = input.take();
        if (!read) return read.error();
        text = read.take();
      }
      model::Part part = model::textPart(std::move(text));
      part.mediaType = spec.mediaType;
      return part;
    }
    case PartKind::file:
      return filePart(spec);
    case PartKind::data:
      return dataPart(spec);
  }
  // Reached only when the kind holds a number outside the enumeration, as a cast could produce.
  return Error::msg("unknown part kind " + std::to_string(static_cast<int>(spec.kind)));
}

// Each call makes its own StdinText, so the once-only rule doesn't carry over between calls. To
// build several parts, use the overload that takes a shared one.
Result<model::Part> buildPart(const PartSpec& spec) {
  StdinText input;
  return buildPart(spec, input);
}

Result<model::List<model::Part>> Parts::parse() const {
  StdinText input;
  return parse(input);
}

Result<model::List<model::Part>> Parts::parse(StdinText& input) const {
  model::List<model::Part> parts = model::List<model::Part>::emptySet();
  for (const auto& spec : specs) {
    auto part = buildPart(spec, input);
    // The first failure drops the parts built so far, though standard input may already have been
    // consumed.
    if (!part.ok()) return part.error();
    parts.push_back(part.take());
  }
  return parts;
}

// ---- MetadataOption

class MetadataOption::JsonValue final : public command::Value {
 public:
  explicit JsonValue(MetadataOption& owner) : owner_(owner) {}
  Error set(std::string_view text) override { return owner_.set(text); }
  std::string string() const override { return ""; }
  std::string type() const override { return "json"; }

 private:
  MetadataOption& owner_;
};

MetadataOption::MetadataOption() : value_(std::make_unique<JsonValue>(*this)) {}

void MetadataOption::attach(command::OptionSet& options, std::string name, std::string usage) {
  options.var(*value_, std::move(name), "", std::move(usage));
}

// Nothing is stored until the text has proved to be an object, so a refused text leaves earlier
// metadata as it was.
Error MetadataOption::set(std::string_view text) {
  auto value = model::parseJson(text);
  if (!value.ok()) return wrap(value.error(), "expected a JSON object");
  if (!value->is_object()) {
    return Error::msg("expected a JSON object: cannot unmarshal " + std::string(value->type_name()) +
                      " into an object");
  }
  // Even "{}" creates the map, so map() then holds an empty object, not nullopt.
  if (!data_) data_.emplace();
  // Merging is by top-level key, without descending: {"a":{"x":1}} followed by {"a":{"y":2}}
  // leaves {"a":{"y":2}}.
  for (const auto& [key, v] : value->items()) (*data_)[key] = v;
  return {};
}

// ---- transports, task states, file-part directory

Result<std::vector<std::string>> parseTransports(const std::vector<std::string>& values) {
  // Order and repetitions are kept: "rest" and "REST" give "HTTP+JSON" twice.
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (v.empty()) return clierr::usage("empty --transport value");
    if (equalFold(v, "grpc")) {
      out.emplace_back("GRPC");
    } else if (equalFold(v, "rest")) {
      out.emplace_back("HTTP+JSON");
    } else if (equalFold(v, "jsonrpc")) {
      out.emplace_back("JSONRPC");
    } else {
      out.push_back(v);
    }
  }
  return out;
}

Result<std::string> parseSingleTransport(const std::vector<std::string>& values) {
  auto names = parseTransports(values);
  if (!names.ok()) return names.error();
  // Counts values, not distinct names, so giving the same transport twice fails, as does giving
  // none.
  if (names->size() != 1) {
    return clierr::usage("exactly one --transport is required (rest, jsonrpc, grpc, or a plugin name)");
  }
  return names->front();
}

Result<model::TaskState> parseTaskState(std::string_view text) {
  if (auto state = model::taskStateFromName(text)) return *state;
  return Error::msg("unknown task state " + quote(text));
}

Result<std::string> lookupFilePartsOutDir(command::OptionSet& options) {
  command::Option* opt = options.lookup("save-fileparts");
  if (!opt) return std::string();
  std::string dir = opt->text();
  if (dir.empty()) return dir;
  struct stat st {};
  // A path that doesn't exist, or can't be examined, is accepted here. A symbolic link to a
  // directory passes too, since stat() follows it.
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return clierr::usage("--save-fileparts must point to a directory");
  }
  return dir;
}

}  // namespace kivo::flagparse
