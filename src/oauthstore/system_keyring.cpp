// The OS credential store over libsecret (the freedesktop Secret Service: GNOME Keyring, KWallet,
// KeePassXC...).
//
// libsecret brings GLib, GIO and D-Bus with it; linking it would make every kivo start map and relocate
// them, also for the commands that never touch the keychain. So kivo is not linked with it: its header
// gives the types and the function signatures, and the functions are looked up in libsecret-1.so.0,
// opened with dlopen the first time a keychain operation runs. When the library cannot be opened every
// operation fails with the reason.
//
// Secrets are kept as generic passwords with the attributes "service" and "username" (the service and
// the account), the form other tools use for the same purpose, so that `secret-tool lookup service
// kivo-cli-oauth username <account>` finds them.
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "base/errors.hpp"
#include "oauthstore/store.hpp"

namespace kivo::oauthstore {

namespace {

constexpr const char* kSecretLibrary = "libsecret-1.so.0";

struct SecretApi {
  std::string error;  // why the library can't be used; empty when it can
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) freePassword = nullptr;
  decltype(&g_error_free) freeError = nullptr;
};

template <class F>
void bindSymbol(void* lib, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot && error.empty()) error = std::string(kSecretLibrary) + " lacks " + name;
}

SecretApi loadSecretApi() {
  SecretApi api;
  void* lib = dlopen(kSecretLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    api.error = std::string("loading ") + kSecretLibrary + ": " + (why ? why : "unknown error");
    return api;
  }
  bindSymbol(lib, "secret_password_lookup_sync", api.lookup, api.error);
  bindSymbol(lib, "secret_password_store_sync", api.store, api.error);
  bindSymbol(lib, "secret_password_clear_sync", api.clear, api.error);
  bindSymbol(lib, "secret_password_free", api.freePassword, api.error);
  bindSymbol(lib, "g_error_free", api.freeError, api.error);  // GLib, loaded as libsecret's dependency
  return api;
}

const SecretApi& secretApi() {
  static const SecretApi api = loadSecretApi();
  return api;
}

const SecretSchema kGenericSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// "Secret Service: <GLib's message>", freeing the GError.
Error secretServiceError(const SecretApi& api, GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) api.freeError(err);
  return Error::msg("Secret Service: " + text);
}

class SecretServiceKeyring final : public Keyring {
 public:
  Result<std::string> get(const std::string& service, const std::string& account) override {
    const SecretApi& api = secretApi();
    if (!api.error.empty()) return Error::msg(api.error);
    GError* err = nullptr;
    gchar* secret = api.lookup(&kGenericSchema, nullptr, &err, "service", service.c_str(), "username",
                               account.c_str(), nullptr);
    if (err) return secretServiceError(api, err);
    if (!secret) return errSecretNotFound();
    std::string out(secret);
    api.freePassword(secret);  // overwrites the copy libsecret held
    return out;
  }

  Error set(const std::string& service, const std::string& account, const std::string& secret) override {
    const SecretApi& api = secretApi();
    if (!api.error.empty()) return Error::msg(api.error);
    if (secret.find('\0') != std::string::npos) return Error::msg("Secret Service: the secret holds a NUL byte");
    const std::string label = service + ":" + account;
    GError* err = nullptr;
    gboolean stored = api.store(&kGenericSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                &err, "service", service.c_str(), "username", account.c_str(), nullptr);
    if (err) return secretServiceError(api, err);
    if (!stored) return Error::msg("Secret Service: the secret was not stored");
    return {};
  }

  Error remove(const std::string& service, const std::string& account) override {
    const SecretApi& api = secretApi();
    if (!api.error.empty()) return Error::msg(api.error);
    GError* err = nullptr;
    gboolean removed = api.clear(&kGenericSchema, nullptr, &err, "service", service.c_str(), "username",
                                 account.c_str(), nullptr);
    if (err) return secretServiceError(api, err);
    if (!removed) return errSecretNotFound();
    return {};
  }
};

}  // namespace

std::shared_ptr<Keyring> systemKeyring() { return std::make_shared<SecretServiceKeyring>(); }

}  // namespace kivo::oauthstore
