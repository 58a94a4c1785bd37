/*
 * Reads JSON values into C++ values and writes them back for the protocol records. Text is parsed
 * into a Json; a Reader then looks up members of one such value, and the decode overloads convert
 * and type-check single values. Failures come back as Error values built by typeError, which name
 * the record and key. In the other direction, encode builds OrderedJson and dumpJson turns it into
 * text.
 */
#include "protocol/model/json.hpp"

#include <limits>

#include "base/format.hpp"
#include "base/json.hpp"
#include "protocol/model/codec.hpp"
#include "protocol/model/task.hpp"

namespace kivo::protocol::model {

Result<Json> parseJson(std::string_view text) {
  Result<Json> j = parseJsonDocument(text);
  if (!j) return wrap(j.error(), "invalid JSON");
  return j;
}

std::string dumpJson(const OrderedJson& j, int indent) {
  // The false leaves non-ASCII characters unescaped. The library's default handler, strict, would
  // throw on invalid UTF-8.
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dumpJson(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace detail {

std::string_view jsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error typeError(const Json& j, const Where& w, std::string_view type) {
  std::string target(w.record);
  // Record "Part" with key "filename" gives "Part.filename". Reader's constructor passes no key,
  // so the record name stands alone.
  if (!w.key.empty()) {
    target += '.';
    target += w.key;
  }
  if (type.empty()) return errorf("json: cannot unmarshal {} into {}", jsonKind(j), target);
  return errorf("json: cannot unmarshal {} into {} of type {}", jsonKind(j), target, type);
}

std::string keyList(const Json& j) {
  std::vector<std::string> keys;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  }
  return formatList(keys);
}

Error decode(const Json& j, std::string& out, const Where& w) {
  // Null leaves out untouched, so the caller's default survives; the bool, int64 and timestamp
  // overloads do the same.
  if (j.is_null()) return {};
  if (!j.is_string()) return typeError(j, w, "string");
  out = j.get_ref<const std::string&>();
  return {};
}

Error decode(const Json& j, bool& out, const Where& w) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return typeError(j, w, "bool");
  out = j.get<bool>();
  return {};
}

Error decode(const Json& j, int64_t& out, const Where& w) {
  if (j.is_null()) return {};
  // is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked below.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return {};
  }
  // 9223372036854775807 is accepted; 9223372036854775808 falls through to the number error, as
  // does a float such as 1.0.
  if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(j.get<uint64_t>());
    return {};
  }
  if (j.is_number())
    return errorf("json: cannot unmarshal number {} into {}.{} of type int64", j.dump(), w.record, w.key);
  return typeError(j, w, "int64");
}

Error decode(const Json& j, Json& out, const Where&) {
  // Null is stored as a value here, not skipped.
  out = j;
  return {};
}

Error decode(const Json& j, Metadata& out, const Where& w) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return typeError(j, w, "map[string]any");
  Metadata m;
  for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), it.value());
  // Replaces the old entries instead of merging; a value of the wrong type has already returned
  // with out unchanged.
  out = std::move(m);
  return {};
}

Error decode(const Json& j, Timestamp& out, const Where& w) {
  if (j.is_null()) return {};
  if (!j.is_string()) return typeError(j, w, "timestamp");
  Result<Timestamp> t = parseRFC3339(j.get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return {};
}

Reader::Reader(const Json& j, std::string_view record) : json_(&j), record_(record) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    // A constructor cannot return an Error, so it is kept for the caller to test.
    err_ = typeError(j, Where{record, {}}, {});
  }
}

// The pointer refers into the Json given to the constructor, which must outlive it.
const Json* Reader::get(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

// A member that is present but null counts as missing here; get tells the two apart.
bool Reader::has(std::string_view key) const {
  const Json* v = get(key);
  return v != nullptr && !v->is_null();
}

OrderedJson encode(const Metadata& v) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, item] : v) o[k] = OrderedJson(item);
  return o;
}

OrderedJson encode(const Timestamp& v) {
  return formatRFC3339Millis(v);
}

bool isEmpty(const TaskState& v) {
  return v.empty();
}

}  // namespace detail

}  // namespace kivo::protocol::model
