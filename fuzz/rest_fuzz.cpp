// An HTTP+JSON answer as an agent sends it: an error body, a unary body read as every record a 1.0 or
// 0.3 call may expect, and the same text as the data of one streamed event. An event read straight from
// the text must be the one the full decoding of the item gives.
#include <memory>

#include "fuzz/fuzz.hpp"
#include "protocol/compat03/convert.hpp"
#include "protocol/httpbinding/httpbinding.hpp"
#include "protocol/model/event_text.hpp"
#include "protocol/model/model.hpp"
#include "protocol/rest/rest.hpp"

namespace kivo {
namespace {

namespace compat03 = protocol::compat03;
namespace model = protocol::model;
namespace rest = protocol::rest;

void readBody(const Context& ctx, const model::Json& body) {
  if (body.is_object() && body.contains("error")) {
    auto object = rest::decodeErrorObject(body["error"]);
    if (object) (void)rest::errorFromObject(*object, {{"x-seen", {"1"}}}).message();
  }
  (void)protocol::httpbinding::sendMessageResultFromJson(body);
  (void)model::fromJson<model::Task>(body);
  (void)model::fromJson<model::ListTasksResponse>(body);
  (void)model::fromJson<model::PushConfig>(body);
  (void)model::fromJson<model::ListTaskPushConfigResponse>(body);
  (void)model::fromJson<model::AgentCard>(body);
  (void)compat03::sendResponseFromProtoJson(ctx, body);
  (void)compat03::streamResponseFromProtoJson(ctx, body);
  (void)compat03::taskFromProtoJson(ctx, body);
  (void)compat03::taskPushConfigFromProtoJson(body);
}

// The full way for an item without the agent's error: the document, then the StreamResponse record.
void compareEventText(std::string_view text) {
  auto quick = model::decodeEventText(text, model::EventTextForm::kStreamItem);
  if (!quick) return;
  auto item = model::parseJson(text);
  fuzz::check(item && item->is_object(), "an event read from a refused item");
  auto error = item->find("error");
  fuzz::check(error == item->end() || error->is_null(), "an event read from an error item");
  auto response = model::fromJson<model::StreamResponse>(*item);
  fuzz::check(response && response->event == *quick, "an event read differently");
  fuzz::check(model::dumpJson(model::toJson(*quick)) == model::dumpJson(model::toJson(response->event)),
              "an event written differently");
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  const Context& ctx = fuzz::quietContext();
  std::string_view text = fuzz::asText(data, size);
  compareEventText(text);
  if (auto body = protocol::httpbinding::parseSingleJson(text)) readBody(ctx, *body);

  auto headers = std::make_shared<const protocol::model::ServiceParams>(
      protocol::model::ServiceParams{{"content-type", {"text/event-stream"}}});
  auto payloads = Stream<rest::StreamPayload>::fromItems({rest::StreamPayload{std::string(text), headers}});
  for (auto& event : rest::decodeEvents(ctx, std::move(payloads))) {
    if (!event) (void)event.error().message();
  }
  return 0;
}
