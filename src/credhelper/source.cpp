// The per-process source of helper headers with its cache, and the call interceptor that puts the
// headers on agent calls.
#include "base/format.hpp"
#include "base/strings.hpp"
#include "clierr/clierr.hpp"
#include "credhelper/credhelper.hpp"

namespace kivo::credhelper {

Result<std::optional<Credentials>> Source::headers(const Context& ctx, const std::string& url) {
  std::optional<Helper> chosen = select(helpers_, url);
  if (!chosen) return std::optional<Credentials>();
  // Held while the helper runs too: one run at a time, and a second caller finds the first's answer.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = cache_.find(url); it != cache_.end() && !it->second.expired()) {
    return std::optional<Credentials>(Credentials{*chosen, it->second});
  }
  // The URL may carry a password or a query with secrets of its own: logs and errors get it redacted.
  std::string shown = clierr::redactUrl(url);
  if (logf) logf(fmt::format("asking credential helper {} for {}", quote(chosen->spec), shown));
  auto resp = chosen->get(ctx, url);
  if (!resp) return wrap(resp.error(), "getting credentials for " + shown);
  cache_[url] = *resp;
  return std::optional<Credentials>(Credentials{*chosen, resp.take()});
}

protocol::client::BeforeOutcome Interceptor::before(const Context& ctx, protocol::client::Request& req) {
  std::string url = contains(req.baseUrl, "://") ? req.baseUrl : "https://" + req.baseUrl;
  auto found = source_->headers(ctx, url);
  if (!found) return {ctx, std::nullopt, found.error()};
  if (!*found) return {ctx, std::nullopt, {}};
  HeaderMap applied;
  for (const auto& [name, values] : (*found)->response.headers) {
    if (values.empty()) continue;
    // The call's own value wins: one the user gave (--svc-param, --auth) or an earlier step set.
    if (req.serviceParams.has(name)) continue;
    req.serviceParams.append(toLower(name), values);
    applied[name] = values;
  }
  if (onApply && !applied.empty()) onApply(applied);
  return {ctx, std::nullopt, {}};
}

}  // namespace kivo::credhelper
