// The event-stream reader. The input is read twice, whole and in pieces whose size the first byte
// chooses; a reader whose events depend on where the network split the body (a "\r\n" cut in two, a
// byte order mark split across reads) fails the check.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "protocol/sse/sse.hpp"

namespace kivo {
namespace {

namespace http = protocol::http;
namespace sse = protocol::sse;

class PiecesBody final : public http::Body {
 public:
  PiecesBody(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t count = std::min({n, piece_, text_.size() - at_});
    std::copy_n(text_.data() + at_, count, buf);
    at_ += count;
    return count;
  }

 private:
  std::string_view text_;
  size_t piece_;
  size_t at_ = 0;
};

// Every event's data, then the error that ended the stream, if any.
std::vector<std::string> readAll(std::string_view text, size_t piece) {
  std::vector<std::string> items;
  for (auto& item : sse::readData(std::make_unique<PiecesBody>(text, piece))) {
    if (!item) {
      items.push_back("error: " + item.error().message());
      break;
    }
    fuzz::check(item->size() <= sse::kMaxEvent, "an event larger than the limit");
    items.push_back("data: " + *item);
  }
  return items;
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 16 + 1;
  std::string_view text = kivo::fuzz::asText(data + 1, size - 1);
  auto whole = kivo::readAll(text, text.size() + 1);
  auto pieces = kivo::readAll(text, piece);
  kivo::fuzz::check(whole == pieces, "events differ with the way the body was split");
  return 0;
}
