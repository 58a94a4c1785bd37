// The behaviour of the test agent, independent of any binding: it keeps tasks, runs the scripted
// behaviours chosen by the first word of the user's text, and serves the protocol operations on
// request records that the bindings have already checked for shape.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol.hpp"

namespace kivo::testagent {

struct AgentOptions {
  bool streaming = true;          // false: streaming operations answer UNSUPPORTED_OPERATION
  bool pushNotifications = true;  // false: push-config operations answer PUSH_NOTIFICATION_NOT_SUPPORTED
  std::chrono::milliseconds stepDelay{50};
};

struct TaskRecord;

// A pull-based sequence of stream events (StreamResponse objects: {"task": ...}, {"statusUpdate":
// ...}, ...). It ends after the event that puts the task in a terminal or interrupted state.
class EventStream {
 public:
  enum class Next { Event, Idle, End };
  virtual ~EventStream() = default;
  // Waits at most `wait` for the next event.
  virtual Next next(json& event, std::chrono::milliseconds wait) = 0;
};

class Agent {
 public:
  explicit Agent(AgentOptions options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const AgentOptions& options() const { return options_; }

  // Ends every running behaviour and wakes every waiting call; later calls fail.
  void shutdown();

  // SendMessage: the value is the StreamResponse form, {"task": ...} or {"message": ...}.
  Outcome sendMessage(const json& request);
  // SendStreamingMessage; on failure the fault is set and no stream is returned.
  std::unique_ptr<EventStream> sendStreamingMessage(const json& request, Fault& fault);
  Outcome getTask(const json& request);
  Outcome listTasks(const json& request);
  Outcome cancelTask(const json& request);
  std::unique_ptr<EventStream> subscribeToTask(const json& request, Fault& fault);
  Outcome createPushConfig(const json& config);
  Outcome getPushConfig(const json& request);
  Outcome listPushConfigs(const json& request);
  Outcome deletePushConfig(const json& request);

 private:
  friend class TaskStream;
  friend class Turn;
  struct Started {
    std::shared_ptr<TaskRecord> task;  // null when the answer is a plain message
    size_t firstEvent = 0;             // index of this turn's first event in the task's events
    json message;                      // the reply when there is no task
  };
  Started start(const json& request, Fault& fault);
  std::shared_ptr<TaskRecord> find(const std::string& tenant, const std::string& id, Fault& fault);
  void publish(TaskRecord& task, json event);  // mu_ held
  void launch(std::shared_ptr<TaskRecord> task, std::string word, std::string text, bool continuation);
  json render(const TaskRecord& task, const json& historyLength, bool includeArtifacts = true) const;

  AgentOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<TaskRecord>> tasks_;  // in creation order
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  std::vector<Worker> workers_;
};

}  // namespace kivo::testagent
