/*
 * Translates between nlohmann JSON and protobuf's Struct and Value by walking the tree
 * recursively. In each direction the value function and the struct function call each other, one
 * handling a single node and the other the members of an object. Towards protobuf, the first bad
 * string, key or binary value stops the walk, and its error is passed up unchanged in place of a
 * partial result. The way back cannot fail, since each kind of Value has a JSON form. There is no
 * shared state, and the recursion goes as deep as the input is nested.
 */
#include "protocol/grpc/structs.hpp"

#include <cmath>

#include "base/strings.hpp"

namespace kivo::protocol::grpc::detail {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // n counts the continuation bytes that must follow the lead byte, and cp starts with the
    // payload bits of that lead byte.
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so a sequence cut off by the end is refused
    // before it is read. For the two bytes E2 82, n is 2 and 0 + 2 >= 2 fails the string.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Each length has a smallest code point that needs it; anything below is an overlong form. C0
    // 80 decodes to 0 with n = 1, and 0 < 0x80 refuses it.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

Error badUtf8(const std::string& s) {
  return Error::msg("invalid UTF-8 in string: " + quote(s));
}

}  // namespace

Result<google::protobuf::Value> toProtoValue(const nlohmann::json& v) {
  google::protobuf::Value out;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.set_null_value(google::protobuf::NULL_VALUE);
      break;
    case nlohmann::json::value_t::boolean:
      out.set_bool_value(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // A protobuf Value holds every number as a double, so integers beyond 2^53 may be rounded
      // here.
      out.set_number_value(v.get<double>());
      break;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!validUtf8(s)) return badUtf8(s);
      out.set_string_value(s);
      break;
    }
    case nlohmann::json::value_t::array: {
      // Taking the mutable list before the loop selects the list kind even when there are no
      // items, so [] arrives as an empty list and not as an unset Value.
      auto* list = out.mutable_list_value();
      for (const auto& item : v) {
        auto pv = toProtoValue(item);
        if (!pv) return pv.error();
        *list->add_values() = pv.take();
      }
      break;
    }
    case nlohmann::json::value_t::object: {
      auto st = toProtoStruct(v);
      if (!st) return st.error();
      *out.mutable_struct_value() = st.take();
      break;
    }
    case nlohmann::json::value_t::binary:
      return Error::msg("invalid type: binary data");
  }
  return out;
}

Result<google::protobuf::Struct> toProtoStruct(const nlohmann::json& obj) {
  google::protobuf::Struct out;
  if (obj.is_null()) return out;
  if (!obj.is_object())
    return Error::msg(std::string("invalid type: ") + obj.type_name() + ", want an object");
  for (const auto& [key, value] : obj.items()) {
    if (!validUtf8(key)) return badUtf8(key);
    auto pv = toProtoValue(value);
    if (!pv) return pv.error();
    (*out.mutable_fields())[key] = pv.take();
  }
  return out;
}

nlohmann::json fromProtoValue(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kBoolValue:
      return v.bool_value();
    case google::protobuf::Value::kNumberValue: {
      double d = v.number_value();
      constexpr double kExact = 9007199254740992.0;  // 2^53
      // Up to 2^53 in magnitude every whole number has its own double, so the integer is certain;
      // above that, neighbours share one and the double is kept. 3.0 becomes 3, while 2.5 stays as
      // it is. The finite and range checks also keep the cast to int64_t defined.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kExact) return static_cast<int64_t>(d);
      return d;
    }
    case google::protobuf::Value::kStringValue:
      return v.string_value();
    case google::protobuf::Value::kListValue: {
      auto arr = nlohmann::json::array();
      for (const auto& item : v.list_value().values()) arr.push_back(fromProtoValue(item));
      return arr;
    }
    case google::protobuf::Value::kStructValue:
      return fromProtoStruct(v.struct_value());
    case google::protobuf::Value::kNullValue:
    // A Value with no kind set reads as JSON null, the same as an explicit null.
    case google::protobuf::Value::KIND_NOT_SET:
      break;
  }
  return nullptr;
}

nlohmann::json fromProtoStruct(const google::protobuf::Struct& s) {
  auto obj = nlohmann::json::object();
  for (const auto& [key, value] : s.fields()) obj[key] = fromProtoValue(value);
  return obj;
}

}  // namespace kivo::protocol::grpc::detail
