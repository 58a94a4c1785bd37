/*
 * Answers one hook event of an agent session with text for the conversation: contact book changes,
 * and agents found at origins the event mentions. Hook::run decodes the event, and HookRun works
 * on the stored session state between openSession and closeSession, which take and release a lock
 * file. Origins are looked up in the card cache, and those without a usable answer go to a
 * background probe. If probes were started and waiting is allowed, run polls the cache with the
 * lock released, then collect reopens the session and reports what arrived.
 */
#include "discover/hook.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "atomicfile/atomicfile.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "discover/locks.hpp"

namespace kivo::discover {

namespace {

using Json = nlohmann::json;

constexpr auto kSessionLockStale = std::chrono::seconds(5);
// When lockWait gives no lock, the run still answers, but closeSession then stores nothing.
constexpr auto kSessionLockWait = std::chrono::milliseconds(500);
constexpr auto kSessionMaxAge = std::chrono::hours(24 * 7);
constexpr auto kProbePollInterval = std::chrono::milliseconds(100);

constexpr const char* kContactsChanged = "The user's A2A contact book changed; this list replaces any earlier one. ";
constexpr const char* kContactsEmptied =
    "The user's A2A contact book is now empty: agents listed as contacts earlier in this conversation are no "
    "longer trusted.";

// ---- the event -----------------------------------------------------------------------------------

struct ToolCall {
  std::string toolName;
  Json input;
  Json response;
};

// Members absent from the event stay empty. The single tool is read from the event object itself,
// toolCalls from its "tool_calls" list; scanTexts picks between them by the event name.
struct HookEvent {
  std::string name;
  std::string sessionId;
  std::string source;
  std::string prompt;
  ToolCall tool;
  std::vector<ToolCall> toolCalls;
};

// Leaves out untouched when the member is missing or null, so the caller's default stands.
Error textMember(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return errorf("member {} is not a text", quote(key));
  out = it->get<std::string>();
  return {};
}

Result<ToolCall> decodeToolCall(const Json& obj) {
  ToolCall call;
  if (obj.is_null()) return call;
  if (!obj.is_object()) return Error::msg("a tool call is not an object");
  if (Error e = textMember(obj, "tool_name", call.toolName)) return e;
  // Input and response are kept as JSON of any shape, because collectStrings walks them later.
  if (auto it = obj.find("tool_input"); it != obj.end()) call.input = *it;
  if (auto it = obj.find("tool_response"); it != obj.end()) call.response = *it;
  return call;
}

Result<HookEvent> decodeEvent(std::string_view input) {
  auto doc = parseJsonDocument(input);
  if (!doc.ok()) return doc.error();
  HookEvent ev;
  // A JSON null becomes an event without a name or session id: it has no texts to scan and stores
  // no state.
  if (doc->is_null()) return ev;
  if (!doc->is_object()) return Error::msg("the event is not a JSON object");
  for (auto [key, out] : {std::pair{"hook_event_name", &ev.name}, {"session_id", &ev.sessionId},
                          {"source", &ev.source}, {"prompt", &ev.prompt}}) {
    if (Error e = textMember(*doc, key, *out)) return e;
  }
  // A single tool call has its members at the top level of the event, so the whole event is
  // decoded as one call; an event without those members gives an empty call.
  auto tool = decodeToolCall(*doc);
  if (!tool.ok()) return tool.error();
  ev.tool = tool.take();
  if (auto it = doc->find("tool_calls"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Error::msg("member \"tool_calls\" is not a list");
    for (const auto& c : *it) {
      auto call = decodeToolCall(c);
      if (!call.ok()) return call.error();
      ev.toolCalls.push_back(call.take());
    }
  }
  return ev;
}

// Every string inside a value, arrays in order; keys, numbers and booleans are left out.
void collectStrings(const Json& v, std::vector<std::string>& out) {
  // nlohmann::json keeps object members sorted by key, so {"q": "x", "n": [1, "y"]} adds y and
  // then x.
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array() || v.is_object()) {
    for (const auto& item : v) collectStrings(item, out);
  }
}

// ---- session state ----------------------------------------------------------------------------------

Json timesToJson(const std::map<std::string, Timestamp>& m) {
  Json out = Json::object();
  for (const auto& [k, t] : m) out[k] = formatRFC3339Nano(t);
  return out;
}

// On an error out may already hold earlier members; sessionStateFromJson then gives up its whole
// state, so a half-read map is not used.
Error timesFromJson(const Json& obj, const char* key, std::map<std::string, Timestamp>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return errorf("{} is not an object", key);
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return errorf("{} holds a value that is not a time", key);
    auto t = parseRFC3339(v.get<std::string>());
    if (!t.ok()) return t.error();
    out[k] = *t;
  }
  return {};
}

struct Session {
  std::string statePath;
  std::string lockPath;
  bool locked = false;
  SessionState state;
};

// The state is read even without the lock, so the run can still answer from it. A missing,
// unreadable or malformed file leaves the default state, and the session goes on as if it had been
// told nothing.
Session openSession(const std::string& dir, const std::string& sessionId) {
  Session s;
  std::string name = hashName(sessionId);
  s.statePath = dir + "/" + name + ".json";
  s.lockPath = dir + "/" + name + ".lock";
  s.locked = lockWait(s.lockPath, kSessionLockStale, kSessionLockWait);
  if (auto text = readFile(s.statePath); text.ok()) {
    if (auto st = sessionStateFromJson(*text); st.ok()) s.state = st.take();
  }
  return s;
}

Error closeSession(Session& s) {
  // Without the lock the changes are dropped, because another run may be writing the same file.
  if (!s.locked) return {};
  std::vector<Error> errs;
  // Written before the lock is released, so that the next holder reads this run's state. Unlocking
  // is tried even when writing failed, and both errors are reported together.
  if (Error e = atomicfile::write(s.statePath, sessionStateToJson(s.state), 0600)) errs.push_back(e);
  if (Error e = unlock(s.lockPath)) errs.push_back(e);
  s.locked = false;
  if (errs.empty()) return {};
  return wrap(join(errs), "saving session state");
}

// Deletes the session files untouched for a week.
Error pruneSessions(const std::string& dir, Timestamp now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A missing directory just means there is nothing to prune.
  if (ec) return ec == std::errc::no_such_file_or_directory ? Error() : Error::msg("reading " + dir + ": " + ec.message());
  std::vector<Error> errs;
  for (const auto& entry : it) {
    std::string path = entry.path().string();
    if (!endsWith(path, ".json")) continue;
    struct stat st{};
    // lstat judges the entry itself, not the target of a link. An entry that is already gone is
    // skipped here, and ENOENT is no error for the unlink below.
    if (::lstat(path.c_str(), &st) != 0) continue;
    Timestamp modified{std::chrono::seconds(st.st_mtim.tv_sec)};
    if (now - modified < kSessionMaxAge) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) errs.push_back(pathError("remove", path, errno));
  }
  return errs.empty() ? Error() : join(errs);
}

