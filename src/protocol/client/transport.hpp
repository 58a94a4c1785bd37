// The wire side of a client: one Transport per client, implemented by each binding (JSON-RPC, REST,
// gRPC, the 0.3 adapters, transport plugins), and the factories that make them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/stream.hpp"
#include "protocol/model/card.hpp"
#include "protocol/model/requests.hpp"
#include "protocol/model/service_params.hpp"
#include "protocol/model/task.hpp"

namespace kivo::protocol::client {

using model::ServiceParams;

// Every operation takes the call's context, its service parameters (sent as headers or metadata) and
// the request record. Streams take their arguments by value (they outlive the caller's temporaries);
// dropping a stream ends the underlying request, and an error is always its last item.
class Transport {
 public:
  virtual ~Transport() = default;

  virtual Result<model::SendMessageResult> sendMessage(const Context& ctx, const ServiceParams& params,
                                                       const model::SendMessageRequest& req) = 0;
  virtual Stream<model::Event> sendStreamingMessage(Context ctx, ServiceParams params,
                                                    model::SendMessageRequest req) = 0;
  virtual Result<model::Task> getTask(const Context& ctx, const ServiceParams& params,
                                      const model::GetTaskRequest& req) = 0;
  virtual Result<model::ListTasksResponse> listTasks(const Context& ctx, const ServiceParams& params,
                                                     const model::ListTasksRequest& req) = 0;
  virtual Result<model::Task> cancelTask(const Context& ctx, const ServiceParams& params,
                                         const model::CancelTaskRequest& req) = 0;
  virtual Stream<model::Event> subscribeToTask(Context ctx, ServiceParams params,
                                               model::SubscribeToTaskRequest req) = 0;
  virtual Result<model::PushConfig> createTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                                         const model::PushConfig& req) = 0;
  virtual Result<model::PushConfig> getTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                                      const model::GetTaskPushConfigRequest& req) = 0;
  virtual Result<std::vector<model::PushConfig>> listTaskPushConfigs(
      const Context& ctx, const ServiceParams& params, const model::ListTaskPushConfigRequest& req) = 0;
  virtual Error deleteTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                     const model::DeleteTaskPushConfigRequest& req) = 0;
  virtual Result<model::AgentCard> getExtendedAgentCard(const Context& ctx, const ServiceParams& params,
                                                        const model::GetExtendedAgentCardRequest& req) = 0;
  // Releases connections; may fail.
  virtual Error destroy() = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

// Makes the transport for one interface of a card (the card is absent for clients built from
// endpoints).
class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  virtual Result<TransportPtr> create(const Context& ctx, const model::AgentCard* card,
                                      const model::AgentInterface& iface) = 0;
};
using TransportFactoryPtr = std::shared_ptr<TransportFactory>;

using TransportFactoryFn = std::function<Result<TransportPtr>(
    const Context& ctx, const model::AgentCard* card, const model::AgentInterface& iface)>;
// Adapts a plain function to a TransportFactory.
TransportFactoryPtr transportFactoryFn(TransportFactoryFn fn);

}  // namespace kivo::protocol::client
