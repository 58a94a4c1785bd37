// Helper specifications: the option form "[scope=]path", the configuration form {scope, command}, the
// --credential-helper value that holds them, and the choice of a helper for a URL.
#include <cstdint>
#include <limits>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "credhelper/credhelper.hpp"

namespace kivo::credhelper {

namespace {

constexpr std::string_view kDomainPrefix = "*.";
// An exact host scope beats every domain scope, whose score is the domain's length.
constexpr int64_t kExactHostScore = int64_t{1} << 20;

// A host name or "*." followed by a domain; the port check comes apart (portFree).
bool isScope(std::string_view s) {
  if (s.empty() || s.find_first_of(" \t/\\\"'") != std::string_view::npos) return false;
  std::string_view rest = trimPrefix(s, kDomainPrefix);
  return !rest.empty() && rest.find('*') == std::string_view::npos;
}

// Refuses a scope with a port: helpers are chosen by host name alone.
Error portFree(std::string_view spec, std::string_view scope) {
  if (scope.find(':') == std::string_view::npos) return {};
  Error cause = errorf("scope {} must be a host without a port", quote(scope));
  return errorfWith(cause, "credential helper {}: {}", quote(spec), cause.message());
}

// The score of a helper for a lower-case host; none when its scope does not cover the host.
std::optional<int64_t> scoreFor(const Helper& h, std::string_view host) {
  if (h.scope.empty()) return 0;
  if (h.scope == host) return kExactHostScore;
  if (!startsWith(h.scope, kDomainPrefix)) return std::nullopt;
  std::string_view domain = std::string_view(h.scope).substr(kDomainPrefix.size());
  if (host == domain) return static_cast<int64_t>(domain.size());
  if (host.size() > domain.size() && endsWith(host, domain) && host[host.size() - domain.size() - 1] == '.')
    return static_cast<int64_t>(domain.size());
  return std::nullopt;
}

// Reads one configuration item strictly into an Entry: only "scope" (a text) and "command" (a list of
// texts) are known.
Result<Entry> decodeEntry(const clicfg::Value& item) {
  Entry entry;
  for (const auto& [key, value] : item.items()) {
    if (key == "scope") {
      if (value.is_null()) continue;
      if (!value.is_string()) return errorf("{} must be a text, not {}", quote(key), value.type_name());
      entry.scope = value.get<std::string>();
    } else if (key == "command") {
      if (value.is_null()) continue;
      if (!value.is_array())
        return errorf("{} must be a list of texts, not {}", quote(key), value.type_name());
      for (const auto& word : value) {
        if (!word.is_string())
          return errorf("{} must be a list of texts, not {}", quote(key), word.type_name());
        entry.command.push_back(word.get<std::string>());
      }
    } else {
      return errorf("unknown key {}", quote(key));
    }
  }
  return entry;
}

// One item of a configured list: a mapping read as an Entry.
Result<Helper> configItem(const clicfg::Value& item) {
  if (!item.is_object())
    return errorf("credential helper {}: want {{scope, command}}", clicfg::defaultText(item));
  std::string text;
  try {
    text = item.dump();
  } catch (const std::exception& e) {
    // nlohmann's texts begin with "[json.exception.<kind>.<id>] "; the rest says what is wrong.
    std::string_view what = e.what();
    if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    return errorf("credential helper {}: {}", clicfg::defaultText(item), what);
  }
  auto entry = decodeEntry(item);
  if (!entry) {
    return errorfWith(entry.error(), "credential helper {}: want {{scope, command}}: {}", text,
                      entry.error().message());
  }
  return entry->helper();
}

}  // namespace

// ---- the two forms -----------------------------------------------------------------------------------

Result<Helper> parse(std::string_view text) {
  Helper h;
  h.spec = std::string(text);
  std::string_view trimmed = trim(text);
  std::string_view path = trimmed;
  CutResult parts = cut(trimmed, "=");
  if (parts.found && isScope(parts.before)) {
    if (Error err = portFree(text, parts.before)) return err;
    h.scope = toLower(parts.before);
    path = trim(parts.after);
  }
  if (path.empty()) return errorf("credential helper {}: no path", quote(text));
  h.command = {std::string(path)};
  return h;
}

Result<Helper> Entry::helper() const {
  Helper h;
  std::string joined = joinStrings(command, " ");
  h.spec = scope.empty() ? joined : scope + "=" + joined;
  if (command.empty() || command.front().empty())
    return errorf("credential helper {}: no command", quote(h.spec));
  if (!scope.empty()) {
    if (!isScope(scope)) {
      return errorf("credential helper {}: scope {} must be a host or *.domain", quote(h.spec), quote(scope));
    }
    if (Error err = portFree(h.spec, scope)) return err;
  }
  h.scope = toLower(scope);
  h.command = command;
  return h;
}

// ---- choosing ----------------------------------------------------------------------------------------

std::optional<Helper> select(const std::vector<Helper>& helpers, std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::nullopt;
  std::string host = toLower(parsed->hostname());
  if (host.empty()) return std::nullopt;
  const Helper* best = nullptr;
  int64_t bestScore = std::numeric_limits<int64_t>::min();
  for (const Helper& h : helpers) {
    std::optional<int64_t> score = scoreFor(h, host);
    if (score && *score >= bestScore) {  // ">=": among equals the later helper wins
      best = &h;
      bestScore = *score;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// ---- the option value --------------------------------------------------------------------------------

std::string Flag::string() const {
  return joinStrings(getSlice(), ",");
}

Error Flag::append(std::string_view text) {
  auto h = parse(text);
  if (!h) return h.error();
  helpers_.push_back(h.take());
  return {};
}

Error Flag::replace(const std::vector<std::string>& items) {
  std::vector<Helper> next;
  for (const auto& item : items) {
    auto h = parse(item);
    if (!h) return h.error();
    next.push_back(h.take());
  }
  helpers_ = std::move(next);
  return {};
}

std::vector<std::string> Flag::getSlice() const {
  std::vector<std::string> specs;
  for (const Helper& h : helpers_) specs.push_back(h.spec);
  return specs;
}

Error Flag::setConfig(const clicfg::Value& value) {
  if (value.is_string()) return replace({value.get<std::string>()});
  if (!value.is_array()) return errorf("want a list of credential helpers, got {}", value.type_name());
  std::vector<Helper> next;
  for (const auto& item : value) {
    auto h = configItem(item);
    if (!h) return h.error();
    next.push_back(h.take());
  }
  helpers_ = std::move(next);
  return {};
}

}  // namespace kivo::credhelper
