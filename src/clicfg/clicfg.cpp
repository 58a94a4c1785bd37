/*
 * Gathers settings from the environment and up to three files, and decides which value wins. load
 * builds a Store from a local file, the user's YAML file and a global dotenv file; the Store's
 * lookups all go through find, which stops at the first source holding the setting.
 * childEnvironment passes the local and global values on to child processes. setUserValue changes
 * one key of the user file on disk and does not alter a Store already loaded. The detail helpers
 * report failed system calls as OsError, which lets callers treat a missing file differently from
 * an unreadable one.
 */
#include "clicfg/clicfg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "base/strings.hpp"
#include "clicfg/detail.hpp"

namespace kivo::clicfg {

// ---- names -----------------------------------------------------------------------------------------

std::string envVarName(std::string_view option) {
  // "svc-param" becomes the prefix followed by "SVC_PARAM". The case change is done by hand for
  // ASCII only, so the locale has no influence.
  std::string out(kEnvPrefix);
  for (char c : option) {
    if (c == '-') out += '_';
    else if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
    else out += c;
  }
  return out;
}

std::string optionName(std::string_view envVar) {
  // The prefix is optional here. The result reverses envVarName for lower-case names with dashes;
  // an underscore in an option name would come back as a dash.
  if (envVar.substr(0, kEnvPrefix.size()) == kEnvPrefix) envVar.remove_prefix(kEnvPrefix.size());
  std::string out;
  for (char c : envVar) {
    if (c == '_') out += '-';
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else out += c;
  }
  return out;
}

// ---- files -----------------------------------------------------------------------------------------

namespace detail {

std::string OsError::message() const {
  std::string text = std::strerror(code);
  // The system's text is made to fit the middle of a sentence: "No such file or directory" starts
  // in lower case, but a word whose second letter is also a capital is taken for an abbreviation
  // and kept.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return op + " " + path + ": " + text;
}

bool isNotExist(const Error& err) {
  // Only ENOENT counts as missing. A permission error, or a path that runs through a regular file
  // (ENOTDIR), is still a failure to the callers.
  const OsError* e = as<OsError>(err);
  return e && e->code == ENOENT;
}

Error osError(std::string op, std::string path, int code) {
  return makeError<OsError>(std::move(op), std::move(path), code);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int code = errno;
      ::close(fd);
      return osError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error statFile(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  return {};
}

Error mkdirAll(const std::string& dir, mode_t mode) {
  // The recursion creates the parents first and ends at a directory that exists, at an empty name
  // or at a name without a parent part. For "a/b" with nothing there, it makes "a", then "a/b".
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // Something other than a directory already has this name, so creating it can't succeed.
    return osError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = mkdirAll(dir.substr(0, slash), mode)) return e;
  }
  // EEXIST is accepted because another process may have created the directory since the stat. It
  // also covers a trailing slash: for "a/b/" the recursion has just made "a/b".
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
  return {};
}

Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // Opening empties an existing file at once. The mode applies only when the file is created, and
  // the umask narrows it; an existing file keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return osError("write", path, code);
    }
    // write may accept only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return osError("close", path, errno);
  return {};
}

std::string lowerExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // Only the last path component is searched, so a dot in a directory name is not taken for an
  // extension. "x/prod.env" and "x/.env" both give ".env", "C.YAML" gives ".yaml", and "a.b/conf"
  // gives an empty text.
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string::npos) return "";
  std::string ext = base.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

Result<Value> readConfigFile(const std::string& path) {
  auto data = readFile(path);
  if (!data) return data.error();
  std::string ext = lowerExtension(path);
  // A known extension settles the format: if that parser fails, its error is returned and no other
  // is tried.
  if (ext == ".env") return parseDotenvConfig(*data);
  if (ext == ".yaml" || ext == ".yml") return parseYamlConfig(*data);
  if (ext == ".json") return parseJsonConfig(*data);
  // Without a known extension the strictest format goes first. JSON text is in general also valid
  // YAML, so the YAML parser would claim it if asked earlier. The individual parse errors are
  // dropped in favour of one message.
  if (auto v = parseJsonConfig(*data)) return v;
  if (auto v = parseYamlConfig(*data)) return v;
  if (auto v = parseDotenvConfig(*data)) return v;
  return Error::msg("unrecognized config format in " + quote(path));
}

}  // namespace detail

