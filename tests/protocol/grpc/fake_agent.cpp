/*
 * Runs a scripted A2A agent on a real gRPC server inside the test process. An incoming call is
 * recorded with its method, metadata and authority, then passed to the handler the test installed,
 * or answered with UNIMPLEMENTED if there is none. The recorded calls are shared between the
 * server's threads and the test, so a mutex guards them. FakeServer holds on to the agent by
 * address, so the agent must outlive it. The helpers at the end make a throwaway TLS certificate
 * and error statuses with packed details.
 */
#include "protocol/grpc/fake_agent.hpp"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace kivo::testing {

// Returns a copy made under the lock, so the test can walk it while further calls are still
// arriving.
std::vector<SeenCall> FakeAgent::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

// Gives an empty record when nothing has been called yet, since back() on an empty vector is
// undefined.
SeenCall FakeAgent::lastCall() const {
  std::lock_guard lk(mu_);
  return calls_.empty() ? SeenCall{} : calls_.back();
}

// The metadata and authority are views into memory owned by the call and need not end in a zero,
// so they are copied by length. The lock is taken just for the append, after the copying is done.
void FakeAgent::record(const char* method, ServerContext* c) {
  SeenCall seen{method, {}, {}};
  for (const auto& [k, v] : c->client_metadata())
    seen.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  auto authority = c->ExperimentalGetAuthority();
  seen.authority.assign(authority.data(), authority.size());
  std::lock_guard lk(mu_);
  calls_.push_back(std::move(seen));
}

// Recording comes first, so a call shows up in calls() even when no handler is set or the handler
// fails. The lock is released again before the handler runs, which lets a handler call calls() or
// lastCall() without a deadlock.
template <class Req, class Resp>
Status FakeAgent::unary(const char* method, const Unary<Req, Resp>& fn, ServerContext* c, const Req* r,
                        Resp* o) {
  record(method, c);
  if (!fn) return Status(::grpc::StatusCode::UNIMPLEMENTED, std::string("no handler for ") + method);
  return fn(c, *r, o);
}

// The streaming counterpart of unary(): the handler writes any number of responses to w, and the
// status it returns ends the stream.
template <class Req>
Status FakeAgent::streaming(const char* method, const Streaming<Req>& fn, ServerContext* c, const Req* r,
                            ::grpc::ServerWriter<pb::StreamResponse>* w) {
  record(method, c);
  if (!fn) return Status(::grpc::StatusCode::UNIMPLEMENTED, std::string("no handler for ") + method);
  return fn(c, *r, w);
}

// This and the overrides below tie an RPC to its recorded name and its handler member. The
// handlers are read without the lock, possibly on several threads, so install them before calls
// can arrive.
Status FakeAgent::SendMessage(ServerContext* c, const pb::SendMessageRequest* r, pb::SendMessageResponse* o) {
  return unary("SendMessage", sendMessage, c, r, o);
}
Status FakeAgent::SendStreamingMessage(ServerContext* c, const pb::SendMessageRequest* r,
                                       ::grpc::ServerWriter<pb::StreamResponse>* w) {
  return streaming("SendStreamingMessage", sendStreamingMessage, c, r, w);
}
Status FakeAgent::GetTask(ServerContext* c, const pb::GetTaskRequest* r, pb::Task* o) {
  return unary("GetTask", getTask, c, r, o);
}
Status FakeAgent::ListTasks(ServerContext* c, const pb::ListTasksRequest* r, pb::ListTasksResponse* o) {
  return unary("ListTasks", listTasks, c, r, o);
}
Status FakeAgent::CancelTask(ServerContext* c, const pb::CancelTaskRequest* r, pb::Task* o) {
  return unary("CancelTask", cancelTask, c, r, o);
}
Status FakeAgent::SubscribeToTask(ServerContext* c, const pb::SubscribeToTaskRequest* r,
                                  ::grpc::ServerWriter<pb::StreamResponse>* w) {
  return streaming("SubscribeToTask", subscribeToTask, c, r, w);
}
Status FakeAgent::CreateTaskPushNotificationConfig(ServerContext* c, const pb::TaskPushNotificationConfig* r,
                                                   pb::TaskPushNotificationConfig* o) {
  return unary("CreateTaskPushNotificationConfig", createPushConfig, c, r, o);
}
Status FakeAgent::GetTaskPushNotificationConfig(ServerContext* c,
                                                const pb::GetTaskPushNotificationConfigRequest* r,
                                                pb::TaskPushNotificationConfig* o) {
  return unary("GetTaskPushNotificationConfig", getPushConfig, c, r, o);
}
Status FakeAgent::ListTaskPushNotificationConfigs(ServerContext* c,
                                                  const pb::ListTaskPushNotificationConfigsRequest* r,
                                                  pb::ListTaskPushNotificationConfigsResponse* o) {
  return unary("ListTaskPushNotificationConfigs", listPushConfigs, c, r, o);
}
Status FakeAgent::DeleteTaskPushNotificationConfig(ServerContext* c,
                                                   const pb::DeleteTaskPushNotificationConfigRequest* r,
                                                   ::google::protobuf::Empty* o) {
  return unary("DeleteTaskPushNotificationConfig", deletePushConfig, c, r, o);
}
Status FakeAgent::GetExtendedAgentCard(ServerContext* c, const pb::GetExtendedAgentCardRequest* r,
                                       pb::AgentCard* o) {
  return unary("GetExtendedAgentCard", getExtendedCard, c, r, o);
}

