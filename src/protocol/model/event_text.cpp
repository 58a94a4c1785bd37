#include "protocol/model/event_text.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/jsonreader.hpp"
#include "base/time.hpp"

namespace kivo::protocol::model {

namespace {

// The digits of the longest integer read straight into a document: every such integer fits 64 bits.
constexpr size_t kMaxIntegerDigits = 18;
// The full decoding reads past a byte order mark before the value; items that carry one are left to it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The records of one stream item, read from the JSON reader's tokens. Every method answers false when
// the text is not what it reads with certainty; the caller then gives up on the item (nothing is
// reported: the full decoding reports it). The reader checks the JSON itself: a method reads the tokens
// of one value, starting with the value's first.
class EventTextReader {
 public:
  explicit EventTextReader(std::string_view text) : reader_(text, kMaxEventTextDepth), size_(text.size()) {}

  // True when the item holds one value and nothing after it but blanks.
  bool atEnd() { return reader_.next() == JsonToken::kEnd && reader_.start() == size_; }

  bool jsonRpcResponse(std::optional<Event>& event) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key == "result") return once(seen, 1) && next() == JsonToken::kBeginObject && streamResponse(event, false);
      if (key == "error") return once(seen, 2) && next() == JsonToken::kNull;
      return reader_.skipValue();
    });
  }

  bool streamItem(std::optional<Event>& event) {
    return next() == JsonToken::kBeginObject && streamResponse(event, true);
  }

 private:
  // ---- records --------------------------------------------------------------------------------------

  // The StreamResponse object, its '{' read: exactly one of the event members not null. `errorMember`: a
  // non-null "error" member is the agent's error. The event is read straight into `event`.
  bool streamResponse(std::optional<Event>& event, bool errorMember) {
    unsigned seen = 0;
    bool ok = members([&](std::string_view key) {
      if (key == "statusUpdate") {
        if (!once(seen, 1)) return false;
        JsonToken t = next();
        if (t == JsonToken::kNull) return true;
        return !event && t == JsonToken::kBeginObject &&
               statusUpdate(emplaceEvent<TaskStatusUpdateEvent>(event));
      }
      if (key == "artifactUpdate") {
        if (!once(seen, 2)) return false;
        JsonToken t = next();
        if (t == JsonToken::kNull) return true;
        return !event && t == JsonToken::kBeginObject &&
               artifactUpdate(emplaceEvent<TaskArtifactUpdateEvent>(event));
      }
      if (key == "message") {
        if (!once(seen, 4)) return false;
        JsonToken t = next();
        if (t == JsonToken::kNull) return true;
        return !event && t == JsonToken::kBeginObject && message(emplaceEvent<Message>(event));
      }
      if (key == "task") return once(seen, 8) && next() == JsonToken::kNull;
      if (errorMember && key == "error") return once(seen, 16) && next() == JsonToken::kNull;
      return reader_.skipValue();
    });
    return ok && event.has_value();
  }

  // An empty record of kind R made the event, for the reader to fill. A record read only in part
  // does no harm: the item is then declined as a whole.
  template <class R>
  static R& emplaceEvent(std::optional<Event>& event) {
    return std::get<R>(event.emplace(std::in_place_type<R>));
  }

  // The records below are read after their '{'.
  bool statusUpdate(TaskStatusUpdateEvent& e) {
    unsigned seen = 0;
    return members([&](std::string_view key) {
      if (key == "contextId") return once(seen, 1) && text(e.contextId);
      if (key == "taskId") return once(seen, 2) && text(e.taskId);
      if (key == "status") {
        if (!once(seen, 4)) return false;
        JsonToken t = next();
        return t == JsonToken::kNull || (t == JsonToken::kBeginObject && status(e.status));
      }
      if (key == "metadata") return once(seen, 8) && metadata(e.metadata);
      return reader_.skipValue();
    });
  }

  bool status(TaskStatus& s) {
    unsigned seen = 0;
    return members([&](std::string_view key) {
      if (key == "state") {
        if (!once(seen, 1)) return false;
        JsonToken t = next();
        if (t != JsonToken::kString && t != JsonToken::kNull) return false;
        s.state = taskStateFromWire(t == JsonToken::kNull ? std::string_view() : reader_.textView(scratch_));
        return true;
      }
      if (key == "timestamp") {
        if (!once(seen, 2)) return false;
        JsonToken t = next();
        if (t == JsonToken::kNull) return true;
        if (t != JsonToken::kString) return false;
        Result<Timestamp> stamp = parseRFC3339(reader_.textView(scratch_));
        if (!stamp) return false;
        s.timestamp = *stamp;
        return true;
      }
      if (key == "message") {
        if (!once(seen, 4)) return false;
        JsonToken t = next();
        if (t == JsonToken::kNull) return true;
        Message m;
        if (t != JsonToken::kBeginObject || !message(m)) return false;
        s.message = std::move(m);
        return true;
      }
      return reader_.skipValue();
    });
  }

  bool message(Message& m) {
    unsigned seen = 0;
    return members([&](std::string_view key) {
      if (key == "messageId") return once(seen, 1) && text(m.messageId);
      if (key == "contextId") return once(seen, 2) && text(m.contextId);
      if (key == "taskId") return once(seen, 4) && text(m.taskId);
      if (key == "extensions") return once(seen, 8) && texts(m.extensions);
      if (key == "referenceTaskIds") return once(seen, 16) && texts(m.referenceTaskIds);
      if (key == "metadata") return once(seen, 32) && metadata(m.metadata);
      if (key == "parts") return once(seen, 64) && parts(m.parts);
      if (key == "role") {
        std::string wire;
        if (!once(seen, 128) || !text(wire)) return false;
        if (wire != "ROLE_UNSPECIFIED") m.role = MessageRole(std::move(wire));
        return true;
      }
      return reader_.skipValue();
    });
  }

  bool artifactUpdate(TaskArtifactUpdateEvent& e) {
    unsigned seen = 0;
    return members([&](std::string_view key) {
      if (key == "append") return once(seen, 1) && flag(e.append);
      if (key == "lastChunk") return once(seen, 2) && flag(e.lastChunk);
      if (key == "artifact") {
        if (!once(seen, 4)) return false;
        JsonToken t = next();
        return t == JsonToken::kNull || (t == JsonToken::kBeginObject && artifact(e.artifact));
      }
      if (key == "contextId") return once(seen, 8) && text(e.contextId);
      if (key == "taskId") return once(seen, 16) && text(e.taskId);
      if (key == "metadata") return once(seen, 32) && metadata(e.metadata);
      return reader_.skipValue();
    });
  }

  bool artifact(Artifact& a) {
    unsigned seen = 0;
    return members([&](std::string_view key) {
      if (key == "artifactId") return once(seen, 1) && text(a.artifactId);
      if (key == "description") return once(seen, 2) && text(a.description);
      if (key == "name") return once(seen, 4) && text(a.name);
      if (key == "extensions") return once(seen, 8) && texts(a.extensions);
      if (key == "metadata") return once(seen, 16) && metadata(a.metadata);
      if (key == "parts") return once(seen, 32) && parts(a.parts);
      return reader_.skipValue();
    });
  }

  // A list of parts, or null (a list never set). Only parts whose content is text are read.
  bool parts(List<Part>& out) {
    JsonToken t = next();
    if (t == JsonToken::kNull) return true;
    if (t != JsonToken::kBeginArray) return false;
    List<Part> list = List<Part>::emptySet();
    for (t = next(); t != JsonToken::kEndArray; t = next()) {
      Part p;
      if (t != JsonToken::kBeginObject || !part(p)) return false;
      list.push_back(std::move(p));
    }
    out = std::move(list);
    return true;
  }

  bool part(Part& p) {
    unsigned seen = 0;
    std::string content;
    bool ok = members([&](std::string_view key) {
      if (key == "text") return once(seen, 1) && next() == JsonToken::kString && take(content);  // null: no content
      if (key == "filename") return once(seen, 2) && text(p.filename);
      if (key == "mediaType") return once(seen, 4) && text(p.mediaType);
      if (key == "metadata") return once(seen, 8) && metadata(p.metadata);
      if (key == "raw" || key == "url" || key == "data") return false;
      return reader_.skipValue();
    });
    if (!ok || !(seen & 1)) return false;
    p.content = TextContent{std::move(content)};
    return true;
  }

  // ---- fields ---------------------------------------------------------------------------------------

  // A text field: a string, or null for none.
  bool text(std::string& out) {
    JsonToken t = next();
    return t == JsonToken::kNull || (t == JsonToken::kString && take(out));
  }

  bool flag(bool& out) {
    JsonToken t = next();
    if (t == JsonToken::kTrue) out = true;
    return t == JsonToken::kTrue || t == JsonToken::kFalse || t == JsonToken::kNull;
  }

  // A list of texts, or null (a list never set); a null item reads as empty text.
  bool texts(List<std::string>& out) {
    JsonToken t = next();
    if (t == JsonToken::kNull) return true;
    if (t != JsonToken::kBeginArray) return false;
    List<std::string> list = List<std::string>::emptySet();
    for (t = next(); t != JsonToken::kEndArray; t = next()) {
      std::string item;
      if (t == JsonToken::kString) {
        take(item);
      } else if (t != JsonToken::kNull) {
        return false;
      }
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return true;
  }

  // An object of any values, or null (none). A key given twice keeps its last value, as in a document.
  bool metadata(Metadata& out) {
    JsonToken t = next();
    if (t == JsonToken::kNull) return true;
    if (t != JsonToken::kBeginObject) return false;
    Metadata m;
    bool ok = members([&](std::string_view key) {
      std::string name(key);
      Json v;
      if (!value(v, next())) return false;
      m.insert_or_assign(std::move(name), std::move(v));
      return true;
    });
    if (!ok) return false;
    out = std::move(m);
    return true;
  }

  // ---- JSON -----------------------------------------------------------------------------------------

  // The value whose first token `t` is, built into `out`.
  bool value(Json& out, JsonToken t) {
    switch (t) {
      case JsonToken::kBeginObject:
        out = Json::object();
        return members([&](std::string_view key) {
          std::string name(key);
          Json v;
          if (!value(v, next())) return false;
          out[std::move(name)] = std::move(v);
          return true;
        });
      case JsonToken::kBeginArray:
        out = Json::array();
        for (t = next(); t != JsonToken::kEndArray; t = next()) {
          Json v;
          if (!value(v, t)) return false;
          out.push_back(std::move(v));
        }
        return true;
      case JsonToken::kString:
        out = reader_.text();
        return true;
      case JsonToken::kTrue:
      case JsonToken::kFalse:
        out = t == JsonToken::kTrue;
        return true;
      case JsonToken::kNull:
        out = nullptr;
        return true;
      case JsonToken::kNumber:
        return integer(out);
      default:
        return false;
    }
  }

  // The number just read when it is an integer of at most kMaxIntegerDigits digits; a fraction or
  // exponent is declined. Stored as a document stores it: unsigned when not negative.
  bool integer(Json& out) {
    std::string_view digits = reader_.raw();
    bool negative = digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.size() > kMaxIntegerDigits) return false;
    uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + uint64_t(c - '0');
    }
    out = negative ? Json(-static_cast<int64_t>(v)) : Json(v);
    return true;
  }

  // An object, its '{' read: onMember(key) reads each member's value. A key written with escapes is
  // decoded; the view is good until the member's value is read.
  template <class F>
  bool members(F&& onMember) {
    JsonToken t = next();
    for (; t == JsonToken::kKey; t = next()) {
      if (!onMember(reader_.textView(key_))) return false;
    }
    return t == JsonToken::kEndObject;
  }

  // An object, its '{' next.
  template <class F>
  bool object(F&& onMember) {
    return next() == JsonToken::kBeginObject && members(std::forward<F>(onMember));
  }

  // The string just read, into `out`.
  bool take(std::string& out) {
    if (reader_.plain()) {
      out.assign(reader_.textView(scratch_));
    } else {
      out.clear();
      reader_.appendText(out);
    }
    return true;
  }

  JsonToken next() { return reader_.next(); }

  // Marks a known member as read; false when it was read before (a document keeps the last of them).
  static bool once(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  JsonReader reader_;
  size_t size_;
  std::string key_;      // a member name written with escapes, decoded
  std::string scratch_;  // a field value written with escapes, decoded
};

}  // namespace

std::optional<Event> decodeEventText(std::string_view text, EventTextForm form) {
  // One return of one variable: the event is built where the caller receives it.
  std::optional<Event> event;
  if (!text.starts_with(kByteOrderMark)) {
    EventTextReader reader(text);
    bool ok =
        form == EventTextForm::kJsonRpcResponse ? reader.jsonRpcResponse(event) : reader.streamItem(event);
    if (!ok || !event || !reader.atEnd()) event.reset();
  }
  return event;
}

}  // namespace kivo::protocol::model
