// libcurl, loaded when the first request needs it rather than when kivo starts.
//
// libcurl as Debian builds it pulls in some thirty shared libraries (TLS, HTTP/2, IDN, LDAP, Kerberos,
// SSH...), and mapping and relocating them costs every kivo start about 16 ms, also for the commands
// that never make an HTTP request (`kivo hook`, `version`, `config show`). So kivo is not linked with
// libcurl: this file defines the libcurl functions the transport calls, and each of them forwards to
// the real one, opened with dlopen on first use.
//
// The library opened is kivo's own libkivo-curl.so when the build made one (cmake/BundledCurl.cmake:
// Debian's libcurl source built for HTTP and HTTPS only with OpenSSL linked in, which loads four
// libraries instead of thirty-three and makes the first request about 11 ms sooner), looked for beside
// the program and in <bin>/../<libdir>/kivo; otherwise the system's libcurl.so.4. When no library can
// be opened, the constructors return null (curl_easy_init, curl_multi_init, curl_url), curl_global_init
// fails, and curlLoadError says why; the transport reports that as the request's failure.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <sys/stat.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "protocol/http/internal.hpp"

namespace kivo::protocol::http::detail {

namespace {

constexpr const char* kSystemLibrary = "libcurl.so.4";
constexpr const char* kPrivateLibrary = "libkivo-curl.so";

struct CurlApi {
  std::string error;
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easyPause)(CURL*, int);
  const char* (*easyStrerror)(CURLcode);
  void (*free)(void*);
  CURLM* (*multiInit)();
  CURLMcode (*multiCleanup)(CURLM*);
  CURLMcode (*multiAddHandle)(CURLM*, CURL*);
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multiWakeup)(CURLM*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  const char* (*multiStrerror)(CURLMcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLU* (*url)();
  void (*urlCleanup)(CURLU*);
  CURLUcode (*urlGet)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
  const char* (*urlStrerror)(CURLUcode);
};

template <class F>
void bind(void* lib, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot && error.empty()) error = std::string("libcurl lacks ") + name;
}

// Binds the functions of the library at `path`; on failure the record is empty but for its error.
CurlApi loadApiFrom(const std::string& path) {
  CurlApi a{};
  // Lazy binding: each library of the chain resolves a function on its first call instead of all of
  // them while loading, most of which kivo never calls.
  void* lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    std::string reason = why ? why : "unknown error";
    a.error = "loading " + path + ": " + std::string(trimPrefix(reason, path + ": "));
    return a;
  }
  std::string& e = a.error;
  bind(lib, "curl_global_init", a.globalInit, e);
  bind(lib, "curl_easy_init", a.easyInit, e);
  bind(lib, "curl_easy_cleanup", a.easyCleanup, e);
  bind(lib, "curl_easy_setopt", a.easySetopt, e);
  bind(lib, "curl_easy_getinfo", a.easyGetinfo, e);
  bind(lib, "curl_easy_pause", a.easyPause, e);
  bind(lib, "curl_easy_strerror", a.easyStrerror, e);
  bind(lib, "curl_free", a.free, e);
  bind(lib, "curl_multi_init", a.multiInit, e);
  bind(lib, "curl_multi_cleanup", a.multiCleanup, e);
  bind(lib, "curl_multi_add_handle", a.multiAddHandle, e);
  bind(lib, "curl_multi_remove_handle", a.multiRemoveHandle, e);
  bind(lib, "curl_multi_perform", a.multiPerform, e);
  bind(lib, "curl_multi_poll", a.multiPoll, e);
  bind(lib, "curl_multi_wakeup", a.multiWakeup, e);
  bind(lib, "curl_multi_info_read", a.multiInfoRead, e);
  bind(lib, "curl_multi_strerror", a.multiStrerror, e);
  bind(lib, "curl_slist_append", a.slistAppend, e);
  bind(lib, "curl_slist_free_all", a.slistFreeAll, e);
  bind(lib, "curl_url", a.url, e);
  bind(lib, "curl_url_cleanup", a.urlCleanup, e);
  bind(lib, "curl_url_get", a.urlGet, e);
  bind(lib, "curl_url_set", a.urlSet, e);
  bind(lib, "curl_url_strerror", a.urlStrerror, e);
  if (!e.empty()) {
    CurlApi none{};
    none.error = path + ": " + e;
    a = none;  // a partial library is no library
  }
  return a;
}

