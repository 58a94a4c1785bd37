// Test helpers for AI Catalogs: a loopback server that serves documents set by the test, and builders
// for catalog documents.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "protocol/cardfetch/test_server.hpp"

namespace kivo::testing {

using CatalogJson = nlohmann::json;

// The context is created on the first call and lives until the program ends, so the reference may
// be kept.
inline const Context& bg() {
  static const Context ctx = Context::background();
  return ctx;
}

// {"specVersion": "1.0", "entries": [...]}
inline CatalogJson catalogDoc(std::vector<CatalogJson> entries) {
  // Converting the vector explicitly yields a JSON array even when it is empty, so a catalog
  // without entries has [] and not null.
  return CatalogJson{{"specVersion", "1.0"}, {"entries", CatalogJson(std::move(entries))}};
}

// The default URL is relative, so it takes its meaning from the URL of the catalog document that
// holds the entry.
inline CatalogJson agentEntry(const std::string& identifier, const std::string& url = "card.json") {
  return CatalogJson{{"identifier", identifier}, {"type", "application/a2a-agent-card+json"}, {"url", url}};
}

inline CatalogJson nestedEntry(const std::string& identifier, const std::string& url) {
  return CatalogJson{{"identifier", identifier}, {"type", "application/ai-catalog+json"}, {"url", url}};
}

// Serves whatever the test put at a path (404 elsewhere); counts the requests of every path.
class CatalogServer {
 public:
  struct Document {
    int status = 200;
    std::string body;
    std::string location;  // for redirects
  };

  CatalogServer() {
    // The handler runs on the server's side while the test thread calls put or hits, so both maps
    // are touched only under mu_. A request is counted before the lookup, which means a 404 counts
    // too.
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      auto it = docs_.find(req.path);
      if (it == docs_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, "application/json");
    });
    server_.start();
  }

  void put(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard lock(mu_);
    // Replaces what was there, which lets a test change a document between two fetches.
    docs_[path] = Document{status, body, ""};
  }
  void putDoc(const std::string& path, const CatalogJson& doc) { put(path, doc.dump()); }
  void redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mu_);
    // The location is sent as written, so it may be a relative path.
    docs_[path] = Document{302, "", location};
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path that was never requested gives 0.
    return hits_[path];
  }
  std::string url(const std::string& path) const { return server_.origin() + path; }
  std::string origin() const { return server_.origin(); }
  TestServer& server() { return server_; }
  // After this call the documents can no longer be fetched, which is how a test shows that an
  // operation works offline.
  void stop() { server_.stop(); }

 private:
  TestServer server_;
  std::mutex mu_;
  std::map<std::string, Document> docs_;
  std::map<std::string, int> hits_;
};

}  // namespace kivo::testing
