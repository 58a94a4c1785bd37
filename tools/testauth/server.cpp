/*
 * Answers HTTP requests from a JSON configuration that can be replaced while the server runs. A
 * catch-all handler passes each request to Impl::handle, which deals with the control paths
 * itself, records the others and tries them against the configured entries, ending in a 404 if
 * none fits. Metadata documents are generated anew per request, and OAuth endpoints are delegated
 * to OAuthFlows. The configuration and the request list are shared between handler threads under
 * one mutex. Callers bind first, since the base URL needs the port, and then run.
 */
#include "server.hpp"

#include "flows.hpp"

#include <httplib.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::testauth {

using nlohmann::json;

namespace {

constexpr const char* kServerWellKnown = "/.well-known/oauth-authorization-server";
constexpr const char* kOpenIdWellKnown = "/.well-known/openid-configuration";
constexpr const char* kResourceWellKnown = "/.well-known/oauth-protected-resource";

// Every "{base}" in the strings of a value replaced by the server's base URL.
json withBase(const json& value, const std::string& base) {
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    for (size_t at = s.find("{base}"); at != std::string::npos; at = s.find("{base}", at + base.size())) {
      s.replace(at, 6, base);
    }
    return s;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(withBase(item, base));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    // Only values are expanded; keys are copied as they are.
    for (const auto& [key, item] : value.items()) out[key] = withBase(item, base);
    return out;
  }
  return value;
}

