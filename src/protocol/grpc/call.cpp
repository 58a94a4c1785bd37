/*
 * Readies a gRPC client call and collects the metadata that comes back. prepareCall reports no
 * errors, so the same metadata needs to pass validateMetadata first. CallCancel then ties a
 * context's cancellation to the call for as long as the object lives, through a mutex-guarded slot
 * shared with the callback.
 */
#include <algorithm>
#include <chrono>

#include "base/strings.hpp"
#include "protocol/grpc/internal.hpp"

namespace kivo::protocol::grpc::detail {

namespace {

bool legalKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool legalTextValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string toLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void addAll(Metadata& out, const std::multimap<::grpc::string_ref, ::grpc::string_ref>& in) {
  for (const auto& [k, v] : in) out[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
}

}  // namespace

Error validateMetadata(const Metadata& md) {
  for (const auto& [name, values] : md) {
    std::string key = toLower(name);
    if (!legalKey(key)) return Error::msg("invalid gRPC metadata name " + quote(name));
    // Names ending in -bin carry binary values, which gRPC encodes for transport, so the printable
    // ASCII check does not apply to them.
    if (endsWith(key, "-bin")) continue;
    for (const auto& v : values) {
      if (!legalTextValue(v)) return Error::msg("invalid gRPC metadata value for " + quote(key));
    }
  }
  return {};
}

void prepareCall(::grpc::ClientContext& cc, const Context& ctx, const Metadata& md) {
  if (auto deadline = ctx.deadline()) {
    // The deadline is on Clock, so the time left is carried over to system_clock. A deadline
    // already past gives a negative remainder and stays in the past.
    auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Clock::now());
    cc.set_deadline(std::chrono::system_clock::now() + left);
  }
  for (const auto& [name, values] : md) {
    std::string key = toLower(name);
    for (const auto& v : values) cc.AddMetadata(key, v);
  }
}

Metadata responseMetadata(const ::grpc::ClientContext& cc) {
  Metadata out;
  addAll(out, cc.GetServerInitialMetadata());
  // Trailing metadata exists only once the call has finished. A name sent in both sets keeps its
  // initial values first.
  addAll(out, cc.GetServerTrailingMetadata());
  return out;
}

CallCancel::CallCancel(const Context& ctx, ::grpc::ClientContext& cc)
    : slot_(std::make_shared<Slot>()), ctx_(ctx) {
  slot_->cc = &cc;
  id_ = ctx_.onCancel([slot = slot_] {
    std::lock_guard lk(slot->mu);
    if (slot->cc) slot->cc->TryCancel();
  });
}

// The ClientContext must outlive this object. Taking the mutex waits for a TryCancel in progress,
// and a callback that runs later finds a null pointer and does nothing.
CallCancel::~CallCancel() {
  if (id_) ctx_.removeCallback(id_);
  std::lock_guard lk(slot_->mu);
  slot_->cc = nullptr;
}

}  // namespace kivo::protocol::grpc::detail
