// The test agent over gRPC: service lf.a2a.v1.A2AService (protocol 1.0) and, on the same port,
// a2a.v1.A2AService (protocol 0.3). Requests and answers are converted through their protobuf JSON
// forms: for 1.0 those are the JSON records the rest of the agent uses; for 0.3 they are the
// protobuf-JSON records of compat03, run as the 0.3 JSON-RPC methods.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent.hpp"
#include "compat03.hpp"

namespace kivo::testagent {

using Metadata = std::multimap<std::string, std::string>;

// What the gRPC face asks of the server it belongs to.
struct GrpcHooks {
  // Authentication and protocol version of a call: a fault refuses it; `challenge` is then the
  // bearer challenge to return, if any.
  std::function<Fault(const Metadata& metadata, std::string& challenge)> admit;
  // Notes a received call for the record of requests.
  std::function<void(std::string_view operation, const Metadata& metadata, const json& params)> record;
  // The fault configured for an operation: an error reason, an HTTP status, or closing streams.
  std::function<Fault(std::string_view operation)> injectedError;
  std::function<int(std::string_view operation)> injectedStatus;
  std::function<bool(std::string_view operation)> closeStreams;
  std::function<Outcome(std::string_view operation, const json& params)> unary;
  std::function<std::unique_ptr<EventStream>(std::string_view operation, const json& params, Fault& fault)>
      stream;
  // The 0.3 service: authentication of a call (a fault refuses it), then one 0.3 JSON-RPC method.
  std::function<Fault(const Metadata& metadata, std::string& challenge)> admit03;
  std::function<compat03::Reply(const std::string& method, const json& params)> call03;
};

class GrpcFace {
 public:
  explicit GrpcFace(GrpcHooks hooks);
  ~GrpcFace();
  GrpcFace(const GrpcFace&) = delete;
  GrpcFace& operator=(const GrpcFace&) = delete;

  // Serves on 127.0.0.1 at a free port; returns the port, or -1.
  int start();
  // Stops serving, cancelling calls in progress.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::testagent
