// A JSON-RPC answer as an agent sends it, unary or as one streamed event: the envelope, its error
// object, and its result read as every record a 1.0 or 0.3 call may expect there.
#include "fuzz/fuzz.hpp"
#include "protocol/compat03/convert.hpp"
#include "protocol/httpbinding/httpbinding.hpp"
#include "protocol/jsonrpc/jsonrpc.hpp"
#include "protocol/model/model.hpp"

namespace kivo {
namespace {

namespace compat03 = protocol::compat03;
namespace jsonrpc = protocol::jsonrpc;
namespace model = protocol::model;

void readResult(const Context& ctx, const model::Json& result) {
  (void)protocol::httpbinding::sendMessageResultFromJson(result);
  (void)model::fromJson<model::Task>(result);
  (void)model::fromJson<model::ListTasksResponse>(result);
  (void)model::fromJson<model::PushConfig>(result);
  (void)model::fromJson<model::ListTaskPushConfigResponse>(result);
  for (auto& event : jsonrpc::decodeEvents(ctx, Stream<model::Json>::fromItems({result}))) {
    if (!event) (void)event.error().message();
  }
  (void)compat03::eventFrom03(ctx, result);
  (void)compat03::taskFrom03(ctx, result);
  (void)compat03::taskPushConfigFrom03(result);
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivo::Context& ctx = kivo::fuzz::quietContext();
  auto envelope = kivo::protocol::jsonrpc::decodeEnvelope(kivo::fuzz::asText(data, size));
  if (!envelope) return 0;
  if (envelope->error) {
    kivo::Error err = kivo::protocol::jsonrpc::errorFromObject(ctx, *envelope->error, {{"x-seen", {"1"}}});
    (void)err.message();
  }
  if (envelope->result) kivo::readResult(ctx, *envelope->result);
  return 0;
}
