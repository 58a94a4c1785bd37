// Messages and their parts: the content that the client and an agent exchange.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "protocol/model/json.hpp"

namespace kivo::protocol::model {

// Who sent a message. Holds the wire name; empty means unspecified. Reading "ROLE_UNSPECIFIED" gives
// empty; any other string is kept unchanged.
struct MessageRole {
  std::string value;

  MessageRole() = default;
  explicit MessageRole(std::string wire) : value(std::move(wire)) {}

  bool empty() const { return value.empty(); }
  // The wire name; "ROLE_UNSPECIFIED" when empty.
  std::string string() const { return value.empty() ? "ROLE_UNSPECIFIED" : value; }
  friend bool operator==(const MessageRole&, const MessageRole&) = default;
};

inline const MessageRole kRoleUser{"ROLE_USER"};
inline const MessageRole kRoleAgent{"ROLE_AGENT"};

// The four content kinds of a part.
struct TextContent {
  std::string text;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};
struct RawContent {
  std::string bytes;  // raw bytes, written as padded standard base64
  friend bool operator==(const RawContent&, const RawContent&) = default;
};
struct DataContent {
  Json value;  // any JSON value, null included
  friend bool operator==(const DataContent&, const DataContent&) = default;
};
struct URLContent {
  std::string url;
  friend bool operator==(const URLContent&, const URLContent&) = default;
};
using PartContent = std::variant<TextContent, RawContent, DataContent, URLContent>;

// One piece of content of a message or artifact: exactly one content kind plus optional file name,
// media type and metadata.
struct Part {
  PartContent content;
  std::string filename;   // opt
  std::string mediaType;  // opt
  Metadata metadata;      // opt

  bool isText() const { return std::holds_alternative<TextContent>(content); }
  bool isRaw() const { return std::holds_alternative<RawContent>(content); }
  bool isData() const { return std::holds_alternative<DataContent>(content); }
  bool isURL() const { return std::holds_alternative<URLContent>(content); }
  // The content when it is of that kind, an empty value otherwise.
  const std::string& text() const;
  const std::string& raw() const;
  const Json& data() const;
  const std::string& url() const;

  const Metadata& meta() const { return metadata; }
  void setMeta(const std::string& key, Json value) { metadata[key] = std::move(value); }
  friend bool operator==(const Part&, const Part&) = default;
};

Part textPart(std::string text);
Part rawPart(std::string bytes);
Part dataPart(Json value);
Part urlPart(std::string url);

struct Message {
  std::string messageId;
  std::string contextId;         // opt
  List<std::string> extensions;  // opt; extension URIs
  Metadata metadata;             // opt
  List<Part> parts;
  List<std::string> referenceTaskIds;  // opt
  MessageRole role;
  std::string taskId;  // opt

  TaskInfo taskInfo() const { return {taskId, contextId}; }
  const Metadata& meta() const { return metadata; }
  void setMeta(const std::string& key, Json value) { metadata[key] = std::move(value); }
  friend bool operator==(const Message&, const Message&) = default;
};

// A new message with a fresh identifier (UUID v7).
Message newMessage(MessageRole role, List<Part> parts);
// A fresh identifier for a message or artifact: a UUID v7, 36 lowercase characters.
std::string newId();

OrderedJson toJson(const MessageRole& role);
OrderedJson toJson(const Part& part);
OrderedJson toJson(const Message& message);

template <>
Result<MessageRole> fromJson<MessageRole>(const Json& j);
template <>
Result<Part> fromJson<Part>(const Json& j);
template <>
Result<Message> fromJson<Message>(const Json& j);

}  // namespace kivo::protocol::model
