/*
 * Turns the Info and Handshake structs into JSON text and back, and builds client TLS settings
 * from a PEM text. The writers fill an ordered JSON object and dump it compactly. The readers
 * first insist on a JSON object, then fetch text members through one shared helper and stop at the
 * first error; keys they don't ask for are ignored.
 */
#include "devkit/clitransport/clitransport.hpp"

#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cacert/cacert.hpp"

namespace kivo::devkit::clitransport {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string dumpCompact(const OrderedJson& j) {
  // Indent -1 puts everything on one line; the replace handler swaps invalid UTF-8 for U+FFFD,
  // where the default handler would throw.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Reads the text member `key` of `obj` into `out`: absent or null leaves it empty.
Error readText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The message gives the key and the JSON type but not the value, so a malformed token isn't
  // echoed.
  if (!it->is_string()) return errorf("{} must be a text, not {}", quote(key), it->type_name());
  out = it->get<std::string>();
  return {};
}

Result<Json> parseObject(std::string_view text) {
  auto doc = parseJsonDocument(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return errorf("want a JSON object, got {}", doc->type_name());
  return doc.take();
}

Result<Endpoint> readEndpoint(const Json& j) {
  if (!j.is_object()) return errorf("\"payload\" must be an object, not {}", j.type_name());
  Endpoint e;
  // Presence isn't checked here: a payload of {} is accepted, and its fields stay as Endpoint
  // initialises them.
  for (auto [key, field] :
       {std::pair{"address", &e.address}, std::pair{"binding", &e.binding},
        std::pair{"protocol", &e.protocol}, std::pair{"token", &e.token}, std::pair{"certPem", &e.certPem}}) {
    if (Error err = readText(j, key, *field)) return err;
  }
  return e;
}

}  // namespace

std::string infoJson(const Info& info) {
  OrderedJson j;
  j["name"] = info.name;
  j["version"] = info.version;
  // Empty optional texts are left out, which parseInfo reads the same as an empty text; name and
  // version are written even when empty.
  if (!info.description.empty()) j["description"] = info.description;
  if (!info.protocol.empty()) j["protocol"] = info.protocol;
  if (!info.binding.empty()) j["binding"] = info.binding;
  return dumpCompact(j);
}

std::string handshakeLine(const Handshake& handshake) {
  OrderedJson j;
  j["success"] = handshake.success;
  if (!handshake.error.empty()) j["error"] = handshake.error;
  if (handshake.payload) {
    const Endpoint& e = *handshake.payload;
    OrderedJson p;
    p["address"] = e.address;
    p["binding"] = e.binding;
    p["protocol"] = e.protocol;
    p["token"] = e.token;
    if (!e.certPem.empty()) p["certPem"] = e.certPem;
    j["payload"] = std::move(p);
  }
  // dump() escapes line feeds inside texts, so the document is one line.
  return dumpCompact(j) + "\n";
}

Result<Info> parseInfo(std::string_view text) {
  auto obj = parseObject(text);
  if (!obj) return obj.error();
  Info info;
  for (auto [key, field] : {std::pair{"name", &info.name}, std::pair{"version", &info.version},
                            std::pair{"description", &info.description},
                            std::pair{"protocol", &info.protocol}, std::pair{"binding", &info.binding}}) {
    if (Error err = readText(*obj, key, *field)) return err;
  }
  return info;
}

Result<Handshake> parseHandshake(std::string_view text) {
  auto obj = parseObject(text);
  if (!obj) return obj.error();
  Handshake h;
  // An absent or null "success" isn't an error: the field keeps the value Handshake starts with.
  if (auto it = obj->find("success"); it != obj->end() && !it->is_null()) {
    if (!it->is_boolean()) return errorf("\"success\" must be a boolean, not {}", it->type_name());
    h.success = it->get<bool>();
  }
  if (Error err = readText(*obj, "error", h.error)) return err;
  // Null counts as no payload, while {} sets one.
  if (auto it = obj->find("payload"); it != obj->end() && !it->is_null()) {
    auto endpoint = readEndpoint(*it);
    if (!endpoint) return endpoint.error();
    h.payload = endpoint.take();
  }
  return h;
}

Result<TlsClientSettings> clientTlsConfig(std::string_view pem) {
  auto pool = cacert::parse(pem);
  // A parse failure and a parse that finds zero certificates give the same message; the cause from
  // cacert::parse is dropped.
  if (!pool || pool->count == 0) return Error::msg("no valid certificate found in PEM block");
  return TlsClientSettings{.rootsPem = pool->pem, .tls12Minimum = true};
}

}  // namespace kivo::devkit::clitransport