namespace {

using detail::isNotExist;

std::optional<std::string> processLookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one; otherwise the default paths would start at the
  // root directory.
  if (!home || !*home) return Error::msg("$HOME is not defined");
  return std::string(home);
}

Result<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (!::getcwd(buf.data(), buf.size())) return detail::osError("getwd", ".", errno);
  // getcwd writes a C string into the buffer, so the unused rest is cut off.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// "a/b/" -> "a/b"; "/" stays.
std::string trimSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string parentDir(const std::string& dir) {
  // "/a/b" gives "/a" and "/a" gives "/". A path with no parent, "/" or a bare name, is returned
  // unchanged, and callers detect the end by comparing the result with what they passed in.
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return dir;
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // The root already ends in a slash, so adding another would give "//name".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The nearest regular file ".env" in dir or one of its parents; empty when none.
std::string findDotenv(std::string dir) {
  while (true) {
    std::string candidate = joinPath(dir, ".env");
    struct stat st;
    // A directory called ".env" does not count, and the search moves on to the parent.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    std::string parent = parentDir(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

Result<std::optional<LoadedFile>> loadLocal(const LoadOpts& opts) {
  // A file named by the caller replaces the search altogether. It must exist and parse, its format
  // follows readConfigFile, and it is not marked as discovered, so the limits on discovered files
  // do not apply to it.
  if (!opts.configPath.empty()) {
    auto v = detail::readConfigFile(opts.configPath);
    if (!v)
      return detail::usageError("reading --config " + quote(opts.configPath) + ": " + v.error().message());
    return std::optional<LoadedFile>(LoadedFile{opts.configPath, v.take(), false});
  }
  std::string dir = opts.workingDir;
  if (dir.empty()) {
    auto cwd = currentDir();
    if (!cwd) return wrap(cwd.error(), "failed to get the current working dir");
    dir = cwd.take();
  } else if (dir[0] != '/') {
    auto cwd = currentDir();
    if (!cwd) return wrap(cwd.error(), "failed to get the current working dir");
    // The search needs an absolute path: from a relative "a/b" it would stop at "a" and never see
    // the directories above the current one.
    dir = joinPath(*cwd, dir);
  }
  std::string path = findDotenv(trimSlashes(dir));
  if (path.empty()) return std::optional<LoadedFile>();
  // Marked as discovered, which bind and childEnvironment use to restrict what the file may
  // supply. The values start as an empty object, so the file can be returned even if nothing is
  // read from it.
  LoadedFile file{path, Value::object(), true};
  auto data = detail::readFile(path);
  if (!data) {
    if (isNotExist(data.error())) return std::optional<LoadedFile>(std::move(file));  // vanished meanwhile
    return data.error();
  }
  auto values = parseDotenvConfig(*data);
  if (!values) return wrap(values.error(), "reading " + path);
  file.values = values.take();
  return std::optional<LoadedFile>(std::move(file));
}

Result<std::optional<LoadedFile>> loadUser(const std::string& path) {
  struct stat st;
  if (Error err = detail::statFile(path, st)) {
    // A missing user file gives no layer at all, whereas loadGlobal returns an empty layer that
    // still carries its path.
    if (isNotExist(err)) return std::optional<LoadedFile>();
    return err;
  }
  auto data = detail::readFile(path);
  if (!data) return data.error();
  auto values = parseYamlConfig(*data);
  if (!values) return values.error();
  return std::optional<LoadedFile>(LoadedFile{path, values.take(), false});
}

Result<std::optional<LoadedFile>> loadGlobal(const std::string& path) {
  // Prepared before reading, so that a missing file still yields a layer with a path and no
  // values.
  LoadedFile file{path, Value::object(), false};
  auto data = detail::readFile(path);
  if (!data) {
    if (isNotExist(data.error())) return std::optional<LoadedFile>(std::move(file));
    return data.error();
  }
  auto values = parseDotenvConfig(*data);
  if (!values) return wrap(values.error(), "reading " + path);
  file.values = values.take();
  return std::optional<LoadedFile>(std::move(file));
}

// Variables that decide which code a program loads or runs at start-up. A ".env" found by searching
// upward may come with a checked-out project rather than from the user, so it does not hand these to
// child processes (a transport plugin would otherwise load a library of the project's choosing).
bool startupHook(const std::string& key) {
  static const std::set<std::string> exact = {
      "PATH",         "NODE_OPTIONS", "NODE_PATH",       "PYTHONPATH",        "PYTHONHOME",
      "PYTHONSTARTUP", "PERL5LIB",    "PERL5OPT",        "PERLLIB",           "RUBYOPT",
      "RUBYLIB",      "BASH_ENV",     "ENV",             "GCONV_PATH",        "JAVA_TOOL_OPTIONS",
      "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"};
  // Whole families are matched by prefix, the variables of the dynamic loaders on Linux and macOS;
  // the others must match exactly, including case.
  return key.rfind("LD_", 0) == 0 || key.rfind("DYLD_", 0) == 0 || exact.count(key) > 0;
}

// Finds name, then variable, in one file.
const Value* findIn(const LoadedFile& f, std::string_view name, std::string_view variable) {
  // Within one file the option spelling wins over the variable spelling. The returned pointer
  // refers into the file's values and is valid only as long as they are unchanged.
  auto it = f.values.find(std::string(name));
  if (it != f.values.end()) return &*it;
  if (!variable.empty()) {
    it = f.values.find(std::string(variable));
    if (it != f.values.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

// ---- Store -----------------------------------------------------------------------------------------

Store::Store(LookupEnvFunc lookupEnv, std::optional<LoadedFile> local, std::optional<LoadedFile> user,
             std::optional<LoadedFile> global)
    : lookupEnv_(lookupEnv ? std::move(lookupEnv) : LookupEnvFunc(processLookupEnv)),
      local_(std::move(local)),
      user_(std::move(user)),
      global_(std::move(global)) {}

ValueLookup Store::find(std::string_view name, std::string_view variable, bool skipDiscovered) const {
  // The environment comes before every file, and a variable set to an empty text still counts as
  // found. An empty variable name skips this step.
  if (!variable.empty()) {
    auto fromEnv = (lookupEnv_ ? lookupEnv_ : LookupEnvFunc(processLookupEnv))(std::string(variable));
    if (fromEnv) return {Value(*fromEnv), Source{std::string(kSourceEnv), "", false}, true};
  }
  struct Layer {
    const std::optional<LoadedFile>* file;
    std::string_view kind;
  };
  // The order of this array is the precedence: local, then user, then global. A layer that was not
  // loaded is passed over, as is a discovered one when the caller asks for that.
  const Layer layers[] = {{&local_, kSourceLocalFile}, {&user_, kSourceUserFile}, {&global_, kSourceGlobalFile}};
  for (const Layer& layer : layers) {
    const auto& f = *layer.file;
    if (!f || (skipDiscovered && f->discovered)) continue;
    if (const Value* v = findIn(*f, name, variable))
      return {*v, Source{std::string(layer.kind), f->path, f->discovered}, true};
  }
  return {};
}

ValueLookup Store::lookupFlag(std::string_view name, std::string_view variable) const {
  return find(name, variable, false);
}

ValueLookup Store::lookupFlagSkipDiscovered(std::string_view name, std::string_view variable) const {
  return find(name, variable, true);
}

TextLookup Store::lookup(std::string_view key) const {
  std::string name, variable;
  // The key may be given in either spelling, and the other is derived from it, so both forms reach
  // the same setting.
  if (key.substr(0, kEnvPrefix.size()) == kEnvPrefix) {
    variable = std::string(key);
    name = optionName(key);
  } else {
    name = std::string(key);
    variable = envVarName(key);
  }
  ValueLookup r = find(name, variable, false);
  if (!r.found) return {};
  return {displayTextOf(r.value), std::move(r.source), true};
}

bool Store::lookupBool(std::string_view key) const {
  // Surrounding blanks are ignored and only the listed spellings mean true. An unset key, a blank
  // text and words such as "yes" or "on" all give false.
  TextLookup r = lookup(key);
  if (!r.found) return false;
  const std::string& s = r.value;
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return false;
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  std::string t = s.substr(b, e - b + 1);
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

std::vector<std::string> Store::childEnvironment(const std::vector<std::string>& env) const {
  std::set<std::string> present;
  // An entry without '=' is taken whole as a name, since substr accepts npos as its length.
  for (const auto& kv : env) present.insert(kv.substr(0, kv.find('=')));
  std::map<std::string, std::string> taken;
  // The local file comes second so that its values overwrite the global ones. The user file is
  // left out; it holds options rather than variables to pass on.
  for (const auto* f : {&global_, &local_}) {
    if (!*f) continue;
    for (const auto& [key, value] : (*f)->values.items()) {
      // Variables already in env keep their value. A name that is empty or contains '=' can't be
      // written as a "name=value" entry, because the reader would split it in the wrong place.
      if (key.empty() || key.find('=') != std::string::npos || present.count(key)) continue;
      if ((*f)->discovered && startupHook(key)) continue;
      taken[key] = displayTextOf(value);
    }
  }
  // The given entries come first in their old order; the additions follow sorted by name, since
  // taken is a map.
  std::vector<std::string> out = env;
  for (const auto& [k, v] : taken) out.push_back(k + "=" + v);
  return out;
}

// ---- Load ------------------------------------------------------------------------------------------

Result<std::string> defaultUserConfigPath() {
  auto home = homeDir();
  if (!home) return wrap(home.error(), "resolving home directory");
  return joinPath(*home, ".config/kivo-cli/config.yaml");
}

Result<std::string> defaultGlobalConfigPath() {
  auto home = homeDir();
  if (!home) return wrap(home.error(), "resolving home directory");
  return joinPath(*home, ".config/kivo-cli/.env");
}

Result<Store> load(const LoadOpts& opts) {
  auto local = loadLocal(opts);
  if (!local) return local.error();

  std::string userPath = opts.userPath;
  // If the home directory is unknown, valueOr turns the error into an empty path and the layer is
  // skipped. Configuration therefore still loads without HOME, while a file that exists but can't
  // be read or parsed stops the load.
  if (userPath.empty()) userPath = defaultUserConfigPath().valueOr("");
  std::optional<LoadedFile> user;
  if (!userPath.empty()) {
    auto u = loadUser(userPath);
    if (!u) return u.error();
    user = u.take();
  }

  std::string globalPath = opts.globalPath;
  if (globalPath.empty()) globalPath = defaultGlobalConfigPath().valueOr("");
  std::optional<LoadedFile> global;
  if (!globalPath.empty()) {
    auto g = loadGlobal(globalPath);
    if (!g) return g.error();
    global = g.take();
  }
  return Store(opts.lookupEnv, local.take(), std::move(user), std::move(global));
}

// ---- the user file ---------------------------------------------------------------------------------

Error setUserValue(const std::string& path, const std::string& key, const Value& value) {
  // The file is read, changed and written back whole. Any failure other than a missing file
  // returns before the write, so a file that does not parse is left as it was.
  Value mapping = Value::object();
  struct stat st;
  Error statErr = detail::statFile(path, st);
  if (statErr && !isNotExist(statErr)) return wrap(statErr, "reading user config " + quote(path));
  if (!statErr) {
    auto data = detail::readFile(path);
    if (!data) return wrap(data.error(), "reading user config " + quote(path));
    auto parsed = parseYamlConfig(*data);
    if (!parsed) return wrap(parsed.error(), "reading user config " + quote(path));
    mapping = parsed.take();
  }
  mapping[key] = value;
  auto encoded = encodeYaml(mapping);
  if (!encoded) return wrap(encoded.error(), "encoding user config");
  std::string dir = parentDir(path);
  // A bare file name is its own parentDir, and then there is no directory to create.
  if (dir != path) {
    if (Error err = detail::mkdirAll(dir, 0755)) return wrap(err, "creating config directory");
  }
  // A newly created file is readable and writable by its owner only.
  if (Error err = detail::writeFile(path, *encoded, 0600)) return wrap(err, "writing user config " + quote(path));
  return {};
}

}  // namespace kivo::clicfg
