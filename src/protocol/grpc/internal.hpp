// The gRPC side of the transports: only the gRPC sources (and the 0.3 transport) include this header,
// because it brings in grpc++.
#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "protocol/grpc/connection.hpp"

namespace kivo::protocol::grpc {

class Connection {
 public:
  explicit Connection(std::shared_ptr<::grpc::Channel> channel) : channel_(std::move(channel)) {}
  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
};

namespace detail {

using Metadata = std::map<std::string, std::vector<std::string>>;

// Checks that call metadata can be sent: gRPC aborts the process on names or values it does not
// accept, so they are refused here with an error instead.
Error validateMetadata(const Metadata& md);

// Prepares a call's ClientContext: the deadline of the Context and the metadata (names lower-cased).
// The metadata must have passed validateMetadata.
void prepareCall(::grpc::ClientContext& cc, const Context& ctx, const Metadata& md);

// Header metadata followed by trailer metadata, per name, as the server sent them.
Metadata responseMetadata(const ::grpc::ClientContext& cc);

// The error of a failed call: its status through the status table, with the response metadata.
// A status that is OK gives no error.
Error statusError(const ::grpc::Status& status, const ::grpc::ClientContext& cc, const Context& ctx);

// Cancels the call when the Context is cancelled, for the guard's lifetime. The cancel callback may run
// on another thread while the call ends; the shared slot keeps it from touching a ClientContext that
// is already gone.
class CallCancel {
 public:
  CallCancel(const Context& ctx, ::grpc::ClientContext& cc);
  ~CallCancel();
  CallCancel(const CallCancel&) = delete;
  CallCancel& operator=(const CallCancel&) = delete;

 private:
  struct Slot {
    std::mutex mu;
    ::grpc::ClientContext* cc = nullptr;
  };
  std::shared_ptr<Slot> slot_;
  Context ctx_;
  uint64_t id_ = 0;
};

}  // namespace detail
}  // namespace kivo::protocol::grpc
