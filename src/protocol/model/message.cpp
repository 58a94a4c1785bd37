/*
 * Builds messages and parts and converts them to and from JSON. A part's content is a variant, and
 * the JSON member name tells which kind it holds, so writing visits the variant while reading
 * probes for each name and counts the matches. Exactly one match is accepted. Messages list their
 * members through Writer and Reader.
 */
#include "protocol/model/message.hpp"

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/uuid.hpp"
#include "protocol/model/codec.hpp"

namespace kivo::protocol::model {

using detail::Reader;
using detail::Where;
using detail::Writer;

namespace {
// The accessors return references, so a part of another kind needs an object that outlives the
// call, not a temporary.
const std::string kEmptyString;
// A default-constructed Json is null, so data() gives null both for another kind and for data that
// is null.
const Json kNullJson;
}  // namespace

const std::string& Part::text() const {
  const auto* c = std::get_if<TextContent>(&content);
  return c ? c->text : kEmptyString;
}

const std::string& Part::raw() const {
  const auto* c = std::get_if<RawContent>(&content);
  return c ? c->bytes : kEmptyString;
}

const Json& Part::data() const {
  const auto* c = std::get_if<DataContent>(&content);
  return c ? c->value : kNullJson;
}

const std::string& Part::url() const {
  const auto* c = std::get_if<URLContent>(&content);
  return c ? c->url : kEmptyString;
}

Part textPart(std::string text) {
  return Part{TextContent{std::move(text)}, {}, {}, {}};
}
Part rawPart(std::string bytes) {
  return Part{RawContent{std::move(bytes)}, {}, {}, {}};
}
Part dataPart(Json value) {
  return Part{DataContent{std::move(value)}, {}, {}, {}};
}
Part urlPart(std::string url) {
  return Part{URLContent{std::move(url)}, {}, {}, {}};
}

std::string newId() {
  return uuidV7();
}

Message newMessage(MessageRole role, List<Part> parts) {
  Message m;
  // Only the id, role and parts are filled; contextId and taskId stay empty for the caller to set.
  m.messageId = newId();
  m.role = std::move(role);
  m.parts = std::move(parts);
  return m;
}

// ---- JSON -------------------------------------------------------------------------------------------

OrderedJson toJson(const MessageRole& role) {
  return role.string();
}

template <>
Result<MessageRole> fromJson<MessageRole>(const Json& j) {
  std::string s;
  if (Error e = detail::decode(j, s, Where{"MessageRole", {}})) return e;
  // string() writes this name for an empty role, so clearing it makes a default role compare equal
  // after a round trip.
  if (s == "ROLE_UNSPECIFIED") s.clear();
  return MessageRole(std::move(s));
}

OrderedJson toJson(const Part& part) {
  OrderedJson o = OrderedJson::object();
  std::visit(
      [&o](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TextContent>) {
          o["text"] = c.text;
        } else if constexpr (std::is_same_v<C, RawContent>) {
          o["raw"] = base64Encode(c.bytes);
        } else if constexpr (std::is_same_v<C, DataContent>) {
          o["data"] = OrderedJson(c.value);
        } else {
          // Empty text is still written as a member, but an empty URL is not; the reader likewise
          // does not count an empty url.
          if (!c.url.empty()) o["url"] = c.url;
        }
      },
      part.content);
  if (!part.filename.empty()) o["filename"] = part.filename;
  if (!part.mediaType.empty()) o["mediaType"] = part.mediaType;
  if (!part.metadata.empty()) o["metadata"] = detail::encode(part.metadata);
  return o;
}

template <>
Result<Part> fromJson<Part>(const Json& j) {
  Part p;
  Reader r(j, "Part");
  r.field("filename", p.filename).field("mediaType", p.mediaType).field("metadata", p.metadata);
  if (r.error()) return r.error();

  // Which members count as content: "text" and "raw" whenever present, "url" only when not empty,
  // "data" when present unless it is null beside another content.
  int count = 0;
  // has is false for null, so a null "text" is not counted as content.
  if (r.has("text")) {
    std::string text;
    r.field("text", text);
    p.content = TextContent{std::move(text)};
    ++count;
  }
  if (r.has("raw")) {
    std::string encoded;
    r.field("raw", encoded);
    // Stops on a "raw" of the wrong type before any base64 decoding.
    if (r.error()) return r.error();
    Result<std::string> bytes = base64Decode(encoded);
    if (!bytes) return bytes.error();
    p.content = RawContent{bytes.take()};
    ++count;
  }
  if (r.has("url")) {
    std::string url;
    r.field("url", url);
    if (!url.empty()) {
      p.content = URLContent{std::move(url)};
      ++count;
    }
  }
  // Must come after the other kinds because it depends on count. {"data": null} alone gives null
  // data, while {"text": "a", "data": null} stays text. With "data": 1 beside the text, count
  // becomes 2 and the part is refused. get is used because has would hide the null.
  if (const Json* data = r.get("data"); data != nullptr && (count == 0 || !data->is_null())) {
    p.content = DataContent{*data};
    ++count;
  }
  // Tested before the counts, so a "url" of the wrong type reports that error and not an unknown
  // content type.
  if (r.error()) return r.error();
  // The listed keys show what the part held instead: {"foo": 1} reaches this error with foo in the
  // list.
  if (count == 0) return errorf("unknown part content type: {}", detail::keyList(j));
  if (count > 1) return errorf("expected exactly one of text, raw, data, or url, got {}", count);
  return p;
}

OrderedJson toJson(const Message& m) {
  // The order of these calls is the order of the keys in the JSON.
  return Writer()
      .put("messageId", m.messageId)
      .opt("contextId", m.contextId)
      .opt("extensions", m.extensions)
      .opt("metadata", m.metadata)
      .put("parts", m.parts)
      .opt("referenceTaskIds", m.referenceTaskIds)
      .put("role", m.role)
      .opt("taskId", m.taskId)
      .done();
}

template <>
Result<Message> fromJson<Message>(const Json& j) {
  Message m;
  Reader r(j, "Message");
  r.field("messageId", m.messageId)
      .field("contextId", m.contextId)
      .field("extensions", m.extensions)
      .field("metadata", m.metadata)
      .field("parts", m.parts)
      .field("referenceTaskIds", m.referenceTaskIds)
      .field("role", m.role)
      .field("taskId", m.taskId);
  // One test covers the whole chain, so a message with a failed field is not returned.
  if (r.error()) return r.error();
  return m;
}

}  // namespace kivo::protocol::model
