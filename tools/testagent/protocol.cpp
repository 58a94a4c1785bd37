/*
 * Holds the fixed tables and the conversions that the server's bindings share. An operation name
 * is looked up in one table, which gives the name of a request record; that name selects a schema,
 * and validation walks the JSON against it recursively, returning an empty Fault when all is well.
 * A Fault carries a reason string, and the error table turns it into the JSON-RPC, HTTP and
 * google.rpc codes when an answer is written. The tables never change, so pointers into them stay
 * valid for the whole run. The random generator behind newId is the one piece of changing state
 * and has its own lock.
 */
#include "protocol.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace kivo::testagent {

namespace {

// The size is spelt out, so a new row needs a new count. A count larger than the rows would leave
// rows with an empty reason, which a lookup for an empty reason would then match.
constexpr std::array<ErrorKind, 17> kKinds{{
    {"PARSE_ERROR", "parse error", -32700, 400, "INVALID_ARGUMENT"},
    {"INVALID_REQUEST", "invalid request", -32600, 400, "INVALID_ARGUMENT"},
    {"METHOD_NOT_FOUND", "method not found", -32601, 404, "UNIMPLEMENTED"},
    {"INVALID_PARAMS", "invalid params", -32602, 400, "INVALID_ARGUMENT"},
    {"INTERNAL_ERROR", "internal error", -32603, 500, "INTERNAL"},
    {"SERVER_ERROR", "server error", -32000, 500, "INTERNAL"},
    {"TASK_NOT_FOUND", "task not found", -32001, 404, "NOT_FOUND"},
    {"TASK_NOT_CANCELABLE", "task cannot be canceled", -32002, 409, "FAILED_PRECONDITION"},
    {"PUSH_NOTIFICATION_NOT_SUPPORTED", "push notification not supported", -32003, 400,
     "FAILED_PRECONDITION"},
    {"UNSUPPORTED_OPERATION", "this operation is not supported", -32004, 400, "FAILED_PRECONDITION"},
    {"CONTENT_TYPE_NOT_SUPPORTED", "incompatible content types", -32005, 415, "INVALID_ARGUMENT"},
    {"INVALID_AGENT_RESPONSE", "invalid agent response", -32006, 502, "INTERNAL"},
    {"EXTENDED_AGENT_CARD_NOT_CONFIGURED", "extended card not configured", -32007, 400,
     "FAILED_PRECONDITION"},
    {"EXTENSION_SUPPORT_REQUIRED", "extension support required", -32008, 400, "FAILED_PRECONDITION"},
    {"VERSION_NOT_SUPPORTED", "this version is not supported", -32009, 400, "FAILED_PRECONDITION"},
    {"UNAUTHENTICATED", "unauthenticated", -31401, 401, "UNAUTHENTICATED"},
    {"UNAUTHORIZED", "permission denied", -31403, 403, "PERMISSION_DENIED"},
}};

// isTerminal and isInterrupted repeat some of these strings, so a new state has to be considered
// in all three places. Submitted and working belong to neither group.
constexpr std::array<std::string_view, 8> kStates{
    "TASK_STATE_SUBMITTED", "TASK_STATE_WORKING", "TASK_STATE_INPUT_REQUIRED", "TASK_STATE_AUTH_REQUIRED",
    "TASK_STATE_COMPLETED", "TASK_STATE_FAILED",  "TASK_STATE_CANCELED",       "TASK_STATE_REJECTED",
};

}  // namespace

// The match is exact and case-sensitive, and the pointer refers to the static table, so callers
// may keep it and must not free it.
const ErrorKind* findErrorKind(std::string_view reason) {
  for (const auto& k : kKinds)
    if (k.reason == reason) return &k;
  return nullptr;
}

const ErrorKind& errorKind(std::string_view reason) {
  const ErrorKind* k = findErrorKind(reason);
  // The second lookup is dereferenced unchecked, so the INTERNAL_ERROR row must stay in the table.
  // An empty reason ends up there too.
  return k ? *k : *findErrorKind("INTERNAL_ERROR");
}

json errorInfo(std::string_view reason) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array.
  return json{{"@type", kErrorInfoType}, {"reason", reason}, {"domain", kErrorDomain}};
}

std::string faultMessage(const Fault& f) {
  // A Fault with reason TASK_NOT_FOUND and no message yields "task not found".
  return f.message.empty() ? std::string(errorKind(f.reason).text) : f.message;
}