// A member of the wrong type counts as absent and gives the fallback, where json::value() would
// throw. flag() does the same for booleans, so the string "true" does not switch anything on.
std::string text(const json& obj, const char* key, const std::string& fallback = "") {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag(const json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Members of `overrides` replace those of `doc`; a null member removes one.
void applyOverrides(json& doc, const json& overrides) {
  if (!overrides.is_object()) return;
  for (const auto& [key, value] : overrides.items()) {
    if (value.is_null()) {
      doc.erase(key);
    } else {
      doc[key] = value;
    }
  }
}

// The metadata document of one configured authorization server.
json serverDocument(const json& server, const std::string& base) {
  // The endpoints are built from this URL even when the entry's "issuer" names another one, so the
  // document can state an issuer that differs from where it is served.
  const std::string issuer = base + text(server, "path");
  json doc = {{"issuer", text(server, "issuer", issuer)}};
  if (flag(server, "authorization", true)) doc["authorization_endpoint"] = issuer + "/authorize";
  doc["token_endpoint"] = issuer + "/token";
  if (flag(server, "device", false)) doc["device_authorization_endpoint"] = issuer + "/device";
  if (flag(server, "revocation", false)) doc["revocation_endpoint"] = issuer + "/revoke";
  doc["introspection_endpoint"] = issuer + "/introspect";
  auto methods = server.find("codeChallengeMethods");
  // Absent means S256, null leaves the member out, and anything else is copied as given, even an
  // empty list.
  if (methods == server.end()) {
    doc["code_challenge_methods_supported"] = json::array({"S256"});
  } else if (!methods->is_null()) {
    doc["code_challenge_methods_supported"] = *methods;
  }
  if (flag(server, "cimd", false)) doc["client_id_metadata_document_supported"] = true;
  if (flag(server, "iss", false)) doc["authorization_response_iss_parameter_supported"] = true;
  doc["response_types_supported"] = json::array({"code"});
  // Applied last so that the overrides can replace or remove every member generated above.
  applyOverrides(doc, server.value("metadata", json::object()));
  return doc;
}

// The paths where a server publishes its metadata: "rfc8414" (the well-known path inserted before the
// issuer's path), "appended" (after it) and "openid" (the OpenID Connect document after it).
std::vector<std::string> serverDocumentPaths(const json& server) {
  const std::string path = text(server, "path");
  std::vector<std::string> out;
  // An empty list publishes the document nowhere, and unknown names are ignored. For path
  // "/tenant", "rfc8414" gives "/.well-known/oauth-authorization-server/tenant" and "appended"
  // gives "/tenant/.well-known/oauth-authorization-server".
  json publish = server.value("publish", json::array({"rfc8414"}));
  for (const auto& where : publish) {
    if (where == "rfc8414") out.push_back(kServerWellKnown + path);
    if (where == "appended") out.push_back(path + kServerWellKnown);
    if (where == "openid") out.push_back(path + kOpenIdWellKnown);
  }
  return out;
}

std::string resourceMetadataPath(const json& resource) {
  return text(resource, "metadataPath", kResourceWellKnown + text(resource, "path"));
}

json resourceDocument(const json& resource, const std::string& base) {
  json doc = {{"resource", text(resource, "resource", base + text(resource, "path"))},
              {"authorization_servers", resource.value("authorizationServers", json::array({base}))}};
  applyOverrides(doc, resource.value("metadata", json::object()));
  return doc;
}

// Matches whole path segments: "/agent" covers "/agent" and "/agent/x" but not "/agents". An empty
// prefix or "/" covers every path.
bool under(const std::string& path, const std::string& prefix) {
  if (prefix.empty() || prefix == "/") return true;
  return path == prefix || path.rfind(prefix + "/", 0) == 0;
}

}  // namespace

json defaultConfig() {
  return json{{"servers", json::array({json{{"path", ""}, {"device", true}, {"revocation", true}}})},
              {"resources", json::array({json{{"path", "/agent"}, {"authorizationServers", {"{base}"}}}})}};
}

struct AuthServer::Impl {
  httplib::Server http;
  int port = 0;
  bool verbose = false;
  // Guards config and requests. The handlers read port and verbose without it, so those are to be
  // set before run().
  std::mutex mu;
  json config = defaultConfig();  // as given, "{base}" not yet replaced
  json requests = json::array();
  OAuthFlows flows;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Returns an expanded copy, so a request keeps working on one consistent configuration while
  // another replaces the stored one.
  json current() {
    std::lock_guard lock(mu);
    return withBase(config, base());
  }

  void record(const httplib::Request& req) {
    json entry = {{"method", req.method}, {"path", req.path}};
    if (req.has_header("Authorization")) entry["authorization"] = "<redacted>";
    if (req.has_param("grant_type")) entry["grant_type"] = req.get_param_value("grant_type");
    std::lock_guard lock(mu);
    requests.push_back(std::move(entry));
  }

  static void sendJson(httplib::Response& res, const json& doc, int status = 200) {
    res.status = status;
    res.set_content(doc.dump(), "application/json");
  }

  // The order sets the precedence: redirects and fixed documents can shadow generated metadata,
  // OAuth endpoints and resources. Within a list the first matching entry wins. Returns false,
  // with the response untouched here, when nothing matches.
  bool serveConfigured(const httplib::Request& req, httplib::Response& res) {
    const json c = current();
    const std::string& path = req.path;
    for (const auto& r : c.value("redirects", json::array())) {
      if (text(r, "path") != path) continue;
      res.status = r.value("status", 302);
      res.set_header("Location", text(r, "location"));
      return true;
    }
    for (const auto& d : c.value("documents", json::array())) {
      if (text(d, "path") != path) continue;
      // The contains() check is required because operator[] on a const object must not be given an
      // absent key. A string body is sent verbatim, so it need not be valid JSON; other values are
      // serialized.
      const json& body = d.contains("body") ? d["body"] : json();
      res.status = d.value("status", 200);
      res.set_content(body.is_string() ? body.get<std::string>() : body.dump(),
                      text(d, "contentType", "application/json"));
      return true;
    }
    for (const auto& s : c.value("servers", json::array())) {
      for (const auto& p : serverDocumentPaths(s)) {
        if (p == path) {
          sendJson(res, serverDocument(s, base()));
          return true;
        }
      }
      const std::string issuerPath = text(s, "path");
      // For issuer path "/tenant", "/tenant/token" reaches the flows as "/token". An empty issuer
      // path lets every request through, but the flows return false for an endpoint such as
      // "/tenant/token", and the loop moves on to the next server.
      if (path.rfind(issuerPath + "/", 0) == 0 &&
          flows.handle(s, base() + issuerPath, path.substr(issuerPath.size()), req, res)) {
        return true;
      }
    }
    // All metadata paths are checked before any resource is, because a resource with an empty path
    // covers everything and would otherwise answer these requests with its challenge.
    for (const auto& r : c.value("resources", json::array())) {
      if (resourceMetadataPath(r) == path) {
        sendJson(res, resourceDocument(r, base()));
        return true;
      }
    }
    for (const auto& r : c.value("resources", json::array())) {
      if (!under(path, text(r, "path"))) continue;
      res.status = r.value("status", 401);
      auto challenge = r.find("challenge");
      if (challenge == r.end()) {
        res.set_header("WWW-Authenticate", "Bearer resource_metadata=\"" + base() + resourceMetadataPath(r) + "\"");
      } else if (challenge->is_string()) {
        res.set_header("WWW-Authenticate", challenge->get<std::string>());
      } else if (challenge->is_array()) {
        // set_header adds a header instead of replacing one, so each text becomes its own
        // challenge. A null challenge matches none of the branches and sends no header.
        for (const auto& one : *challenge) res.set_header("WWW-Authenticate", one.get<std::string>());
      }
      res.set_content("{\"error\":\"unauthorized\"}", "application/json");
      return true;
    }
    return false;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (verbose) std::fprintf(stderr, "kivo-testauth: %s %s\n", req.method.c_str(), req.path.c_str());
    // The control paths are handled before record(), so a harness's own calls do not show up in
    // the list.
    if (req.path == "/_testauth/requests") {
      std::lock_guard lock(mu);
      if (req.method == "DELETE") requests = json::array();
      sendJson(res, requests);
      return;
    }
    if (req.path == "/_testauth/counts") {
      sendJson(res, flows.counts());
      return;
    }
    if (req.path == "/_testauth/config") {
      handleConfig(req, res);
      return;
    }
    record(req);
    if (!serveConfigured(req, res)) sendJson(res, {{"error", "not_found"}}, 404);
  }

  void handleConfig(const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      sendJson(res, current());
      return;
    }
    json parsed = json::parse(req.body, nullptr, false);
    // A discarded parse result is not an object, so validate() rejects malformed JSON too. On
    // failure the old configuration and the counts stay as they were.
    std::string why = validate(parsed);
    if (!why.empty()) {
      res.status = 400;
      res.set_content(why + "\n", "text/plain");
      return;
    }
    flows.resetCounts();
    std::lock_guard lock(mu);
    config = std::move(parsed);
    res.status = 204;
  }

  // Returns the reason for refusal, or an empty string when the shape is acceptable. Only the
  // lists and the kind of their entries are checked, not the members inside an entry.
  static std::string validate(const json& c) {
    if (!c.is_object()) return "the configuration must be a JSON object";
    for (const char* list : {"servers", "resources", "redirects", "documents"}) {
      if (c.contains(list) && !c[list].is_array()) return std::string(list) + " must be a list";
      for (const auto& item : c.value(list, json::array())) {
        if (!item.is_object()) return std::string("every entry of ") + list + " must be an object";
      }
    }
    return "";
  }
};

