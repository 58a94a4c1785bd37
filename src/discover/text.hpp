// Text in and out of the hook: the origins of the URLs a conversation mentions, and the context blocks
// printed for the coding agent. Everything printed from a card or catalog passes sanitize, and every
// block has a byte budget, so a hostile site can neither break the output nor flood the conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cardcache/cardcache.hpp"
#include "discover/results.hpp"
#include "protocol/model/card.hpp"

namespace kivo::discover {

// "scheme://host[:port]" of an http or https URL with a valid host, scheme and host lower-cased; "" for
// anything else.
std::string originOf(std::string_view url);

// The origins of every "http://" or "https://" URL (lower-case scheme only) in the texts, first seen
// first, each once. A URL ends at white space, a separator, control or format character, or one of
// "'<>`)]}|\ and the quote; trailing ".,;:!?" are not part of it.
std::vector<std::string> extractOrigins(const std::vector<std::string>& texts);

// Control and format characters become blanks, runs of white space one blank, the ends are trimmed, and
// a text longer than `limit` code points is cut and ends in "…". Bytes that are not UTF-8 become U+FFFD.
std::string sanitize(std::string_view text, size_t limit);

// A contact as the hook lists it.
struct ContactEntry {
  std::string name{};
  std::string note{};
  std::string origin{};  // of the contact's card URL; empty for an embedded card
  std::optional<protocol::model::AgentCard> card{};  // embedded, or cached within a day
  std::string displayName{};  // from the contact's catalog entry
  std::string description{};
};

// The agents found at one origin.
struct DiscoveredEntry {
  std::string origin{};
  std::optional<protocol::model::AgentCard> card{};
  std::vector<cardcache::ListedAgent> agents{};
  bool found() const { return card.has_value() || !agents.empty(); }
};

std::string describe(std::string_view name, std::string_view description);
std::string describeCard(const protocol::model::AgentCard& card);

// Header, then each item on its own line while the text stays within `limit` bytes; the items left
// over are counted in a last line with the hint.
std::string joinBlock(std::string_view header, const std::vector<std::string>& items, size_t limit,
                      std::string_view hint);

inline constexpr size_t kContactsBudget = 6000;
// "" for no contacts.
std::string formatContacts(const std::vector<ContactEntry>& contacts);

// The contacts as an event uses them: the block printed, its digest (hashName) kept in the session
// state, and the contacts' origins (sorted, each once), whose agents are never reported as discovered.
struct ContactsBlock {
  std::string text{};
  std::string digest{};
  std::vector<std::string> origins{};
};

ContactsBlock blockOfContacts(const std::vector<ContactEntry>& contacts);

inline constexpr size_t kDiscoveredBudget = 2952;
struct DiscoveredText {
  std::string text{};
  std::vector<DiscoveredEntry> heldBack{};  // entries that did not fit and are left for a later event
};
DiscoveredText formatDiscovered(const std::vector<DiscoveredEntry>& entries);

std::string formatCatalogAgents(const std::string& catalogUrl, const std::vector<cardcache::ListedAgent>& agents);

}  // namespace kivo::discover
