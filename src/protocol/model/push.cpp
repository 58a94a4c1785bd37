/*
 * Converts push configurations and their authentication to and from JSON. Each toJson names the
 * members for Writer and the matching fromJson names the same ones for Reader, so a new field must
 * be added to both. Optional members go through opt, the others through put.
 */
#include "protocol/model/push.hpp"

#include "protocol/model/codec.hpp"

namespace kivo::protocol::model {

using detail::Reader;
using detail::Writer;

OrderedJson toJson(const PushAuthInfo& a) {
  return Writer().opt("credentials", a.credentials).put("scheme", a.scheme).done();
}

template <>
Result<PushAuthInfo> fromJson<PushAuthInfo>(const Json& j) {
  PushAuthInfo a;
  Reader r(j, "PushAuthInfo");
  r.field("credentials", a.credentials).field("scheme", a.scheme);
  // The error is tested once after all fields, and a failure returns no partly filled record.
  if (r.error()) return r.error();
  return a;
}

OrderedJson toJson(const PushConfig& c) {
  return Writer()
      .opt("tenant", c.tenant)
      .put("taskId", c.taskId)
      .opt("id", c.id)
      .opt("authentication", c.authentication)
      .opt("token", c.token)
      .put("url", c.url)
      .done();
}

template <>
Result<PushConfig> fromJson<PushConfig>(const Json& j) {
  PushConfig c;
  Reader r(j, "PushConfig");
  r.field("tenant", c.tenant)
      .field("taskId", c.taskId)
      .field("id", c.id)
      .field("authentication", c.authentication)
      .field("token", c.token)
      .field("url", c.url);
  if (r.error()) return r.error();
  return c;
}

}  // namespace kivo::protocol::model
