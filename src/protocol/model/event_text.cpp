#include "protocol/model/event_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/strings.hpp"
#include "base/time.hpp"

namespace kivo::protocol::model {

namespace {

// The bytes a string holds as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// A pull reader over the text of one stream item. Every method answers false when the text is not
// what it reads with certainty; the caller then gives up on the item (nothing is reported: the full
// decoding reports it).
class EventTextReader {
 public:
  explicit EventTextReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // True when only whitespace is left.
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  bool jsonRpcResponse(std::optional<Event>& event) {
    unsigned seen = 0;
    return members(0, [&](std::string_view key, int depth) {
      if (key == "result") return once(seen, 1) && peekIs('{') && streamResponse(event, depth, false);
      if (key == "error") return once(seen, 2) && null();
      return value(nullptr, depth);
    });
  }

  // The StreamResponse object: exactly one of the event members not null. `errorMember`: a non-null
  // "error" member is the agent's error.
  bool streamResponse(std::optional<Event>& event, int depth, bool errorMember) {
    unsigned seen = 0;
    bool ok = members(depth, [&](std::string_view key, int d) {
      if (key == "statusUpdate") {
        if (!once(seen, 1)) return false;
        if (null()) return true;
        TaskStatusUpdateEvent e;
        return !event && statusUpdate(e, d) && (event = std::move(e), true);
      }
      if (key == "artifactUpdate") {
        if (!once(seen, 2)) return false;
        if (null()) return true;
        TaskArtifactUpdateEvent e;
        return !event && artifactUpdate(e, d) && (event = std::move(e), true);
      }
      if (key == "message") {
        if (!once(seen, 4)) return false;
        if (null()) return true;
        Message m;
        return !event && message(m, d) && (event = std::move(m), true);
      }
      if (key == "task") return once(seen, 8) && null();
      if (errorMember && key == "error") return once(seen, 16) && null();
      return value(nullptr, d);
    });
    return ok && event.has_value();
  }

 private:
  // ---- records --------------------------------------------------------------------------------------

  bool statusUpdate(TaskStatusUpdateEvent& e, int depth) {
    unsigned seen = 0;
    return members(depth, [&](std::string_view key, int d) {
      if (key == "contextId") return once(seen, 1) && text(e.contextId);
      if (key == "taskId") return once(seen, 2) && text(e.taskId);
      if (key == "status") return once(seen, 4) && (null() || status(e.status, d));
      if (key == "metadata") return once(seen, 8) && metadata(e.metadata, d);
      return value(nullptr, d);
    });
  }

  bool status(TaskStatus& s, int depth) {
    unsigned seen = 0;
    return members(depth, [&](std::string_view key, int d) {
      if (key == "state") {
        std::string wire;
        if (!once(seen, 1) || !text(wire)) return false;
        s.state = taskStateFromWire(wire);
        return true;
      }
      if (key == "timestamp") {
        if (!once(seen, 2)) return false;
        if (null()) return true;
        std::string stamp;
        if (!string(stamp)) return false;
        Result<Timestamp> t = parseRFC3339(stamp);
        if (!t) return false;
        s.timestamp = *t;
        return true;
      }
      if (key == "message") {
        if (!once(seen, 4)) return false;
        if (null()) return true;
        Message m;
        if (!message(m, d)) return false;
        s.message = std::move(m);
        return true;
      }
      return value(nullptr, d);
    });
  }

  bool message(Message& m, int depth) {
    unsigned seen = 0;
    return members(depth, [&](std::string_view key, int d) {
      if (key == "messageId") return once(seen, 1) && text(m.messageId);
      if (key == "contextId") return once(seen, 2) && text(m.contextId);
      if (key == "taskId") return once(seen, 4) && text(m.taskId);
      if (key == "extensions") return once(seen, 8) && texts(m.extensions, d);
      if (key == "referenceTaskIds") return once(seen, 16) && texts(m.referenceTaskIds, d);
      if (key == "metadata") return once(seen, 32) && metadata(m.metadata, d);
      if (key == "parts") return once(seen, 64) && parts(m.parts, d);
      if (key == "role") {
        std::string wire;
        if (!once(seen, 128) || !text(wire)) return false;
        if (wire != "ROLE_UNSPECIFIED") m.role = MessageRole(std::move(wire));
        return true;
      }
      return value(nullptr, d);
    });
  }