// Listens on a Unix socket if a path is given and otherwise on the loopback address, with TLS when
// tls is not null.
FakeServer::FakeServer(FakeAgent& agent, std::string unixSocket, const ServerTls* tls) {
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (tls) {
    ::grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({tls->keyPem, tls->certPem});
    creds = ::grpc::SslServerCredentials(opts);
  }
  ::grpc::ServerBuilder builder;
  if (unixSocket.empty()) {
    // Port 0 lets the system pick a free port, so parallel tests don't collide. The chosen number
    // is written to port_ by BuildAndStart(), not by this call.
    builder.AddListeningPort("127.0.0.1:0", creds, &port_);
  } else {
    builder.AddListeningPort("unix:" + unixSocket, creds);
  }
  builder.RegisterService(&agent);
  server_ = builder.BuildAndStart();
  // BuildAndStart() reports failure with a null pointer. Throwing here also means the destructor
  // never runs with a null server_.
  if (!server_) throw std::runtime_error("fake gRPC agent did not start");
}

// Calls still running get two seconds before they are cancelled, and Wait() then returns once the
// server has shut down. A handler must therefore return after cancellation, or the test hangs
// here.
FakeServer::~FakeServer() {
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

namespace {

// Collects what an OpenSSL PEM writer produces in a memory buffer. The buffer belongs to the BIO
// and has no terminator, so it is copied by length before the BIO is freed.
std::string pemOf(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, obj);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// Makes a P-256 key and a certificate signed with it, valid for a day, which a client can use
// directly as its trusted root.
ServerTls selfSignedLocalhost() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting an hour in the past keeps the certificate valid despite small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is given as both issuer and subject, matching the names set above.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The alternative names let clients verify the server as localhost or as 127.0.0.1.
  // X509_add_ext() stores its own copy, so the extension is freed in each round.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing must come after the other changes, because the signature covers the names, dates, key
  // and extensions.
  X509_sign(cert, key, EVP_sha256());
  ServerTls out;
  out.certPem = pemOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert);
  out.keyPem = pemOf(
      [](BIO* b, void* k) {
        // No cipher and no password: the key is written unencrypted, as the gRPC server options
        // have no place for a password.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Builds a status whose third field holds a serialized google.rpc.Status, the usual way to send
// structured error details over gRPC. The code and message are repeated inside it. An empty reason
// or structJson leaves out that detail; with both given, the ErrorInfo comes before the Struct.
Status statusWithDetails(::grpc::StatusCode code, const std::string& message, const std::string& reason,
                         const std::map<std::string, std::string>& infoMeta, const std::string& structJson) {
  google::rpc::Status st;
  st.set_code(static_cast<int>(code));
  st.set_message(message);
  if (!reason.empty()) {
    google::rpc::ErrorInfo info;
    info.set_reason(reason);
    info.set_domain("a2a-protocol.org");
    for (const auto& [k, v] : infoMeta) (*info.mutable_metadata())[k] = v;
    // PackFrom() wraps the message in an Any with its type name, which is how the receiver tells
    // an ErrorInfo from a Struct.
    st.add_details()->PackFrom(info);
  }
  if (!structJson.empty()) {
    google::protobuf::Struct s;
    if (!google::protobuf::util::JsonStringToMessage(structJson, &s).ok())
      throw std::runtime_error("bad struct json");
    st.add_details()->PackFrom(s);
  }
  return Status(code, message, st.SerializeAsString());
}

}  // namespace kivo::testing
