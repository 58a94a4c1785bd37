// kivo-bench-agent: the loopback agent bench/run streams from. It listens on 127.0.0.1 at a free port,
// prints its JSON-RPC endpoint on one line when ready, and stops when its standard input ends.
//
// It answers SendStreamingMessage by the first words of the user's text:
//   events N     N small status updates (working), then one completed status;
//   artifact N   an artifact file part of N MiB in 64 KiB chunks (raw bytes, appended), then completed.
// Every event is made as it is sent, so the agent holds one batch at a time whatever the size. Any other
// call is answered with a short agent message. The file's bytes differ per chunk so a saved copy can be
// checked: chunk i is 64 KiB of the letter 'a' + i % 26.
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "base/encoding.hpp"

namespace {

using json = nlohmann::json;

constexpr size_t kChunkBytes = 64 * 1024;
constexpr long kEventsPerWrite = 256;

std::string eventLine(const json& id, const json& result) {
  return "data: " + json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump() + "\n\n";
}

std::string statusEvent(const json& id, const std::string& state, long seq) {
  json status{{"state", state}, {"timestamp", "2025-01-31T09:05:07.120Z"}};
  json update{{"taskId", "task-1"}, {"contextId", "ctx-1"}, {"status", status}};
  if (seq >= 0) update["metadata"] = {{"seq", seq}};
  return eventLine(id, {{"statusUpdate", update}});
}

std::string chunkEvent(const json& id, size_t i, size_t chunks) {
  std::string bytes(kChunkBytes, static_cast<char>('a' + i % 26));
  json part{{"raw", kivo::base64Encode(bytes)}, {"filename", "artifact.bin"}, {"mediaType", "application/octet-stream"}};
  json update{{"taskId", "task-1"},
              {"contextId", "ctx-1"},
              {"append", i > 0},
              {"lastChunk", i + 1 == chunks},
              {"artifact", {{"artifactId", "a1"}, {"name", "artifact"}, {"parts", json::array({part})}}}};
  return eventLine(id, {{"artifactUpdate", update}});
}

// The user's text: the first text part of params.message.
std::string userText(const json& call) {
  const json* parts = nullptr;
  if (call.contains("params") && call["params"].contains("message")) parts = &call["params"]["message"]["parts"];
  if (!parts || !parts->is_array()) return "";
  for (const auto& p : *parts)
    if (p.is_object() && p.contains("text") && p["text"].is_string()) return p["text"];
  return "";
}

void streamEvents(httplib::Response& res, const json& id, long count) {
  auto next = std::make_shared<long>(0);
  // The events differ only in their sequence number: the text around it is made once, so the agent
  // spends far less time on each event than kivo does.
  std::string working = statusEvent(id, "TASK_STATE_WORKING", 1234567);
  size_t at = working.find("1234567");
  auto before = std::make_shared<std::string>(working.substr(0, at));
  auto after = std::make_shared<std::string>(working.substr(at + 7));
  // One buffer for every write: a fresh 60 KiB string per write costs the agent page faults each time
  // the allocator hands the memory back, more than kivo spends on the events in it.
  auto buffer = std::make_shared<std::string>();
  res.set_chunked_content_provider("text/event-stream", [id, next, count, before, after, buffer](size_t, httplib::DataSink& sink) {
    if (*next > count) {
      sink.done();
      return true;
    }
    std::string& batch = *buffer;
    batch.clear();
    for (long k = 0; k < kEventsPerWrite && *next < count; ++k) {
      batch += *before;
      batch += std::to_string((*next)++);
      batch += *after;
    }
    if (*next == count) {
      batch += statusEvent(id, "TASK_STATE_COMPLETED", -1);
      ++*next;
    }
    return sink.write(batch.data(), batch.size());
  });
}

void streamArtifact(httplib::Response& res, const json& id, size_t chunks) {
  auto next = std::make_shared<size_t>(0);
  res.set_chunked_content_provider("text/event-stream", [id, next, chunks](size_t, httplib::DataSink& sink) {
    if (*next < chunks) {
      std::string ev = chunkEvent(id, *next, chunks);
      ++*next;
      return sink.write(ev.data(), ev.size());
    }
    std::string ev = statusEvent(id, "TASK_STATE_COMPLETED", -1);
    sink.write(ev.data(), ev.size());
    sink.done();
    return true;
  });
}

void answer(const httplib::Request& req, httplib::Response& res) {
  json call = json::parse(req.body, nullptr, false);
  if (!call.is_object()) {
    res.status = 400;
    return;
  }
  json id = call.value("id", json());
  std::istringstream words(userText(call));
  std::string word;
  long amount = 0;
  words >> word >> amount;
  if (call.value("method", "") == "SendStreamingMessage" && amount > 0) {
    if (word == "events") return streamEvents(res, id, amount);
    if (word == "artifact") return streamArtifact(res, id, static_cast<size_t>(amount) * (1 << 20) / kChunkBytes);
  }
  json message{{"messageId", "m-reply"}, {"role", "ROLE_AGENT"}, {"parts", json::array({{{"text", "hello"}}})}};
  res.set_content(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"message", message}}}}.dump(), "application/json");
}

}  // namespace

int main() {
  // The allocator keeps what it was given instead of returning it after each large write: returning it
  // costs page faults on the next write and a TLB flush on every core, which would show in kivo's figure.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  httplib::Server server;
  server.Post("/jsonrpc", answer);
  server.set_tcp_nodelay(true);  // each write goes out at once, as a real agent's server sends it
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "kivo-bench-agent: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  std::printf("http://127.0.0.1:%d/jsonrpc\n", port);
  std::fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  server.stop();
  listener.join();
  return 0;
}
