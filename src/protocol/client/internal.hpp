// The shared state behind a Client handle; not part of protocol::client's interface.
#pragma once

#include <mutex>

#include "protocol/client/client.hpp"

namespace kivo::protocol::client {

struct Client::State {
  Config config;
  TransportPtr transport;  // wrapped in the tenant decorator
  std::string version;     // "A2A-Version"
  model::AgentInterface iface;
  std::vector<CallInterceptorPtr> interceptors;
  std::vector<PluginPtr> plugins;

  mutable std::mutex cardMu;
  std::shared_ptr<const model::AgentCard> card;

  std::shared_ptr<const model::AgentCard> currentCard() const {
    std::lock_guard lk(cardMu);
    return card;
  }
};

}  // namespace kivo::protocol::client