std::string newId() {
  static std::mutex mu;
  // Seeded once, on the first call; the language makes that initialisation thread-safe, but not
  // the draws that follow, hence the mutex.
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi, lo;
  {
    // The lock covers just the two draws; the formatting below works on locals.
    std::lock_guard lock(mu);
    hi = rng();
    lo = rng();
  }
  // Bits 12 to 15 are replaced by 4, so low bits of 0xabcd become 0x4bcd and the third group
  // starts with 4.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b; a leading f turns
  // into b.
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
  // Holds 32 hex digits, 4 hyphens and the terminating zero.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

std::string formatTimestamp(Timestamp t) {
  // The cast drops anything finer than a millisecond, rounding toward zero.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division and remainder round toward zero, so times before 1970 can give a negative remainder.
  // For -1 ms, secs is 0 and frac is -1; the adjustment makes them -1 and 999, which prints as
  // 23:59:59.999 on the last day of 1969.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  // The reentrant form fills a local tm; plain gmtime shares one static buffer between threads.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string nowTimestamp() {
  return formatTimestamp(std::chrono::system_clock::now());
}

std::optional<Timestamp> parseTimestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  std::string s(text);
  // `used` starts at 0 because sscanf leaves it alone if it stops before reaching %n.
  int y, mo, d, h, mi, sec, used = 0;
  // The widths in the format are upper limits, so the consumed length is checked as well:
  // 2024-1-02T03:04:05 yields six numbers but consumes 18 characters, and is refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6 ||
      used != 19)
    return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
    // digits the scale is 0, and further digits are accepted but add nothing.
    long long scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om, n = 0;
    // Five consumed characters means HH:MM in full; "+2:00" consumes four and is refused.
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d%n", &oh, &om, &n) != 2 || n != 5) return std::nullopt;
    // Seconds ahead of UTC, subtracted further down: 12:00:00+02:00 gives 7200 and so 10:00:00
    // UTC.
    offset = (oh * 3600L + om * 60L) * (s[pos] == '+' ? 1 : -1);
    // Skips the sign and the five characters of HH:MM.
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Leftover text after the zone is refused. A seconds value of 60 is let through for leap
  // seconds; timegm carries it into the next minute.
  if (pos != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, where mktime would apply the local time zone of the machine.
  std::time_t secs = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits (about the years 1678 to 2262); saturate beyond.
  constexpr std::time_t kLimit = 9'000'000'000;
  // 64 bits of nanoseconds hold about 9,223,372,036 seconds, so the limit leaves room for the
  // fraction added below without overflow.
  if (secs > kLimit) return Timestamp::max();
  if (secs < -kLimit) return Timestamp::min();
  return std::chrono::system_clock::from_time_t(secs) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

bool isKnownState(std::string_view state) {
  for (auto s : kStates)
    if (s == state) return true;
  return false;
}

bool isTerminal(std::string_view state) {
  return state == "TASK_STATE_COMPLETED" || state == "TASK_STATE_FAILED" || state == "TASK_STATE_CANCELED" ||
         state == "TASK_STATE_REJECTED";
}

bool isInterrupted(std::string_view state) {
  return state == "TASK_STATE_INPUT_REQUIRED" || state == "TASK_STATE_AUTH_REQUIRED";
}

// ---- operations ----

namespace {
// Each record name here must be a key of schemas(), because validation looks it up with at(),
// which throws when it is missing. The streaming flag decides whether the server answers with one
// result or with a stream of events.
constexpr Operation kOperations[] = {
    {"SendMessage", "SendMessageRequest", false},
    {"SendStreamingMessage", "SendMessageRequest", true},
    {"GetTask", "GetTaskRequest", false},
    {"ListTasks", "ListTasksRequest", false},
    {"CancelTask", "CancelTaskRequest", false},
    {"SubscribeToTask", "SubscribeToTaskRequest", true},
    {"GetTaskPushNotificationConfig", "GetTaskPushConfigRequest", false},
    {"ListTaskPushNotificationConfigs", "ListTaskPushConfigRequest", false},
    {"CreateTaskPushNotificationConfig", "PushConfig", false},
    {"DeleteTaskPushNotificationConfig", "DeleteTaskPushConfigRequest", false},
    {"GetExtendedAgentCard", "GetExtendedAgentCardRequest", false},
};
}  // namespace

const Operation* findOperation(std::string_view name) {
  for (const auto& op : kOperations)
    if (op.name == name) return &op;
  return nullptr;
}

// ---- request shapes ----

namespace {

// How a field's value is checked. Record and RecordList recurse into another schema; the other
// kinds are settled on the spot in checkField.
enum class Type {
  String,
  Bool,
  Int,
  Object,
  Any,
  Timestamp,
  State,
  Role,
  Base64,
  StringList,
  Record,
  RecordList
};

struct Field {
  std::string_view key;
  Type type;
  // Besides having to be present and not null, a required string or record list must not be empty.
  bool required = false;
  std::string_view record = {};  // for Record and RecordList
};

// Built on first use and read-only afterwards, so threads can share it. The order of fields within
// a record decides which missing required field is reported first. PushConfig and
// PushConfigInRequest differ only in whether taskId is required.
const std::map<std::string_view, std::vector<Field>>& schemas() {
  static const std::map<std::string_view, std::vector<Field>> s{
      {"SendMessageRequest",
       {{"tenant", Type::String},
        {"configuration", Type::Record, false, "SendMessageConfig"},
        {"message", Type::Record, true, "Message"},
        {"metadata", Type::Object}}},
      {"SendMessageConfig",
       {{"acceptedOutputModes", Type::StringList},
        {"returnImmediately", Type::Bool},
        {"historyLength", Type::Int},
        {"taskPushNotificationConfig", Type::Record, false, "PushConfigInRequest"}}},
      {"Message",
       {{"messageId", Type::String, true},
        {"contextId", Type::String},
        {"extensions", Type::StringList},
        {"metadata", Type::Object},
        {"parts", Type::RecordList, true, "Part"},
        {"referenceTaskIds", Type::StringList},
        {"role", Type::Role, true},
        {"taskId", Type::String}}},
      {"Part",
       {{"text", Type::String},
        {"raw", Type::Base64},
        {"data", Type::Any},
        {"url", Type::String},
        {"filename", Type::String},
        {"mediaType", Type::String},
        {"metadata", Type::Object}}},
      {"GetTaskRequest",
       {{"tenant", Type::String}, {"id", Type::String, true}, {"historyLength", Type::Int}}},
      {"ListTasksRequest",
       {{"tenant", Type::String},
        {"contextId", Type::String},
        {"status", Type::State},
        {"pageSize", Type::Int},
        {"pageToken", Type::String},
        {"historyLength", Type::Int},
        {"statusTimestampAfter", Type::Timestamp},
        {"includeArtifacts", Type::Bool}}},
      {"CancelTaskRequest",
       {{"tenant", Type::String}, {"id", Type::String, true}, {"metadata", Type::Object}}},
      {"SubscribeToTaskRequest", {{"tenant", Type::String}, {"id", Type::String, true}}},
      {"PushConfig",
       {{"tenant", Type::String},
        {"taskId", Type::String, true},
        {"id", Type::String},
        {"authentication", Type::Record, false, "PushAuthInfo"},
        {"token", Type::String},
        {"url", Type::String, true}}},
      {"PushConfigInRequest",
       {{"tenant", Type::String},
        {"taskId", Type::String},
        {"id", Type::String},
        {"authentication", Type::Record, false, "PushAuthInfo"},
        {"token", Type::String},
        {"url", Type::String, true}}},
      {"PushAuthInfo", {{"credentials", Type::String}, {"scheme", Type::String, true}}},
      {"GetTaskPushConfigRequest",
       {{"tenant", Type::String}, {"taskId", Type::String, true}, {"id", Type::String, true}}},
      {"ListTaskPushConfigRequest",
       {{"tenant", Type::String},
        {"taskId", Type::String, true},
        {"pageSize", Type::Int},
        {"pageToken", Type::String}}},
      {"DeleteTaskPushConfigRequest",
       {{"tenant", Type::String}, {"taskId", Type::String, true}, {"id", Type::String, true}}},
      {"GetExtendedAgentCardRequest", {{"tenant", Type::String}}},
  };
  return s;
}

// `where` is the path to the offending value, which grows as validation descends, for example
// params.message.parts[0].raw.
Fault invalid(const std::string& where, const std::string& what) {
  return Fault{"INVALID_PARAMS", where + ": " + what};
}

Fault checkPartContent(const json& part, const std::string& where) {
  // Counted like a reader of the protocol counts them: an empty url is no content, a null data
  // counts only when it is the sole member.
  int count = 0;
  // Text and raw count by mere presence, even when null, unlike url and data below.
  if (part.contains("text")) ++count;
  if (part.contains("raw")) ++count;
  if (part.contains("url") && part["url"].is_string() && !part["url"].get<std::string>().empty()) ++count;
  // Has to come last, since a null data depends on the count so far: alone it makes 1, next to a
  // text it adds nothing, while a non-null data next to a text makes 2 and is refused.
  if (part.contains("data") && (count == 0 || !part["data"].is_null())) ++count;
  if (count != 1)
    return invalid(where, "a part needs exactly one of text, raw, data or url, got " + std::to_string(count));
  return {};
}

// Declared ahead because checkField and validateAt call each other.
Fault validateAt(const json& value, std::string_view record, const std::string& where);

// Checks one value against its field. The value is never null here, as validateAt skips nulls
// before calling.
Fault checkField(const json& v, const Field& f, const std::string& where) {
  const std::string at = where + "." + std::string(f.key);
  switch (f.type) {
    case Type::String:
      if (!v.is_string()) return invalid(at, "must be a string");
      if (f.required && v.get<std::string>().empty()) return invalid(at, "must not be empty");
      return {};
    case Type::Bool:
      return v.is_boolean() ? Fault{} : invalid(at, "must be true or false");
    case Type::Int:
      // A number written as 5.0 is parsed as floating point and refused. The range is not checked,
      // so negative integers pass this point.
      return v.is_number_integer() ? Fault{} : invalid(at, "must be an integer");
    case Type::Object:
      return v.is_object() ? Fault{} : invalid(at, "must be an object");
    case Type::Any:
      return {};
    case Type::Timestamp:
      if (!v.is_string() || !parseTimestamp(v.get<std::string>()))
        return invalid(at, "must be an RFC 3339 timestamp");
      return {};
    case Type::State:
      if (!v.is_string() || !isKnownState(v.get<std::string>()))
        return invalid(at, "must be a task state such as TASK_STATE_WORKING");
      return {};
    case Type::Role:
      if (!v.is_string() || (v != "ROLE_USER" && v != "ROLE_AGENT"))
        return invalid(at, "must be ROLE_USER or ROLE_AGENT");
      return {};
    case Type::Base64:
      if (!v.is_string() || !base64Decode(v.get<std::string>()))
        return invalid(at, "must be standard base64");
      return {};
    case Type::StringList:
      if (!v.is_array()) return invalid(at, "must be a list of strings");
      for (const auto& e : v)
        if (!e.is_string()) return invalid(at, "must be a list of strings");
      return {};
    case Type::Record:
      // The schemas do not refer back to themselves, so the depth of this recursion is bounded by
      // them and not by the input.
      return validateAt(v, f.record, at);
    case Type::RecordList:
      if (!v.is_array()) return invalid(at, "must be a list");
      if (f.required && v.empty()) return invalid(at, "must not be empty");
      for (size_t i = 0; i < v.size(); ++i)
        if (Fault e = validateAt(v[i], f.record, at + "[" + std::to_string(i) + "]")) return e;
      return {};
  }
  // Every enumerator returns above; this gives the function a value on all paths.
  return {};
}

// Works in two passes: first each member present is checked against the schema, then the schema is
// checked for required members that are absent. The first fault found is returned.
Fault validateAt(const json& value, std::string_view record, const std::string& where) {
  if (!value.is_object()) return invalid(where, "must be an object");
  const auto& fields = schemas().at(record);
  for (const auto& [key, v] : value.items()) {
    const Field* f = nullptr;
    for (const auto& cand : fields)
      if (cand.key == key) f = &cand;
    if (!f) return invalid(where, "unknown field \"" + key + "\"");
    // Null means absent, so it passes for an optional field and is caught by the second pass for a
    // required one.
    if (v.is_null()) continue;
    if (Fault e = checkField(v, *f, where)) return e;
  }
  for (const auto& f : fields)
    if (f.required && (!value.contains(f.key) || value[f.key].is_null()))
      return invalid(where, "missing required field \"" + std::string(f.key) + "\"");
  // Runs after the field checks, so a wrongly typed member is reported as such before the members
  // are counted.
  if (record == "Part") return checkPartContent(value, where);
  return {};
}

}  // namespace

Fault validateRecord(const json& value, std::string_view record) {
  // "params" is the root of the paths in messages, also for REST requests, whose parameters are
  // merged into one such object.
  return validateAt(value, record, "params");
}

// ---- base64 ----

namespace {
// A character's position is its 6-bit value: encoding indexes the string, decoding searches it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise spread its
    // sign bit over the neighbouring bytes.
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left fills two characters: "M" becomes "TQ==".
  if (i + 1 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left fill three characters: "Ma" becomes "TWE=".
    unsigned n =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Empty text passes and decodes to an empty string, which differs from the nullopt of a failure.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    unsigned n = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding may stand only in the last group, and only in its third or fourth place.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++pad;
        // Shifting in zero bits keeps the real characters aligned at the top of the 24 bits.
        n <<= 6;
        continue;
      }
      // Refuses a character after padding, as in "TQ=A".
      if (pad) return std::nullopt;
      auto p = kAlphabet.find(c);
      if (p == std::string_view::npos) return std::nullopt;
      n = (n << 6) | static_cast<unsigned>(p);
    }
    // The first byte is always complete; each padding character takes one byte off the end, so
    // "TQ==" yields one byte.
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

bool secretEquals(std::string_view a, std::string_view b) {
  // A length difference is noted up front, so it fails the comparison whatever the bytes are.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Differences are gathered instead of returning at the first one, so the time taken does not
  // tell how many leading characters match. The loop runs over a; positions past the end of b
  // compare with 0.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

}  // namespace kivo::testagent
