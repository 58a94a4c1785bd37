// The discovery hook: one agent-harness event in, the context to add to the conversation out.
//
//   discover::Hook hook{.contacts = blockOfContacts(entries), .cards = cardcache::Cache(root), .sessionDir = root + "/sessions",
//                       .spawn = [](const std::vector<std::string>& origins) { return spawnProbe(origins); }};
//   auto text = hook.run(stdinBytes);   // "" or one line of hook output JSON
//
// The hook never touches the network: results come from the card cache, and origins without usable
// results are handed to `spawn` (the detached prober), at most 5 new ones per event and 20 pending per
// session; a pending origin is probed again after 60 seconds and forgotten after 600. A later event (or
// this one, when `wait` is positive) reports what the probe found. Per session a state file under
// `sessionDir` remembers what was already added, so each piece of context appears once; the file is
// changed only under its lock file, and an event that cannot take the lock within half a second is
// answered from the old state and leaves no trace. Without a session id nothing is remembered.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/time.hpp"
#include "cardcache/cardcache.hpp"
#include "discover/results.hpp"
#include "discover/text.hpp"

namespace kivo::discover {

inline constexpr size_t kMaxNewOrigins = 5;
inline constexpr size_t kMaxPending = 20;
inline constexpr auto kReprobeAfter = std::chrono::seconds(60);
inline constexpr auto kPendingExpiry = std::chrono::seconds(600);
inline constexpr auto kMaxProbeWait = std::chrono::seconds(3);

// The state of one session, as stored in its file.
struct SessionState {
  std::string contactsDigest;
  bool hadContacts = false;
  std::map<std::string, Timestamp> injected;  // reference -> when its result was added
  std::map<std::string, Timestamp> pending;   // origin -> since when it is being discovered
  std::map<std::string, Timestamp> probed;    // origin -> when its probe was last started
};

std::string sessionStateToJson(const SessionState& state);
// Undecodable text gives an error; the store then starts from an empty state.
Result<SessionState> sessionStateFromJson(std::string_view text);

struct Hook {
  ContactsBlock contacts;
  cardcache::Cache cards;  // absent: nothing cached
  std::string sessionDir;
  bool discovery = true;
  std::vector<std::string> scanTools;       // empty: WebFetch and WebSearch
  std::vector<std::string> catalogSources;  // registered AI Catalogs, never reported as discovered
  std::function<Error(const std::vector<std::string>& origins)> spawn;
  Duration wait{};
  std::function<Timestamp()> now;              // empty: the system clock
  std::function<void(Duration)> sleep;         // empty: the thread sleeps
  std::function<void(const std::string&)> logf;

  // The hook output line (with its line break) or "" when there is nothing to add.
  Result<std::string> run(std::string_view input) const;
};

// "scheme://host[:port]/path" with scheme and host lower-cased, the default port and the fragment
// removed: two spellings of one catalog URL compare equal.
std::string catalogKey(std::string_view url);

// Starts this program again, detached (own session and process group, no terminal, standard streams
// on /dev/null), with these arguments; it is never waited for.
Error spawnDetached(const std::vector<std::string>& args);

}  // namespace kivo::discover