// ---- one run ----------------------------------------------------------------------------------------

struct Lookup {
  DiscoveredEntry entry;
  // Some reference has neither a find nor a recent enough negative answer in the cache.
  bool needsProbe = false;
  // A find is older than kFoundWindow: it is reported all the same, and a new probe is asked to
  // refresh it.
  bool outdated = false;
};

// The started list holds only origins newly made pending, the ones Hook::run may wait for;
// repeated probes and refreshes are not in it.
struct Handled {
  std::vector<std::string> parts;
  std::vector<std::string> started;
  bool locked = false;
};

// Stands for one moment: now_ is fixed at construction, so ages within a run are measured against
// one time. It keeps a reference to the Hook, which has to outlive it.
class HookRun {
 public:
  HookRun(const Hook& hook, Timestamp now) : h_(hook), now_(now) {}

  void log(const std::string& line) const {
    if (h_.logf) h_.logf(line);
  }

  // The references of an origin: its card unless a contact lives there, its catalog unless registered.
  std::vector<std::string> refsOf(const std::string& origin) const {
    std::vector<std::string> refs;
    const auto& contactOrigins = h_.contacts.origins;
    // binary_search needs contacts.origins to be sorted; in an unsorted list a contact could be
    // missed and its card announced as a discovery.
    if (!std::binary_search(contactOrigins.begin(), contactOrigins.end(), origin)) refs.push_back(origin);
    std::string catalog = origin + std::string(kCatalogPath);
    // Both sides go through catalogKey, so a registered source that differs only in host case,
    // default port or fragment still counts.
    std::string key = catalogKey(catalog);
    bool registered = std::any_of(h_.catalogSources.begin(), h_.catalogSources.end(),
                                  [&](const std::string& s) { return catalogKey(s) == key; });
    if (!registered) refs.push_back(catalog);
    return refs;
  }

