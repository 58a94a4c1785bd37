// Figures for the event-stream path:
//  1. decoding throughput on one core: the event-stream reader and the JSON-RPC decoding of small
//     status-update events, from an in-memory body that makes each event as it is read, both ways: read
//     straight from the text into the records (what a stream does for such events), and through the
//     JSON document, the envelope and the record decoding (the way for every other event);
//  2. a million events end to end over loopback HTTP (libcurl client, cpp-httplib server streaming
//     chunks), with the resident memory sampled along the way: it must stay flat, since every event is
//     handed over when its blank line arrives and nothing is kept.
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "protocol/jsonrpc/jsonrpc.hpp"
#include "protocol/model/event_text.hpp"
#include "protocol/sse/sse.hpp"

using namespace kivo;
using namespace kivo::protocol;

namespace {

std::string eventText(long i) {
  return "data: {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{\"statusUpdate\":{\"taskId\":\"task-" +
         std::to_string(i % 97) +
         "\",\"contextId\":\"ctx-1\",\"status\":{\"state\":\"TASK_STATE_WORKING\",\"timestamp\":"
         "\"2025-01-31T09:05:07.120Z\"},\"metadata\":{\"seq\":" +
         std::to_string(i) + "}}}}\n\n";
}

// A body that produces `count` events as it is read, never holding more than one.
class GeneratedBody final : public http::Body {
 public:
  explicit GeneratedBody(long count) : count_(count) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == cur_.size()) {
      if (next_ == count_) return size_t{0};
      cur_ = eventText(next_++);
      pos_ = 0;
    }
    size_t k = std::min(n, cur_.size() - pos_);
    std::memcpy(buf, cur_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  long count_;
  long next_ = 0;
  std::string cur_;
  size_t pos_ = 0;
};

// Resident set size in KiB.
long rssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Reads a stream of raw results through the 1.0 event decoding, counting events.
long consume(Stream<model::Event> events, long sampleEvery, std::vector<long>* rss) {
  long n = 0;
  for (auto& item : events) {
    if (!item) {
      std::fprintf(stderr, "stream failed after %ld events: %s\n", n, item.error().message().c_str());
      return n;
    }
    if (++n % sampleEvery == 0 && rss) rss->push_back(rssKiB());
  }
  return n;
}

Stream<model::Json> rawResults(std::unique_ptr<http::Body> body) {
  auto payloads = sse::readData(std::move(body));
  while (auto p = payloads.next()) {
    if (!*p) {
      co_yield p->error();
      co_return;
    }
    auto env = jsonrpc::decodeEnvelope(**p);
    if (!env) {
      co_yield env.error();
      co_return;
    }
    model::Json result = std::move(*env->result);
    co_yield std::move(result);
  }
}

// The events read straight from each event's text.
Stream<model::Event> textEvents(std::unique_ptr<http::Body> body) {
  auto payloads = sse::readData(std::move(body));
  while (auto p = payloads.next()) {
    if (!*p) {
      co_yield p->error();
      co_return;
    }
    auto event = model::decodeEventText(**p, model::EventTextForm::kJsonRpcResponse);
    if (!event) {
      co_yield Error::msg("an event the text reader declined");
      co_return;
    }
    co_yield std::move(*event);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long decodeCount = argc > 1 ? std::atol(argv[1]) : 300000;
  long streamCount = argc > 2 ? std::atol(argv[2]) : 1000000;
  std::printf("event size: %zu bytes\n", eventText(123456).size());

  // 1. Decoding throughput, one core.
  auto t0 = std::chrono::steady_clock::now();
  long decoded = consume(textEvents(std::make_unique<GeneratedBody>(decodeCount)), decodeCount + 1, nullptr);
  double d = seconds(std::chrono::steady_clock::now() - t0);
  std::printf("decode: %ld events in %.3f s = %.0f events/s (reader + records straight from the text, one core)\n",
              decoded, d, decoded / d);
  t0 = std::chrono::steady_clock::now();
  long decodedFully = consume(
      jsonrpc::decodeEvents(Context::background(), rawResults(std::make_unique<GeneratedBody>(decodeCount))),
      decodeCount + 1, nullptr);
  d = seconds(std::chrono::steady_clock::now() - t0);
  std::printf(
      "decode through JSON documents: %ld events in %.3f s = %.0f events/s (reader + JSON-RPC envelope + "
      "record decoding)\n",
      decodedFully, d, decodedFully / d);

  // 2. End to end over loopback HTTP.
  httplib::Server svr;
  svr.set_keep_alive_max_count(1);
  svr.Post("/rpc", [&](const httplib::Request&, httplib::Response& res) {
    auto next = std::make_shared<long>(0);
    res.set_chunked_content_provider("text/event-stream",
                                     [next, streamCount](size_t, httplib::DataSink& sink) {
                                       std::string batch;
                                       for (int i = 0; i < 64 && *next < streamCount; ++i)
                                         batch += eventText((*next)++);
                                       if (batch.empty()) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(batch.data(), batch.size());
                                     });
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread th([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::yield();

  auto transport = jsonrpc::newTransport("http://127.0.0.1:" + std::to_string(port) + "/rpc");
  std::vector<long> rss;
  long before = rssKiB();
  t0 = std::chrono::steady_clock::now();
  long streamed = consume(transport->subscribeToTask(Context::background(), {},
                                                     model::SubscribeToTaskRequest{.tenant = "", .id = "t"}),
                          streamCount / 10, &rss);
  d = seconds(std::chrono::steady_clock::now() - t0);
  std::printf("loopback: %ld events in %.3f s = %.0f events/s (server and client share the machine)\n",
              streamed, d, streamed / d);
  std::printf("resident memory (KiB) before: %ld; after each tenth:", before);
  for (long r : rss) std::printf(" %ld", r);
  long growth = rss.empty() ? 0 : rss.back() - rss.front();
  std::printf("\ngrowth from the first tenth to the end: %ld KiB\n", growth);
  svr.stop();
  th.join();
  return decoded == decodeCount && decodedFully == decodeCount && streamed == streamCount ? 0 : 1;
}
