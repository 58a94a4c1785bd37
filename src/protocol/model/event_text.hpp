// Stream items read straight from their text into the event, without building a JSON document first.
//
// decodeEventText reads the items an agent streams most: status updates (with or without a message),
// messages, and artifact updates, whose parts carry text, with metadata of any shape. It declines every
// other item by answering nullopt: another event kind, a part with other content, a number in metadata
// that is not an integer of at most 18 digits, a known member given twice, a byte order mark, nesting
// deeper than kMaxEventTextDepth, an "error" member where it counts, and every text that is not JSON or
// not a record the full decoding accepts. The JSON is checked by JsonReader, which accepts exactly what
// the full decoding's parser accepts; members kivo does not read are checked and skipped. The caller then decodes a declined item the full way (parse, then
// fromJson), which gives the same events and every error message. An item read here is exactly the event
// the full way gives for it, members kept and dropped alike.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/model/task.hpp"

namespace kivo::protocol::model {

// The deepest nesting decodeEventText reads (the full way reads deeper texts, and refuses them past
// kMaxJsonDepth).
inline constexpr int kMaxEventTextDepth = 64;

// What the text of a stream item holds around the event.
enum class EventTextForm {
  // The StreamResponse object alone, where a non-null "error" member is an error from the agent (an
  // HTTP+JSON stream item): such an item is declined.
  kStreamItem,
  // A JSON-RPC response whose "result" is the StreamResponse object; a non-null "error" member is the
  // agent's error, and an item with one is declined. "jsonrpc" and "id" are not looked at.
  kJsonRpcResponse,
};

// The event of one stream item, or nullopt when the item needs the full decoding.
std::optional<Event> decodeEventText(std::string_view text, EventTextForm form);

}  // namespace kivo::protocol::model