// kivo's own library where there is one, else the system's. A private library that is present but
// unusable is passed over for the system's, and its failure is reported only if that fails too.
CurlApi loadApi() {
  std::vector<std::string> candidates;
  if (auto self = process::executablePath(); self.ok()) {
    for (std::string& path : process::privateLibraryPaths(*self, kPrivateLibrary)) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) candidates.push_back(std::move(path));
    }
  }
  candidates.emplace_back(kSystemLibrary);
  std::vector<std::string> failures;
  for (const std::string& path : candidates) {
    CurlApi a = loadApiFrom(path);
    if (a.error.empty()) return a;
    failures.push_back(std::move(a.error));
  }
  CurlApi none{};
  none.error = joinStrings(failures, "; ");
  return none;
}

}  // namespace

const CurlApi& curlApi() {
  static const CurlApi api = loadApi();
  return api;
}

const std::string& curlLoadError() {
  return curlApi().error;
}

}  // namespace kivo::protocol::http::detail

using kivo::protocol::http::detail::curlApi;

extern "C" {

CURLcode curl_global_init(long flags) {
  return curlApi().globalInit ? curlApi().globalInit(flags) : CURLE_FAILED_INIT;
}
CURL* curl_easy_init() {
  return curlApi().easyInit ? curlApi().easyInit() : nullptr;
}
void curl_easy_cleanup(CURL* h) {
  if (h) curlApi().easyCleanup(h);
}
// These two signatures are libcurl's: the last named parameter is an enum, which clang flags for
// va_start since an enum may promote to another type. CURLoption and CURLINFO are int-sized, so they are
// passed exactly as their promoted int would be.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
// The option's number says what kind of value follows (CURLOPTTYPE_*), so the one variadic argument
// is read as that kind and passed on.
CURLcode(curl_easy_setopt)(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curlApi().easySetopt(h, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = curlApi().easySetopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = curlApi().easySetopt(h, option, va_arg(ap, void*));  // object, function and blob pointers
  }
  va_end(ap);
  return rc;
}
CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  CURLcode rc = curlApi().easyGetinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
CURLcode curl_easy_pause(CURL* h, int bitmask) {
  return curlApi().easyPause(h, bitmask);
}
const char* curl_easy_strerror(CURLcode code) {
  return curlApi().easyStrerror ? curlApi().easyStrerror(code) : curlApi().error.c_str();
}
void curl_free(void* p) {
  if (p) curlApi().free(p);
}
CURLM* curl_multi_init() {
  return curlApi().multiInit ? curlApi().multiInit() : nullptr;
}
CURLMcode curl_multi_cleanup(CURLM* m) {
  return m ? curlApi().multiCleanup(m) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return curlApi().multiAddHandle(m, h);
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return curlApi().multiRemoveHandle(m, h);
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return curlApi().multiPerform(m, running);
}
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd fds[], unsigned int n, int timeoutMs, int* ret) {
  return curlApi().multiPoll(m, fds, n, timeoutMs, ret);
}
CURLMcode curl_multi_wakeup(CURLM* m) {
  return curlApi().multiWakeup(m);
}
CURLMsg* curl_multi_info_read(CURLM* m, int* queued) {
  return curlApi().multiInfoRead(m, queued);
}
const char* curl_multi_strerror(CURLMcode code) {
  return curlApi().multiStrerror ? curlApi().multiStrerror(code) : curlApi().error.c_str();
}
curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return curlApi().slistAppend ? curlApi().slistAppend(list, s) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (list) curlApi().slistFreeAll(list);
}
CURLU* curl_url() {
  return curlApi().url ? curlApi().url() : nullptr;
}
void curl_url_cleanup(CURLU* u) {
  if (u) curlApi().urlCleanup(u);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return curlApi().urlGet(u, part, out, flags);
}
CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
  return curlApi().urlSet(u, part, text, flags);
}
const char* curl_url_strerror(CURLUcode code) {
  return curlApi().urlStrerror ? curlApi().urlStrerror(code) : curlApi().error.c_str();
}

}  // extern "C"