  bool artifactUpdate(TaskArtifactUpdateEvent& e, int depth) {
    unsigned seen = 0;
    return members(depth, [&](std::string_view key, int d) {
      if (key == "append") return once(seen, 1) && flag(e.append);
      if (key == "lastChunk") return once(seen, 2) && flag(e.lastChunk);
      if (key == "artifact") return once(seen, 4) && (null() || artifact(e.artifact, d));
      if (key == "contextId") return once(seen, 8) && text(e.contextId);
      if (key == "taskId") return once(seen, 16) && text(e.taskId);
      if (key == "metadata") return once(seen, 32) && metadata(e.metadata, d);
      return value(nullptr, d);
    });
  }

  bool artifact(Artifact& a, int depth) {
    unsigned seen = 0;
    return members(depth, [&](std::string_view key, int d) {
      if (key == "artifactId") return once(seen, 1) && text(a.artifactId);
      if (key == "description") return once(seen, 2) && text(a.description);
      if (key == "name") return once(seen, 4) && text(a.name);
      if (key == "extensions") return once(seen, 8) && texts(a.extensions, d);
      if (key == "metadata") return once(seen, 16) && metadata(a.metadata, d);
      if (key == "parts") return once(seen, 32) && parts(a.parts, d);
      return value(nullptr, d);
    });
  }

  // A list of parts, or null (a list never set). Only parts whose content is text are read.
  bool parts(List<Part>& out, int depth) {
    if (null()) return true;
    List<Part> list = List<Part>::emptySet();
    bool ok = elements(depth, [&](int d) {
      Part p;
      if (!part(p, d)) return false;
      list.push_back(std::move(p));
      return true;
    });
    if (!ok) return false;
    out = std::move(list);
    return true;
  }

  bool part(Part& p, int depth) {
    if (!peekIs('{')) return false;
    unsigned seen = 0;
    std::string content;
    bool ok = members(depth, [&](std::string_view key, int d) {
      if (key == "text") return once(seen, 1) && string(content);  // null would leave no content
      if (key == "filename") return once(seen, 2) && text(p.filename);
      if (key == "mediaType") return once(seen, 4) && text(p.mediaType);
      if (key == "metadata") return once(seen, 8) && metadata(p.metadata, d);
      if (key == "raw" || key == "url" || key == "data") return false;
      return value(nullptr, d);
    });
    if (!ok || !(seen & 1)) return false;
    p.content = TextContent{std::move(content)};
    return true;
  }

  // ---- fields ---------------------------------------------------------------------------------------

  // A text field: a string, or null for none.
  bool text(std::string& out) { return null() || string(out); }

  bool flag(bool& out) {
    skipSpace();
    if (literal("true")) {
      out = true;
      return true;
    }
    return literal("false") || literal("null");
  }

  // A list of texts, or null (a list never set); a null item reads as empty text.
  bool texts(List<std::string>& out, int depth) {
    if (null()) return true;
    List<std::string> list = List<std::string>::emptySet();
    bool ok = elements(depth, [&](int) {
      std::string item;
      if (!text(item)) return false;
      list.push_back(std::move(item));
      return true;
    });
    if (!ok) return false;
    out = std::move(list);
    return true;
  }

  // An object of any values, or null (none). A key given twice keeps its last value, as in a document.
  bool metadata(Metadata& out, int depth) {
    if (null()) return true;
    if (!peekIs('{')) return false;
    Metadata m;
    bool ok = members(depth, [&](std::string_view key, int d) {
      Json v;
      if (!value(&v, d)) return false;
      m.insert_or_assign(std::string(key), std::move(v));
      return true;
    });
    if (!ok) return false;
    out = std::move(m);
    return true;
  }

  // ---- JSON -----------------------------------------------------------------------------------------