  // The cache entry of a reference, read once per run: whether an origin is settled and what its
  // lookup finds are decided on the same entries. Waiting for probes reads the cache afresh.
  const std::optional<cardcache::CacheEntry>& cached(const std::string& ref) const {
    // An absent answer is kept too and not read again. The returned reference survives later
    // insertions, since std::map does not move its elements, but not the erase in isSettled.
    auto it = entries_.find(ref);
    if (it == entries_.end()) it = entries_.emplace(ref, h_.cards.get(ref)).first;
    return it->second;
  }

  bool isFreshNegative(const std::optional<cardcache::CacheEntry>& e) const {
    return e && !e->found() && e->fresh(now_, kNegativeWindow);
  }

  // A settled origin is not looked up, so its entries are not kept: an event may name any number of
  // settled origins, and only the few unsettled ones it considers keep theirs for their lookup.
  bool isSettled(const std::string& origin, const SessionState& st) const {
    // An origin is settled when each of its references was told to this session or recently came
    // back empty. A contact's origin whose catalog is registered has no references, so it counts
    // as settled as well.
    auto refs = refsOf(origin);
    for (const auto& ref : refs) {
      if (st.injected.count(ref)) continue;
      if (!isFreshNegative(cached(ref))) return false;
    }
    for (const auto& ref : refs) entries_.erase(ref);
    return true;
  }

  // Marks each find as injected at once, so that later events do not repeat it; report takes the
  // mark back for what is held back. Card and catalog are judged separately: a cached card is
  // returned even while an unknown catalog sets needsProbe.
  Lookup lookup(const std::string& origin, SessionState& st) const {
    Lookup out;
    out.entry.origin = origin;
    for (const auto& ref : refsOf(origin)) {
      if (st.injected.count(ref)) continue;
      const auto& e = cached(ref);
      if (e && e->found()) {
        if (ref == origin) {
          out.entry.card = e->card;
        } else {
          out.entry.agents = e->agents;
        }
        st.injected[ref] = now_;
        if (!e->fresh(now_, kFoundWindow)) out.outdated = true;
      } else if (!isFreshNegative(e)) {
        out.needsProbe = true;
      }
    }
    return out;
  }

  std::string report(const std::vector<DiscoveredEntry>& found, SessionState& st) const {
    DiscoveredText t = formatDiscovered(found);
    // What is held back loses its injected mark and becomes pending, so the next event looks it up
    // even without naming the origin. Marks go per reference: a card told earlier stays marked
    // when only the catalog is held back. try_emplace keeps the time of an origin already pending,
    // so its expiry does not move.
    for (const auto& held : t.heldBack) {
      if (held.card) st.injected.erase(held.origin);
      if (!held.agents.empty()) st.injected.erase(held.origin + std::string(kCatalogPath));
      st.pending.try_emplace(held.origin, now_);
    }
    return t.text;
  }