AuthServer::AuthServer() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->http.Get(".*", handler);
  impl_->http.Post(".*", handler);
  impl_->http.Put(".*", handler);
  impl_->http.Delete(".*", handler);
  // Closes each connection after one response, so idle clients do not occupy worker threads.
  impl_->http.set_keep_alive_max_count(1);
}

AuthServer::~AuthServer() = default;

// Returns the port actually bound, or -1 on failure. It is stored because base() builds every
// generated URL from it.
int AuthServer::bind(int port) {
  int bound = port == 0 ? impl_->http.bind_to_any_port("127.0.0.1")
                        : (impl_->http.bind_to_port("127.0.0.1", port) ? port : -1);
  impl_->port = bound;
  return bound;
}

std::string AuthServer::baseUrl() const {
  return impl_->base();
}

std::string AuthServer::configure(const json& config) {
  std::string why = Impl::validate(config);
  if (!why.empty()) return why;
  impl_->flows.resetCounts();
  std::lock_guard lock(impl_->mu);
  impl_->config = config;
  return "";
}

void AuthServer::setVerbose(bool verbose) {
  impl_->verbose = verbose;
}

// Blocks until stop() is called from another thread, and needs a successful bind() first.
void AuthServer::run() {
  impl_->http.listen_after_bind();
}

void AuthServer::stop() {
  impl_->http.stop();
}

}  // namespace kivo::testauth
