// A JSON-RPC answer as an agent sends it, unary or as one streamed event: the envelope, its error
// object, and its result read as every record a 1.0 or 0.3 call may expect there. An event read straight
// from the text must be the one the envelope and the record decoding give.
#include "fuzz/fuzz.hpp"
#include "protocol/compat03/convert.hpp"
#include "protocol/httpbinding/httpbinding.hpp"
#include "protocol/jsonrpc/jsonrpc.hpp"
#include "protocol/model/event_text.hpp"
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

// The full way: the envelope, then the 1.0 event decoding of its result.
void compareEventText(const Context& ctx, std::string_view text) {
  auto quick = model::decodeEventText(text, model::EventTextForm::kJsonRpcResponse);
  if (!quick) return;
  auto envelope = jsonrpc::decodeEnvelope(text);
  fuzz::check(envelope && !envelope->error && envelope->result, "an event read from a refused response");
  std::vector<Result<model::Event>> events;
  for (auto& event : jsonrpc::decodeEvents(ctx, Stream<model::Json>::fromItems({*envelope->result})))
    events.push_back(std::move(event));
  fuzz::check(events.size() == 1 && events[0] && *events[0] == *quick, "an event read differently");
  fuzz::check(model::dumpJson(model::toJson(*quick)) == model::dumpJson(model::toJson(*events[0])),
              "an event written differently");
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivo::Context& ctx = kivo::fuzz::quietContext();
  kivo::compareEventText(ctx, kivo::fuzz::asText(data, size));
  auto envelope = kivo::protocol::jsonrpc::decodeEnvelope(kivo::fuzz::asText(data, size));
  if (!envelope) return 0;
  if (envelope->error) {
    kivo::Error err = kivo::protocol::jsonrpc::errorFromObject(ctx, *envelope->error, {{"x-seen", {"1"}}});
    (void)err.message();
  }
  if (envelope->result) kivo::readResult(ctx, *envelope->result);
  return 0;
}