  std::pair<std::vector<DiscoveredEntry>, std::vector<std::string>> discover(const std::vector<std::string>& origins,
                                                                               SessionState& st) const {
    for (auto it = st.pending.begin(); it != st.pending.end();) {
      if (now_ - it->second > kPendingExpiry) {
        // The probe time goes along with the pending entry, so an origin named again later starts
        // as new.
        st.probed.erase(it->first);
        it = st.pending.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<std::string> candidates;
    // Pending origins come first and do not count towards kMaxNewOrigins: a probe started by an
    // earlier event may have answered since, and its result is told now.
    for (const auto& [origin, _] : st.pending) candidates.push_back(origin);
    size_t added = 0;
    for (const auto& origin : origins) {
      if (st.pending.count(origin) || isSettled(origin, st)) continue;
      if (std::find(candidates.begin(), candidates.end(), origin) != candidates.end()) continue;
      // Origins beyond the limit leave no trace in the state and are considered again when a later
      // event names them.
      if (added == kMaxNewOrigins) break;
      candidates.push_back(origin);
      ++added;
    }

    std::vector<DiscoveredEntry> found;
    std::vector<std::string> toProbe, started;
    for (const auto& origin : candidates) {
      Lookup l = lookup(origin, st);
      if (l.entry.found()) found.push_back(l.entry);
      if (!l.needsProbe) {
        st.pending.erase(origin);
        st.probed.erase(origin);
        // The old find is already in the answer, so the refresh is not added to started and nobody
        // waits for it.
        if (l.outdated) toProbe.push_back(origin);
        continue;
      }
      auto pendingAt = st.pending.find(origin);
      if (pendingAt != st.pending.end()) {
        auto p = st.probed.find(origin);
        // An origin that report made pending has no probe time, so the time it became pending is
        // used instead.
        Timestamp last = p != st.probed.end() ? p->second : pendingAt->second;
        if (now_ - last < kReprobeAfter) continue;
      } else {
        // With a full list the origin is not probed either, since no pending entry would bring its
        // result back to the session.
        if (st.pending.size() >= kMaxPending) continue;
        st.pending[origin] = now_;
        started.push_back(origin);
      }
      st.probed[origin] = now_;
      toProbe.push_back(origin);
    }
    if (!toProbe.empty()) {
      Error err = h_.spawn ? h_.spawn(toProbe) : Error::msg("no way to start the background probe");
      if (err) {
        log(err.message());
        // Nothing was started, so there is nothing to wait for. The pending and probed times stay,
        // which puts the next attempt off by kReprobeAfter.
        started.clear();
      }
    }
    return {found, started};
  }

  std::vector<std::string> scanTexts(const HookEvent& ev) const {
    static const std::vector<std::string> kDefaultTools = {"WebFetch", "WebSearch"};
    // A configured list replaces the two defaults instead of adding to them.
    const auto& tools = h_.scanTools.empty() ? kDefaultTools : h_.scanTools;
    auto scanned = [&](const std::string& name) { return std::find(tools.begin(), tools.end(), name) != tools.end(); };
    std::vector<std::string> texts;
    auto addCall = [&](const ToolCall& c) {
      if (!scanned(c.toolName)) return;
      collectStrings(c.input, texts);
      collectStrings(c.response, texts);
    };
    // Other event names yield no texts; discover then works only on what is already pending.
    if (ev.name == "UserPromptSubmit") {
      texts.push_back(ev.prompt);
    } else if (ev.name == "PostToolUse") {
      addCall(ev.tool);
    } else if (ev.name == "PostToolBatch") {
      for (const auto& c : ev.toolCalls) addCall(c);
    }
    return texts;
  }

  // The contact-change part of an event: stores the digest and says what changed.
  std::string contactsChange(SessionState& st, const std::string& contactsText, const std::string& digest) const {
    // Read before it is overwritten: an empty digest means there is no record of earlier contacts,
    // so an empty book needs no word.
    std::string previous = st.contactsDigest;
    st.contactsDigest = digest;
    if (!contactsText.empty()) {
      st.hadContacts = true;
      return kContactsChanged + contactsText;
    }
    return previous.empty() ? "" : kContactsEmptied;
  }

  std::vector<std::string> sessionStart(const HookEvent& ev, SessionState& st, const std::string& contactsText,
                                        const std::string& digest) const {
    // A resumed conversation still holds what it was told, so an unchanged digest adds nothing and
    // a different one is announced as a change.
    if (ev.source == "resume") {
      if (digest == st.contactsDigest) return {};
      return {contactsChange(st, contactsText, digest)};
    }
    // A new or cleared conversation has seen nothing, so the marks are dropped and finds can be
    // told again. Other sources, such as compact, keep the state.
    if (ev.source == "startup" || ev.source == "clear") {
      st = SessionState();
      if (Error e = pruneSessions(h_.sessionDir, now_)) log(fmt::format("pruning session state: {}", e.message()));
    }
    std::vector<std::string> parts{contactsText};
    if (!contactsText.empty()) {
      // Remembered so that a compaction after the book was emptied still withdraws the contacts
      // named earlier in the conversation.
      st.hadContacts = true;
    } else if (ev.source == "compact" && st.hadContacts) {
      parts[0] = kContactsEmptied;
    }
    if (ev.source == "compact" && h_.discovery) parts.push_back(formatDiscovered(injectedEntries(st)).text);
    st.contactsDigest = digest;
    return parts;
  }

  // What this session was already told about, for repeating it after a compaction.
  std::vector<DiscoveredEntry> injectedEntries(const SessionState& st) const {
    std::map<std::string, DiscoveredEntry> byOrigin;
    for (const auto& [ref, _] : st.injected) {
      // Cutting the catalog path turns a stored reference back into its origin; a reference
      // without that ending is the origin itself.
      std::string origin = endsWith(ref, kCatalogPath) ? ref.substr(0, ref.size() - kCatalogPath.size()) : ref;
      auto refs = refsOf(origin);
      // An origin that became a contact, or a catalog registered since, is no longer a discovery
      // and is not repeated.
      if (std::find(refs.begin(), refs.end(), ref) == refs.end()) continue;
      const auto& e = cached(ref);
      if (!e || !e->found()) continue;
      // Card and catalog of one origin are stored under separate references and meet here in a
      // single entry.
      DiscoveredEntry& d = byOrigin[origin];
      d.origin = origin;
      if (ref == origin) {
        d.card = e->card;
      } else {
        d.agents = e->agents;
      }
    }
    std::vector<DiscoveredEntry> out;
    for (auto& [_, d] : byOrigin) out.push_back(std::move(d));
    return out;
  }

  Handled handle(SessionState& st, bool persistent, const HookEvent& ev) const {
    Handled out;
    const std::string& contactsText = h_.contacts.text;
    const std::string& digest = h_.contacts.digest;
    if (ev.name == "SessionStart") {
      out.parts = sessionStart(ev, st, contactsText, digest);
      return out;
    }
    // A run without a session starts with an empty digest, which would look like a change at each
    // event, so it stays silent here.
    if (persistent && digest != st.contactsDigest) out.parts.push_back(contactsChange(st, contactsText, digest));
    if (!h_.discovery) return out;
    auto [found, started] = discover(extractOrigins(scanTexts(ev)), st);
    // Has to follow discover, because it takes back injected marks that discover has just set.
    out.parts.push_back(report(found, st));
    out.started = std::move(started);
    return out;
  }

  Handled runOnce(const HookEvent& ev) const {
    if (ev.sessionId.empty()) {
      // Without a session id the state ends with this call, and locked stays false, so run does
      // not wait for probes.
      SessionState scratch;
      return handle(scratch, false, ev);
    }
    Session s = openSession(h_.sessionDir, ev.sessionId);
    Handled out = handle(s.state, true, ev);
    out.locked = s.locked;
    if (Error e = closeSession(s)) log(e.message());
    return out;
  }

  bool isStillProbed(const std::string& origin) const {
    for (const auto& ref : refsOf(origin)) {
      // Asks the card cache directly, because cached() would keep returning the answer from before
      // the probe. A find of any age ends the wait; a missing entry or an old negative one does
      // not.
      auto e = h_.cards.get(ref);
      if (!e || (!e->found() && !e->fresh(now_, kNegativeWindow))) return true;
    }
    return false;
  }

  void waitForProbes(const std::vector<std::string>& origins, Duration limit) const {
    Duration slept{};
    // Time is counted in sleeps and not read from a clock, so a replaced sleep function works
    // alike. The limit is rounded up to whole intervals: 250 ms makes three sleeps of 100 ms.
    while (slept < limit) {
      if (h_.sleep) {
        h_.sleep(kProbePollInterval);
      } else {
        std::this_thread::sleep_for(kProbePollInterval);
      }
      slept += kProbePollInterval;
      if (std::none_of(origins.begin(), origins.end(), [&](const std::string& o) { return isStillProbed(o); })) return;
    }
  }

  std::string collect(const std::string& sessionId, const std::vector<std::string>& origins) const {
    // The lock was free during the wait and another event may have changed the state, so it is
    // read again. Without the lock nothing is reported, because the injected marks could not be
    // stored.
    Session s = openSession(h_.sessionDir, sessionId);
    if (!s.locked) return "";
    std::vector<DiscoveredEntry> found;
    for (const auto& origin : origins) {
      Lookup l = lookup(origin, s.state);
      // An origin with a reference still unanswered stays pending, so a later event picks it up.
      if (!l.needsProbe) {
        s.state.pending.erase(origin);
        s.state.probed.erase(origin);
      }
      if (l.entry.found()) found.push_back(l.entry);
    }
    std::string text = report(found, s.state);
    if (Error e = closeSession(s)) log(e.message());
    return text;
  }

 private:
  const Hook& h_;
  Timestamp now_;
  mutable std::map<std::string, std::optional<cardcache::CacheEntry>> entries_;
};

}  // namespace

// Empty members are left out, so a fresh state is written as {}. Invalid UTF-8 is replaced, where
// nlohmann::json would throw by default.
std::string sessionStateToJson(const SessionState& st) {
  Json out = Json::object();
  if (!st.contactsDigest.empty()) out["contactsDigest"] = st.contactsDigest;
  if (st.hadContacts) out["hadContacts"] = true;
  if (!st.injected.empty()) out["injected"] = timesToJson(st.injected);
  if (!st.pending.empty()) out["pending"] = timesToJson(st.pending);
  if (!st.probed.empty()) out["probed"] = timesToJson(st.probed);
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Missing members keep their defaults, but one of the wrong type refuses the whole state instead
// of loading part of it.
Result<SessionState> sessionStateFromJson(std::string_view text) {
  auto doc = parseJsonDocument(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return Error::msg("session state is not a JSON object");
  SessionState st;
  if (Error e = textMember(*doc, "contactsDigest", st.contactsDigest)) return e;
  if (auto it = doc->find("hadContacts"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::msg("hadContacts is not a boolean");
    st.hadContacts = it->get<bool>();
  }
  for (auto [key, m] : {std::pair{"injected", &st.injected}, {"pending", &st.pending}, {"probed", &st.probed}}) {
    if (Error e = timesFromJson(*doc, key, *m)) return e;
  }
  return st;
}

std::string catalogKey(std::string_view url) {
  auto u = parseUrl(url);
  // Text that does not parse or has no host serves as its own key and so matches only the same
  // text.
  if (!u.ok() || u->host.empty()) return std::string(url);
  Url k = *u;
  k.host = toLower(k.host);
  std::string port = k.port();
  if ((k.scheme == "https" && port == "443") || (k.scheme == "http" && port == "80")) {
    // The host still carries its port here, so the port and the colon are cut: example.com:443 has
    // 15 characters, and 15 - 3 - 1 = 11 leaves example.com.
    k.host = k.host.substr(0, k.host.size() - port.size() - 1);
  }
  k.fragment.clear();
  k.rawFragment.clear();
  return k.toString();
}

// Starts this same executable again with args after its path. Success only says that the process
// was started; its outcome is not seen here.
Error spawnDetached(const std::vector<std::string>& args) {
  auto exe = process::executablePath();
  if (!exe.ok()) return wrap(exe.error(), "locating executable");
  process::Options opts;
  opts.argv.push_back(*exe);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  if (Error e = process::startDetached(opts)) return wrap(e, "starting background probe");
  return {};
}

Result<std::string> Hook::run(std::string_view input) const {
  auto ev = decodeEvent(input);
  if (!ev.ok()) return wrap(ev.error(), "parsing hook event");
  HookRun r(*this, now ? now() : std::chrono::system_clock::now());
  Handled h = r.runOnce(*ev);
  // Without the lock this run stored no pending entries, so it does not wait for their results.
  if (!h.started.empty() && wait > Duration::zero() && h.locked) {
    r.waitForProbes(h.started, std::min<Duration>(wait, kMaxProbeWait));
    // A second HookRun is needed because the first one still holds the cache answers and the time
    // from before the probes.
    HookRun later(*this, now ? now() : std::chrono::system_clock::now());
    h.parts.push_back(later.collect(ev->sessionId, h.started));
  }
  std::vector<std::string> parts;
  for (auto& p : h.parts) {
    if (!p.empty()) parts.push_back(std::move(p));
  }
  // With nothing to say the output is empty, not a JSON object with an empty text.
  if (parts.empty()) return std::string();
  Json out = {{"hookSpecificOutput", {{"hookEventName", ev->name}, {"additionalContext", joinStrings(parts, "\n\n")}}}};
  // ASCII only: every other character is a \u escape, so no byte of a card can act on a terminal that
  // shows the output, and the line is valid JSON whatever the cache held.
  return out.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

}  // namespace kivo::discover
