// Internal helpers of the record codecs: typed field decoding with type errors that name the JSON kind,
// the record and the field, and an object writer that keeps the record's key order and leaves out empty
// optional fields. Not part of the public interface of the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/boxed.hpp"
#include "base/time.hpp"
#include "protocol/model/json.hpp"

namespace kivo::protocol::model {
struct TaskState;
}

namespace kivo::protocol::model::detail {

// Where a value is being decoded: the record name and, for a field, its JSON key.
struct Where {
  std::string_view record;
  std::string_view key;
};

// "string", "number", "object", "array", "bool" or "null".
std::string_view jsonKind(const Json& j);
// "json: cannot unmarshal <kind> into <record>[.<key>] of type <type>".
Error typeError(const Json& j, const Where& w, std::string_view type);
// The keys of an object, sorted, as "%v" prints a list: "[a b]". Not an object: "[]".
std::string keyList(const Json& j);

// ---- decoding: null leaves the target as it is (except for Json, where null is a value) --------------

Error decode(const Json& j, std::string& out, const Where& w);
Error decode(const Json& j, bool& out, const Where& w);
Error decode(const Json& j, int64_t& out, const Where& w);
Error decode(const Json& j, Json& out, const Where& w);
Error decode(const Json& j, Metadata& out, const Where& w);
Error decode(const Json& j, Timestamp& out, const Where& w);

template <class T>
Error decode(const Json& j, T& out, const Where&) {
  Result<T> r = fromJson<T>(j);
  if (!r) return r.error();
  out = r.take();
  return {};
}

template <class T>
Error decode(const Json& j, std::optional<T>& out, const Where& w) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (Error e = decode(j, v, w)) return e;
  out = std::move(v);
  return {};
}

// A boxed member decodes as an optional one.
template <class T>
Error decode(const Json& j, Boxed<T>& out, const Where& w) {
  std::optional<T> value;
  if (Error e = decode(j, value, w)) return e;
  out = value ? Boxed<T>(std::move(*value)) : Boxed<T>();
  return {};
}

template <class T>
Error decode(const Json& j, List<T>& out, const Where& w) {
  if (j.is_null()) {
    out = List<T>();
    return {};
  }
  if (!j.is_array()) return typeError(j, w, "list");
  List<T> list = List<T>::emptySet();
  list.reserve(j.size());
  for (const Json& item : j) {
    T v{};
    if (Error e = decode(item, v, w)) return e;
    list.push_back(std::move(v));
  }
  out = std::move(list);
  return {};
}

template <class V>
Error decode(const Json& j, Map<V>& out, const Where& w) {
  if (j.is_null()) {
    out = Map<V>();
    return {};
  }
  if (!j.is_object()) return typeError(j, w, "map");
  Map<V> map = Map<V>::emptySet();
  for (auto it = j.begin(); it != j.end(); ++it) {
    V v{};
    if (Error e = decode(it.value(), v, w)) return e;
    map.emplace(it.key(), std::move(v));
  }
  out = std::move(map);
  return {};
}

// Reads the fields of one record from a JSON object; absent keys leave fields as they are, the first
// failure is kept and later fields are skipped.
class Reader {
 public:
  Reader(const Json& j, std::string_view record);

  template <class T>
  Reader& field(std::string_view key, T& out) {
    if (err_ || obj_ == nullptr) return *this;
    if (const Json* v = get(key)) err_ = decode(*v, out, Where{record_, key});
    return *this;
  }
  // Reads a member with its own decoder: fn(const Json&) -> Error, called when the member is present.
  template <class F>
  Reader& custom(std::string_view key, F&& fn) {
    if (err_ || obj_ == nullptr) return *this;
    if (const Json* v = get(key)) err_ = fn(*v);
    return *this;
  }
  // The raw member, or nullptr when absent (or when the input is null).
  const Json* get(std::string_view key) const;
  // True when the member is present and not null.
  bool has(std::string_view key) const;
  const Json& json() const { return *json_; }
  Error error() const { return err_; }
  void fail(Error e) {
    if (!err_) err_ = std::move(e);
  }

 private:
  const Json* json_;
  const Json* obj_ = nullptr;
  std::string_view record_;
  Error err_;
};

// ---- encoding ---------------------------------------------------------------------------------------

inline OrderedJson encode(const std::string& v) {
  return v;
}
inline OrderedJson encode(bool v) {
  return v;
}
inline OrderedJson encode(int64_t v) {
  return v;
}
inline OrderedJson encode(const Json& v) {
  return OrderedJson(v);
}
OrderedJson encode(const Metadata& v);
OrderedJson encode(const Timestamp& v);

template <class T>
OrderedJson encode(const T& v) {
  return toJson(v);
}

template <class T>
OrderedJson encode(const std::optional<T>& v) {
  return v ? encode(*v) : OrderedJson();
}

template <class T>
OrderedJson encode(const List<T>& v) {
  if (v.isNull()) return OrderedJson();
  OrderedJson a = OrderedJson::array();
  for (const T& item : v) a.push_back(encode(item));
  return a;
}

template <class V>
OrderedJson encode(const Map<V>& v) {
  if (v.isNull()) return OrderedJson();
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, item] : v) o[k] = encode(item);
  return o;
}

// Empty in the sense of an "opt" field: empty text, zero, false, absent, empty list or map.
inline bool isEmpty(const std::string& v) {
  return v.empty();
}
inline bool isEmpty(bool v) {
  return !v;
}
inline bool isEmpty(int64_t v) {
  return v == 0;
}
inline bool isEmpty(const Metadata& v) {
  return v.empty();
}
bool isEmpty(const TaskState& v);
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool isEmpty(const List<T>& v) {
  return v.empty();
}
template <class V>
bool isEmpty(const Map<V>& v) {
  return v.empty();
}
template <class K, class V>
bool isEmpty(const std::map<K, V>& v) {
  return v.empty();
}

// Writes the fields of one record in order.
class Writer {
 public:
  template <class T>
  Writer& put(const char* key, const T& v) {
    j_[key] = encode(v);
    return *this;
  }
  // Leaves the field out when it is empty.
  template <class T>
  Writer& opt(const char* key, const T& v) {
    if (!isEmpty(v)) j_[key] = encode(v);
    return *this;
  }
  Writer& putJson(const char* key, OrderedJson v) {
    j_[key] = std::move(v);
    return *this;
  }
  OrderedJson done() { return std::move(j_); }

 private:
  OrderedJson j_ = OrderedJson::object();
};

// Visitor built from lambdas, for std::visit over the closed variants of the model.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kivo::protocol::model::detail