  // Any value, built into *out unless out is null (then only checked).
  bool value(Json* out, int depth) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (out) *out = Json::object();
        return members(depth, [&](std::string_view key, int d) {
          if (!out) return value(nullptr, d);
          Json v;
          if (!value(&v, d)) return false;
          (*out)[std::string(key)] = std::move(v);
          return true;
        });
      }
      case '[': {
        if (out) *out = Json::array();
        return elements(depth, [&](int d) {
          if (!out) return value(nullptr, d);
          Json v;
          if (!value(&v, d)) return false;
          out->push_back(std::move(v));
          return true;
        });
      }
      case '"': {
        std::string s;
        if (!string(s)) return false;
        if (out) *out = std::move(s);
        return true;
      }
      case 't':
        if (out) *out = true;
        return literal("true");
      case 'f':
        if (out) *out = false;
        return literal("false");
      case 'n':
        if (out) *out = nullptr;
        return literal("null");
      default:
        return integer(out);
    }
  }

  // An integer of at most 18 digits; a fraction or exponent is declined. Stored as a document stores it:
  // unsigned when not negative.
  bool integer(Json* out) {
    bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    const char* start = p_;
    uint64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + uint64_t(*p_++ - '0');
    }
    if (p_ - start > 18) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (out) *out = negative ? Json(-static_cast<int64_t>(v)) : Json(v);
    return true;
  }

  // An object: onMember(key, depth) reads each member's value.
  template <class F>
  bool members(int depth, F&& onMember) {
    if (depth >= kMaxEventTextDepth || !take('{')) return false;
    if (take('}')) return true;
    std::string escaped;  // a key written with escapes, decoded
    do {
      std::string_view key;
      if (!peekIs('"') || !name(key, escaped) || !take(':')) return false;
      if (!onMember(key, depth + 1)) return false;
    } while (take(','));
    return take('}');
  }

  // A member name: a view of the text when it has no escapes and is plain ASCII, else decoded into
  // `escaped`.
  bool name(std::string_view& key, std::string& escaped) {
    const char* start = p_ + 1;
    const char* q = start;
    while (q < end_ && kPlain[static_cast<unsigned char>(*q)]) ++q;
    if (q < end_ && *q == '"') {
      key = std::string_view(start, size_t(q - start));
      p_ = q + 1;
      return true;
    }
    if (!string(escaped)) return false;
    key = escaped;
    return true;
  }

  // An array: onElement(depth) reads each element.
  template <class F>
  bool elements(int depth, F&& onElement) {
    if (depth >= kMaxEventTextDepth || !take('[')) return false;
    if (take(']')) return true;
    do {
      if (!onElement(depth + 1)) return false;
    } while (take(','));
    return take(']');
  }

  // A string (the reader is before its opening quote). Escapes are decoded; bytes past ASCII must form
  // well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
  bool string(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (!utf8(out)) {
        return false;
      }
    }
  }

  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, cp);
    return true;
  }

  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        cp |= uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        cp |= uint32_t(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // One multi-byte UTF-8 sequence, copied when well formed.
  bool utf8(std::string& out) {
    auto byte = [this](size_t i) { return static_cast<unsigned char>(p_[i]); };
    unsigned char lead = byte(0);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (size_t(end_ - p_) < n) return false;
    if (byte(1) < lo || byte(1) > hi) return false;
    for (size_t i = 2; i < n; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
    }
    out.append(p_, n);
    p_ += n;
    return true;
  }

  // ---- tokens ---------------------------------------------------------------------------------------

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool peekIs(char c) {
    skipSpace();
    return p_ < end_ && *p_ == c;
  }
  bool take(char c) {
    if (!peekIs(c)) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    skipSpace();
    if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }
  // A null value, taken when it is next.
  bool null() { return literal("null"); }
  // Marks a known member as read; false when it was read before (a document keeps the last of them).
  static bool once(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<Event> decodeEventText(std::string_view text, EventTextForm form) {
  EventTextReader reader(text);
  std::optional<Event> event;
  bool ok = form == EventTextForm::kJsonRpcResponse ? reader.jsonRpcResponse(event)
                                                    : reader.streamResponse(event, 0, true);
  if (!ok || !event || !reader.atEnd()) return std::nullopt;
  return event;
}

}  // namespace kivo::protocol::model
