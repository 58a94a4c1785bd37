// The shared vocabulary of the protocol records: JSON value types, lists that remember whether they
// were set, metadata maps, task identity, and the fromJson entry point that every record specialises.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace kivo::protocol::model {

// Any JSON value held by a record (metadata values, data parts, extension parameters). Object keys are
// kept sorted, so maps of arbitrary values are always written in key order.
using Json = nlohmann::json;
// The JSON form of a record: keys stay in the order the record writes them.
using OrderedJson = nlohmann::ordered_json;

// A list that remembers whether it was ever set. Protocol records distinguish a list that was never
// set (written as null) from one set to empty (written as []). A default-constructed list is "never
// set"; a list read from JSON [] or built from a vector is "set". Everything else behaves like
// std::vector, and the flag plays no part in comparisons.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)), set_(true) {}  // NOLINT: implicit by design

  // An empty list that is written as [] rather than null.
  static List emptySet() {
    List l;
    l.set_ = true;
    return l;
  }
  // True for an empty list that was never set: written as null.
  bool isNull() const { return !set_ && this->empty(); }
  void markSet() { set_ = true; }

  friend bool operator==(const List& a, const List& b) {
    return static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool set_ = false;
};

// A map from string keys that remembers whether it was ever set (see List).
template <class V>
class Map : public std::map<std::string, V> {
 public:
  using std::map<std::string, V>::map;
  Map() = default;
  Map(std::map<std::string, V> m) : std::map<std::string, V>(std::move(m)), set_(true) {}  // NOLINT

  static Map emptySet() {
    Map m;
    m.set_ = true;
    return m;
  }
  bool isNull() const { return !set_ && this->empty(); }
  void markSet() { set_ = true; }

  friend bool operator==(const Map& a, const Map& b) {
    return static_cast<const std::map<std::string, V>&>(a) == static_cast<const std::map<std::string, V>&>(b);
  }

 private:
  bool set_ = false;
};

// Free-form metadata: string keys to any JSON value. An empty map counts as absent.
using Metadata = std::map<std::string, Json>;

// The task a record belongs to: a task id and a context id (either may be empty).
struct TaskInfo {
  std::string taskId;
  std::string contextId;

  TaskInfo taskInfo() const { return *this; }
  friend bool operator==(const TaskInfo&, const TaskInfo&) = default;
};

// Reads a record from its JSON form. Every record header declares its specialisation. Failures carry
// the protocol's messages; nothing throws. Keys the record does not know are ignored.
template <class T>
Result<T> fromJson(const Json& j);

// Parses JSON text from outside kivo. The error reads like "invalid JSON: <what> at byte <n>", or
// "invalid JSON: nested deeper than 256 levels" (is(err, errJsonTooDeep())) for a document nested deeper
// than kMaxJsonDepth.
Result<Json> parseJson(std::string_view text);

// Parses JSON text and reads a record from it.
template <class T>
Result<T> fromJsonText(std::string_view text) {
  Result<Json> j = parseJson(text);
  if (!j) return j.error();
  return fromJson<T>(*j);
}

// Writes JSON text (compact when indent < 0). Invalid UTF-8 in strings is replaced by U+FFFD rather than
// failing, so writing never fails.
std::string dumpJson(const OrderedJson& j, int indent = -1);
std::string dumpJson(const Json& j, int indent = -1);

}  // namespace kivo::protocol::model
