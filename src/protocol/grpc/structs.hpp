// JSON values (metadata maps, data parts, params) to and from protobuf Struct and Value. Internal to
// the gRPC transports.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace kivo::protocol::grpc::detail {

// Any JSON value to a protobuf Value. Fails on strings (or object keys) that are not valid UTF-8 and on
// binary values, which a protobuf Value cannot carry.
Result<google::protobuf::Value> toProtoValue(const nlohmann::json& v);
// A JSON object (or null, giving an empty Struct) to a protobuf Struct.
Result<google::protobuf::Struct> toProtoStruct(const nlohmann::json& obj);

// Back to JSON. Numbers that are whole and exactly representable come back as integers, so that a
// count sent as 3 is not shown as 3.0.
nlohmann::json fromProtoValue(const google::protobuf::Value& v);
nlohmann::json fromProtoStruct(const google::protobuf::Struct& s);

}  // namespace kivo::protocol::grpc::detail
