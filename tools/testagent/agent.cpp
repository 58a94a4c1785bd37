/*
 * Plays a scripted agent held in memory: the first word of a user's message picks a behaviour, and
 * other words get a direct reply without a task. start() checks a message, creates or continues a
 * task and launches a worker thread, which drives the task through a Turn. Each step changes the
 * TaskRecord and appends an event to it, and streams and waiting requests read the record from
 * there. mu_ guards the tasks, the workers and the stopping flag, while the single cv_ announces
 * new events, cancel requests, finished workers and shutdown, so waiters test their own condition.
 * Workers and task streams hold a reference to the Agent, which must outlive them.
 */
#include "agent.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace kivo::testagent {

// Shared by the agent's list, the task's worker and open streams, so it lives as long as one of
// them holds it. Its changing fields are read and written with mu_ held.
struct TaskRecord {
  std::string tenant, id, contextId;
  json status;  // {"message"?, "state", "timestamp"}
  std::vector<json> artifacts;
  std::vector<json> history;
  // Entries are appended and not removed, so an index into this list stays a valid reading
  // position for a stream.
  std::vector<json> events;  // every event published for the task, in order
  std::vector<json> pushConfigs;
  // Set by cancelTask and not cleared again; it makes the worker's current or next pause() return
  // false.
  bool cancelRequested = false;
  // True from launch() until the worker's last locked step. It outlasts the final status, because
  // the thread still has to wind up after publishing it.
  bool workerActive = false;
  // Moved on by publish() for artifacts as well as statuses, so it can be later than the timestamp
  // inside status. listTasks sorts by this one but filters by the other.
  Timestamp updated = std::chrono::system_clock::now();

  // value() throws on a null json, so a record must get its status before the lock that added it
  // to the list is released.
  std::string state() const { return status.value("state", ""); }
};

namespace {

// Words that open a task. A new word here also needs a branch in runBehaviour, whose last line
// would otherwise treat it as cancelme.
const std::vector<std::string_view> kTaskWords{"task", "input", "auth", "fail", "reject", "file", "slow", "cancelme"};

// An empty taskId leaves the member out, which marks a direct reply that belongs to no task.
json agentMessage(const std::string& text, const std::string& contextId, const std::string& taskId) {
  json m;
  m["messageId"] = newId();
  m["contextId"] = contextId;
  m["parts"] = json::array({json{{"text", text}}});
  m["role"] = "ROLE_AGENT";
  if (!taskId.empty()) m["taskId"] = taskId;
  return m;
}

json textPart(const std::string& text) {
  return json{{"text", text}};
}

// Joins the text parts with single spaces and skips parts of other kinds: "slow" and "3" in two
// parts read as "slow 3". The message must have a parts member.
std::string userText(const json& message) {
  std::string text;
  for (const auto& p : message["parts"]) {
    if (!p.contains("text") || !p["text"].is_string()) continue;
    if (!text.empty()) text += ' ';
    text += p["text"].get<std::string>();
  }
  return text;
}

// The first word, lower-cased, and what follows it.
std::pair<std::string, std::string> splitWord(const std::string& text) {
  // For "  Slow 3" b stops at 2 and e at 6, giving the word "slow"; r stops at 7, so the rest is
  // "3". The rest keeps its case and any trailing space. Blank text gives two empty strings.
  size_t b = 0;
  while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  size_t e = b;
  while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e]))) ++e;
  std::string word = text.substr(b, e - b);
  for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t r = e;
  while (r < text.size() && std::isspace(static_cast<unsigned char>(text[r]))) ++r;
  return {word, text.substr(r)};
}

// Artifact updates and direct messages carry no state and give an empty string.
std::string eventState(const json& event) {
  if (event.contains("task")) return event["task"]["status"].value("state", "");
  if (event.contains("statusUpdate")) return event["statusUpdate"]["status"].value("state", "");
  return "";
}

// Interrupted states count as an end too: the task can go on after a reply, but the stream or
// blocking call that was following it is over.
bool ends(const std::string& state) {
  return isTerminal(state) || isInterrupted(state);
}

Fault notFound(const std::string& id) {
  return Fault{"TASK_NOT_FOUND", "task " + id + " not found"};
}

// A missing member, one of another type and an empty string all look the same to the caller.
std::string str(const json& obj, const char* key) {
  return obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : std::string();
}

// Reads an optional non-negative integer member; a negative value is a fault.
bool nonNegative(const json& obj, const char* key, long long& out, Fault& fault) {
  // The result tells whether a value was given, so that an explicit 0 differs from none; null
  // counts as none. It is true for a negative value as well, so callers must look at the fault
  // before using out.
  out = 0;
  if (!obj.contains(key) || obj[key].is_null()) return false;
  out = obj[key].get<long long>();
  if (out < 0) fault = Fault{"INVALID_PARAMS", std::string(key) + " must not be negative"};
  return true;
}

// Replays a ready list without waiting, so it returns Event or End but not Idle. It lets a direct
// reply go out through the same interface as a task's events.
class FixedStream : public EventStream {
 public:
  explicit FixedStream(std::vector<json> events) : events_(std::move(events)) {}
  Next next(json& event, std::chrono::milliseconds) override {
    if (index_ >= events_.size()) return Next::End;
    event = events_[index_++];
    return Next::Event;
  }

 private:
  std::vector<json> events_;
  size_t index_ = 0;
};

}  // namespace

// Reads the events of one task from a position on, ending after the event that stops the task.
class TaskStream : public EventStream {
 public:
  // A non-null first is delivered ahead of the recorded events; from is the index of the first
  // recorded event to read after it.
  TaskStream(Agent& agent, std::shared_ptr<TaskRecord> task, size_t from, json first = nullptr)
      : agent_(agent), task_(std::move(task)), index_(from), first_(std::move(first)) {}

  Next next(json& event, std::chrono::milliseconds wait) override {
    if (ended_) return Next::End;
    // The snapshot belongs to this stream alone, so no lock is needed. If it shows an interrupted
    // task, it is also the stream's last event.
    if (!first_.is_null()) {
      event = std::move(first_);
      first_ = nullptr;
      ended_ = ends(eventState(event));
      return Next::Event;
    }
    std::unique_lock lock(agent_.mu_);
    // Idle means that nothing came within the wait and the caller may ask again.
    if (!agent_.cv_.wait_for(lock, wait, [&] { return agent_.stopping_ || index_ < task_->events.size(); }))
      return Next::Idle;
    // Reached without an unread event only when the agent is stopping. Events already recorded are
    // still handed out first.
    if (index_ >= task_->events.size()) return Next::End;
    event = task_->events[index_++];
    ended_ = ends(eventState(event));
    return Next::Event;
  }

 private:
  Agent& agent_;
  std::shared_ptr<TaskRecord> task_;
  size_t index_;
  json first_;
  bool ended_ = false;
};

// The steps of one behaviour running on its own thread.
class Turn {
 public:
  // The public steps take mu_ themselves, except setStatus(), which expects it held. Code already
  // under the lock must call setStatus(), since status() would lock a second time.
  Turn(Agent& agent, std::shared_ptr<TaskRecord> task) : agent_(agent), task_(std::move(task)) {}

  // Waits, unless the task is cancelled or the agent stops first (then false).
  bool pause(std::chrono::milliseconds d) {
    // wait_for releases mu_ while it sleeps, so requests go on being served. A cancel or shutdown
    // wakes it at once, and the flags rather than the elapsed time decide the result.
    std::unique_lock lock(agent_.mu_);
    agent_.cv_.wait_for(lock, d, [&] { return agent_.stopping_ || task_->cancelRequested; });
    return !(agent_.stopping_ || task_->cancelRequested);
  }
  bool step() { return pause(agent_.options_.stepDelay); }

  void status(const std::string& state, const std::string& text = {}) {
    std::lock_guard lock(agent_.mu_);
    setStatus(state, text);
  }

  // The record collects the whole artifact while the event carries just the parts passed in, so a
  // client that follows events has to join appended chunks itself. Without append, an artifact
  // with the same id is replaced.
  void artifact(const std::string& artifactId, const std::string& name, json parts, bool append, bool last) {
    std::lock_guard lock(agent_.mu_);
    auto& arts = task_->artifacts;
    auto it =
        std::find_if(arts.begin(), arts.end(), [&](const json& a) { return a["artifactId"] == artifactId; });
    json artifact{{"artifactId", artifactId}, {"name", name}, {"parts", parts}};
    if (append && it != arts.end()) {
      for (auto& p : parts) (*it)["parts"].push_back(p);
    } else if (it != arts.end()) {
      *it = artifact;
    } else {
      arts.push_back(artifact);
    }
    json ev;
    // append and lastChunk are written only when true; a client takes a missing member as false.
    if (append) ev["append"] = true;
    ev["artifact"] = artifact;
    ev["contextId"] = task_->contextId;
    if (last) ev["lastChunk"] = true;
    ev["taskId"] = task_->id;
    agent_.publish(*task_, json{{"artifactUpdate", ev}});
  }

  // mu_ held.
  void setStatus(const std::string& state, const std::string& text) {
    // Built afresh each time, so a status without text drops the message of the one before. A
    // status with text also enters the history, which keeps the agent's side of the conversation.
    json status;
    if (!text.empty()) {
      json m = agentMessage(text, task_->contextId, task_->id);
      task_->history.push_back(m);
      status["message"] = m;
    }
    status["state"] = state;
    status["timestamp"] = nowTimestamp();
    task_->status = status;
    agent_.publish(
        *task_,
        json{{"statusUpdate", {{"contextId", task_->contextId}, {"status", status}, {"taskId", task_->id}}}});
  }

  // Ends a turn that was stopped early: a cancelled task is marked so; a stopping agent leaves it.
  void interrupted() {
    // Runs after each behaviour, even one that ran to its end. The terminal check keeps a
    // completed or failed task as it is, while a task that just asked for input is still
    // cancelled.
    std::lock_guard lock(agent_.mu_);
    if (task_->cancelRequested && !isTerminal(task_->state()))
      setStatus("TASK_STATE_CANCELED", "Cancelled as asked.");
  }

  const std::string& id() const { return task_->id; }

 private:
  Agent& agent_;
  std::shared_ptr<TaskRecord> task_;
};

namespace {

// Completes an interrupted task whatever the reply says. Like the other behaviours it returns
// false as soon as a pause is cut short and leaves the closing status to Turn::interrupted().
bool runContinuation(Turn& t, const std::string& text) {
  if (!t.step()) return false;
  t.artifact(newId(), "answer", json::array({textPart("Answer received: " + text)}), false, true);
  if (!t.step()) return false;
  t.status("TASK_STATE_COMPLETED", "Thanks, the task is complete.");
  return true;
}

bool runTask(Turn& t, const std::string& rest) {
  if (!t.step()) return false;
  t.status("TASK_STATE_WORKING", "Working on it.");
  // One id for all chunks, so they gather in one artifact. With the rest "tea" the pieces are
  // "Result", " for: tea" and ". Done.\n": the first creates the artifact, the next two append,
  // and the third carries lastChunk.
  const std::string artifactId = newId();
  const std::vector<std::string> chunks{"Result", " for: " + (rest.empty() ? std::string("your task") : rest),
                                        ". Done.\n"};
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!t.step()) return false;
    t.artifact(artifactId, "result", json::array({textPart(chunks[i])}), i > 0, i + 1 == chunks.size());
  }
  if (!t.step()) return false;
  t.status("TASK_STATE_COMPLETED", "Done.");
  return true;
}

// Serves both endings that are final, such as failed, and those that wait for a reply, such as
// input required; the state passed in makes the difference.
bool runStop(Turn& t, const std::string& state, const std::string& text) {
  if (!t.step()) return false;
  t.status("TASK_STATE_WORKING");
  if (!t.step()) return false;
  t.status(state, text);
  return true;
}

bool runFile(Turn& t) {
  if (!t.step()) return false;
  t.status("TASK_STATE_WORKING", "Preparing files.");
  std::string bytes;
  // Holds each byte value from 0 to 255 once. Appending char by char keeps the zero byte, which a
  // C string would end at.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  json parts = json::array({json{{"raw", base64Encode("hello from the kivo test agent\n")},
                                 {"filename", "hello.txt"},
                                 {"mediaType", "text/plain"}},
                            json{{"raw", base64Encode(bytes)},
                                 {"filename", "bytes.bin"},
                                 {"mediaType", "application/octet-stream"}}});
  if (!t.step()) return false;
  t.artifact(newId(), "files", parts, false, true);
  if (!t.step()) return false;
  t.status("TASK_STATE_COMPLETED", "Here are two files.");
  return true;
}

bool runSlow(Turn& t, const std::string& rest) {
  // "slow" and "slow abc" take 5 seconds, as does a number too large for long, because stol throws
  // for the last two.
  long seconds = 5;
  if (!rest.empty()) {
    try {
      seconds = std::stol(rest);
    } catch (const std::exception&) {
      seconds = 5;
    }
  }
  // "slow -2" becomes 0 and completes without a step; "slow 9999" becomes 3600. The L suffixes
  // give clamp three arguments of the same type.
  seconds = std::clamp(seconds, 0L, 3600L);
  if (!t.step()) return false;
  t.status("TASK_STATE_WORKING", "Working for " + std::to_string(seconds) + " seconds.");
  // "slow 3" publishes the opening status, three steps and the completion. A cancel cuts the
  // current second short, so it need not wait for the step to end.
  for (long i = 1; i <= seconds; ++i) {
    if (!t.pause(std::chrono::seconds(1))) return false;
    t.status("TASK_STATE_WORKING", "Step " + std::to_string(i) + " of " + std::to_string(seconds) + ".");
  }
  t.status("TASK_STATE_COMPLETED", "Finished after " + std::to_string(seconds) + " seconds.");
  return true;
}

bool runCancelMe(Turn& t) {
  if (!t.step()) return false;
  t.status("TASK_STATE_WORKING", "Waiting to be cancelled.");
  // pause() returns true when the hour runs out, so the loop starts another one; a cancel or
  // shutdown is the way out.
  while (t.pause(std::chrono::hours(1))) {
  }
  return false;
}

// word arrives lower-cased from start(), while text is the full message. A continuation skips the
// words: replying "fail" to a task that asked for input still completes it.
bool runBehaviour(Turn& t, const std::string& word, const std::string& text, bool continuation) {
  if (continuation) return runContinuation(t, text);
  const std::string rest = splitWord(text).second;
  if (word == "task") return runTask(t, rest);
  if (word == "input")
    return runStop(t, "TASK_STATE_INPUT_REQUIRED", "What should I use? Reply on this task to continue.");
  if (word == "auth")
    return runStop(t, "TASK_STATE_AUTH_REQUIRED", "Please authorize, then reply on this task to continue.");
  if (word == "fail") return runStop(t, "TASK_STATE_FAILED", "Failed as asked.");
  if (word == "reject") return runStop(t, "TASK_STATE_REJECTED", "Rejected as asked.");
  if (word == "file") return runFile(t);
  if (word == "slow") return runSlow(t, rest);
  return runCancelMe(t);
}

}  // namespace

Agent::Agent(AgentOptions options) : options_(options) {}

// Joins the workers while the mutex, the condition variable and the lists they use still exist.
Agent::~Agent() {
  shutdown();
}

// The threads are taken out under the lock but joined outside it, because a worker needs mu_ to
// finish. start() tests stopping_ under the same lock, so no worker can be added after the swap. A
// second call finds nothing to join.
void Agent::shutdown() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

// Must be called with mu_ held, and after the record itself has changed, so that a woken waiter
// finds state and event in agreement.
void Agent::publish(TaskRecord& task, json event) {
  task.events.push_back(std::move(event));
  task.updated = std::chrono::system_clock::now();
  cv_.notify_all();
}

// Needs mu_ held. A null historyLength keeps the whole history, 0 leaves the member out, and 2
// with five messages keeps the last two.
json Agent::render(const TaskRecord& task, const json& historyLength, bool includeArtifacts) const {
  json t;
  t["id"] = task.id;
  if (includeArtifacts && !task.artifacts.empty()) t["artifacts"] = task.artifacts;
  t["contextId"] = task.contextId;
  size_t keep = task.history.size();
  if (historyLength.is_number_integer()) keep = std::min<size_t>(keep, historyLength.get<size_t>());
  if (keep > 0)
    t["history"] = json(std::vector<json>(task.history.end() - static_cast<long>(keep), task.history.end()));
  t["status"] = task.status;
  return t;
}

// Needs mu_ held. A task of another tenant gives the same fault as one that does not exist, so the
// answer does not reveal it.
std::shared_ptr<TaskRecord> Agent::find(const std::string& tenant, const std::string& id, Fault& fault) {
  for (const auto& t : tasks_)
    if (t->id == id && t->tenant == tenant) return t;
  fault = notFound(id);
  return nullptr;
}

void Agent::launch(std::shared_ptr<TaskRecord> task, std::string word, std::string text, bool continuation) {
  // mu_ held. Reap the threads of finished behaviours first.
  for (auto it = workers_.begin(); it != workers_.end();) {
    // The worker sets done as part of its last locked section, so once it is seen here the thread
    // needs mu_ no more and can be joined with the lock held.
    if (*it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // Set here rather than in the thread, so there is no gap in which a reply or a cancel would find
  // the task without a worker.
  task->workerActive = true;
  // Shared by the thread and its Worker entry, since entries move when the vector grows or is
  // reaped.
  auto done = std::make_shared<bool>(false);
  std::thread th([this, task, word = std::move(word), text = std::move(text), continuation, done] {
    Turn turn(*this, task);
    runBehaviour(turn, word, text, continuation);
    turn.interrupted();  // a cancel that came while the behaviour was finishing still cancels
    // Both flags change under one lock, and the notice wakes a start() that is waiting for this
    // worker to end.
    std::lock_guard lock(mu_);
    task->workerActive = false;
    *done = true;
    cv_.notify_all();
  });
  workers_.push_back(Worker{std::move(th), done});
}

// Returns either a direct message with a null task, or a task with the index of its first new
// event. Callers test the fault first, because a failed start also has a null task.
Agent::Started Agent::start(const json& request, Fault& fault) {
  const json& msg = request["message"];
  if (msg["role"] != "ROLE_USER") {
    fault =
        Fault{"INVALID_PARAMS", "params.message.role: a message to the agent must have the role ROLE_USER"};
    return {};
  }
  const std::string tenant = str(request, "tenant");
  const std::string text = userText(msg);
  const std::string word = splitWord(text).first;
  json pushConfig;
  if (request.contains("configuration") && request["configuration"].is_object())
    pushConfig = request["configuration"].value("taskPushNotificationConfig", json());
  // Refused before the lock is taken or a task is made, so the fault leaves nothing behind.
  if (!pushConfig.is_null() && !options_.pushNotifications) {
    fault = Fault{"PUSH_NOTIFICATION_NOT_SUPPORTED", "this agent does not send push notifications"};
    return {};
  }

  // Held until the return, apart from the wait below, so a new task becomes visible to other calls
  // with its status and first event in place.
  std::unique_lock lock(mu_);
  if (stopping_) {
    fault = Fault{"INTERNAL_ERROR", "the agent is shutting down"};
    return {};
  }
  const std::string taskId = str(msg, "taskId");
  std::shared_ptr<TaskRecord> task;
  bool continuation = !taskId.empty();
  if (continuation) {
    task = find(tenant, taskId, fault);
    if (!task) return {};
    // A reply may leave contextId out; if given, it must match.
    if (!str(msg, "contextId").empty() && str(msg, "contextId") != task->contextId) {
      fault =
          Fault{"INVALID_PARAMS", "params.message.contextId does not match the context of task " + taskId};
      return {};
    }
    // The worker publishes the interrupted state a moment before it ends; a reply that arrives in
    // between waits for it rather than being refused.
    if (isInterrupted(task->state()))
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stopping_ || !task->workerActive; });
    // Checked again because the wait let go of mu_: another reply or a cancel may have got in
    // first, or the five seconds may have run out.
    if (!isInterrupted(task->state()) || task->workerActive) {
      fault = Fault{"UNSUPPORTED_OPERATION",
                    "task " + taskId + " is in state " + task->state() + " and takes no further messages"};
      return {};
    }
  } else if (std::find(kTaskWords.begin(), kTaskWords.end(), word) == kTaskWords.end()) {
    std::string contextId = str(msg, "contextId").empty() ? newId() : str(msg, "contextId");
    std::string reply =
        word == "echo"
            ? splitWord(text).second
            : "I understand: echo, task, input, auth, fail, reject, file, slow N, cancelme. You said: " + text;
    // "echo" with nothing after it answers with the full text, so the reply is "echo" rather than
    // empty.
    if (reply.empty()) reply = text;
    return Started{nullptr, 0, agentMessage(reply, contextId, "")};
  } else {
    task = std::make_shared<TaskRecord>();
    task->tenant = tenant;
    task->id = newId();
    task->contextId = str(msg, "contextId").empty() ? newId() : str(msg, "contextId");
    tasks_.push_back(task);
  }

  // The history gets a copy with both ids filled in, even where the client left them out.
  json stored = msg;
  stored["contextId"] = task->contextId;
  stored["taskId"] = task->id;
  task->history.push_back(stored);
  // A continued task leaves its interrupted state before the lock is released. Otherwise a second
  // reply would be accepted, and sendMessage would take the old state for the end of this turn.
  task->status = json{{"state", continuation ? "TASK_STATE_WORKING" : "TASK_STATE_SUBMITTED"},
                      {"timestamp", nowTimestamp()}};
  if (!pushConfig.is_null()) {
    // The task's own id replaces whatever the client wrote, as a new task's id was not known to
    // it.
    pushConfig["taskId"] = task->id;
    if (str(pushConfig, "id").empty()) pushConfig["id"] = newId();
    task->pushConfigs.push_back(pushConfig);
  }
  // The position of the snapshot published next. A task with six earlier events gives 6, so a
  // stream for the reply does not repeat the first turn.
  size_t first = task->events.size();
  publish(*task, json{{"task", render(*task, json())}});
  launch(task, word, text, continuation);
  return Started{task, first, json()};
}

Outcome Agent::sendMessage(const json& request) {
  Fault fault;
  Started s = start(request, fault);
  if (fault) return {json(), fault};
  if (!s.task) return {json{{"message", s.message}}, {}};
  json config = request.contains("configuration") && request["configuration"].is_object()
                    ? request["configuration"]
                    : json::object();
  // With returnImmediately the task is returned in whatever state the worker has reached by then.
  const bool immediately = config.value("returnImmediately", false);
  const json historyLength = config.value("historyLength", json());
  std::unique_lock lock(mu_);
  // There is no time limit: a "cancelme" message is answered once another call cancels the task or
  // the agent stops. The state is tested before sleeping, so a worker that finished since start()
  // is not missed.
  if (!immediately) cv_.wait(lock, [&] { return stopping_ || ends(s.task->state()); });
  if (stopping_) return {json(), Fault{"INTERNAL_ERROR", "the agent is shutting down"}};
  return {json{{"task", render(*s.task, historyLength)}}, {}};
}

std::unique_ptr<EventStream> Agent::sendStreamingMessage(const json& request, Fault& fault) {
  if (!options_.streaming) {
    fault = Fault{"UNSUPPORTED_OPERATION", "this agent does not stream; use SendMessage"};
    return nullptr;
  }
  Started s = start(request, fault);
  if (fault) return nullptr;
  if (!s.task) return std::make_unique<FixedStream>(std::vector<json>{json{{"message", s.message}}});
  // The worker may already have published events, but reading from firstEvent picks them all up.
  return std::make_unique<TaskStream>(*this, s.task, s.firstEvent);
}

Outcome Agent::getTask(const json& request) {
  Fault fault;
  long long n;
  bool hasHistory = nonNegative(request, "historyLength", n, fault);
  if (fault) return {json(), fault};
  std::lock_guard lock(mu_);
  auto task = find(str(request, "tenant"), str(request, "id"), fault);
  if (!task) return {json(), fault};
  // null asks for the whole history, which a historyLength of 0 must not do, hence hasHistory.
  return {render(*task, hasHistory ? json(n) : json()), {}};
}

Outcome Agent::listTasks(const json& request) {
  Fault fault;
  long long pageSize = 0, history = 0;
  nonNegative(request, "pageSize", pageSize, fault);
  bool hasHistory = nonNegative(request, "historyLength", history, fault);
  if (fault) return {json(), fault};
  // 0 and a missing pageSize both mean 50, while more than 100 is refused rather than cut down.
  if (pageSize == 0) pageSize = 50;
  if (pageSize > 100) return {json(), Fault{"INVALID_PARAMS", "pageSize must be at most 100"}};
  size_t offset = 0;
  const std::string token = str(request, "pageToken");
  if (!token.empty()) {
    // A token is the decimal offset of the next page. Nine digits at most keep it below
    // 1000000000, which fits an unsigned long on the usual platforms, so stoul does not throw.
    if (token.find_first_not_of("0123456789") != std::string::npos || token.size() > 9)
      return {json(), Fault{"INVALID_PARAMS", "pageToken is not a token this agent gave out"}};
    offset = std::stoul(token);
  }
  const std::string tenant = str(request, "tenant"), contextId = str(request, "contextId"),
                    state = str(request, "status");
  std::optional<Timestamp> after;
  if (!str(request, "statusTimestampAfter").empty())
    after = parseTimestamp(str(request, "statusTimestampAfter"));
  const bool artifacts = request.value("includeArtifacts", false);

  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<TaskRecord>> matching;
  for (const auto& t : tasks_) {
    if (t->tenant != tenant || (!contextId.empty() && t->contextId != contextId) ||
        (!state.empty() && t->state() != state))
      continue;
    if (after) {
      auto ts = parseTimestamp(str(t->status, "timestamp"));
      // Strictly later: a task whose status carries exactly the given time is left out.
      if (!ts || *ts <= *after) continue;
    }
    matching.push_back(t);
  }
  // Most recently updated first.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const auto& a, const auto& b) { return a->updated > b->updated; });
  json tasks = json::array();
  // An offset past the end gives an empty page. The order is worked out anew for each call.
  for (size_t i = offset; i < matching.size() && tasks.size() < static_cast<size_t>(pageSize); ++i)
    tasks.push_back(render(*matching[i], hasHistory ? json(history) : json(), artifacts));
  // With 120 matches and a page size of 50, offset 100 returns 20 tasks; next is then 120, not
  // below the total, so the token is empty and the listing ends.
  size_t next = offset + tasks.size();
  json out;
  out["tasks"] = tasks;
  out["totalSize"] = matching.size();
  out["pageSize"] = pageSize;
  out["nextPageToken"] = next < matching.size() ? std::to_string(next) : "";
  return {out, {}};
}

// With a worker running this just raises the flag, and the worker publishes the cancelled status
// itself once its pause returns.
Outcome Agent::cancelTask(const json& request) {
  Fault fault;
  std::unique_lock lock(mu_);
  auto task = find(str(request, "tenant"), str(request, "id"), fault);
  if (!task) return {json(), fault};
  if (isTerminal(task->state()))
    return {json(), Fault{"TASK_NOT_CANCELABLE", "task " + task->id + " is already " + task->state()}};
  task->cancelRequested = true;
  // A task waiting for a reply has no thread to react, so the status is set here, through
  // setStatus() because mu_ is already held.
  if (!task->workerActive) {
    Turn(*this, task).setStatus("TASK_STATE_CANCELED", "Cancelled as asked.");
  }
  cv_.notify_all();
  // Releases mu_ so the worker can finish. After ten seconds the task is returned as it stands,
  // without a fault; if the worker got to its end first, it may show completed instead of
  // cancelled.
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stopping_ || isTerminal(task->state()); });
  return {render(*task, json()), {}};
}

std::unique_ptr<EventStream> Agent::subscribeToTask(const json& request, Fault& fault) {
  if (!options_.streaming) {
    fault = Fault{"UNSUPPORTED_OPERATION", "this agent does not stream; use GetTask"};
    return nullptr;
  }
  std::lock_guard lock(mu_);
  auto task = find(str(request, "tenant"), str(request, "id"), fault);
  if (!task) return nullptr;
  if (isTerminal(task->state())) {
    fault = Fault{"UNSUPPORTED_OPERATION",
                  "task " + task->id + " is " + task->state() + "; there is nothing to follow"};
    return nullptr;
  }
  // The snapshot and the start index are taken under one lock, so an event is either reflected in
  // the snapshot or read after it, not lost or repeated.
  return std::make_unique<TaskStream>(*this, task, task->events.size(),
                                      json{{"task", render(*task, json())}});
}

namespace {
Fault pushUnsupported() {
  return Fault{"PUSH_NOTIFICATION_NOT_SUPPORTED", "this agent does not send push notifications"};
}
}  // namespace

Outcome Agent::createPushConfig(const json& config) {
  if (!options_.pushNotifications) return {json(), pushUnsupported()};
  const std::string url = str(config, "url");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return {json(), Fault{"INVALID_PARAMS", "params.url must be an http or https URL"}};
  Fault fault;
  std::lock_guard lock(mu_);
  auto task = find(str(config, "tenant"), str(config, "taskId"), fault);
  if (!task) return {json(), fault};
  // Built from the known members, so others in the request are not stored or returned.
  json stored;
  if (!str(config, "tenant").empty()) stored["tenant"] = config["tenant"];
  stored["taskId"] = task->id;
  stored["id"] = str(config, "id").empty() ? newId() : str(config, "id");
  if (config.contains("authentication") && !config["authentication"].is_null())
    stored["authentication"] = config["authentication"];
  if (!str(config, "token").empty()) stored["token"] = config["token"];
  stored["url"] = url;
  auto& list = task->pushConfigs;
  // An id already in use replaces that entry in place, so repeating a call with the same id does
  // not add a second one.
  auto it = std::find_if(list.begin(), list.end(), [&](const json& c) { return c["id"] == stored["id"]; });
  if (it != list.end())
    *it = stored;
  else
    list.push_back(stored);
  return {stored, {}};
}

// A missing task and a missing configuration share the code TASK_NOT_FOUND; the message tells them
// apart. The request must have an id member.
Outcome Agent::getPushConfig(const json& request) {
  if (!options_.pushNotifications) return {json(), pushUnsupported()};
  Fault fault;
  std::lock_guard lock(mu_);
  auto task = find(str(request, "tenant"), str(request, "taskId"), fault);
  if (!task) return {json(), fault};
  for (const auto& c : task->pushConfigs)
    if (c["id"] == request["id"]) return {c, {}};
  return {json(), Fault{"TASK_NOT_FOUND", "push notification config " + str(request, "id") +
                                              " not found for task " + task->id}};
}

Outcome Agent::listPushConfigs(const json& request) {
  if (!options_.pushNotifications) return {json(), pushUnsupported()};
  Fault fault;
  long long pageSize = 0;
  nonNegative(request, "pageSize", pageSize, fault);
  if (fault) return {json(), fault};
  size_t offset = 0;
  const std::string token = str(request, "pageToken");
  if (!token.empty()) {
    if (token.find_first_not_of("0123456789") != std::string::npos || token.size() > 9)
      return {json(), Fault{"INVALID_PARAMS", "pageToken is not a token this agent gave out"}};
    offset = std::stoul(token);
  }
  std::lock_guard lock(mu_);
  auto task = find(str(request, "tenant"), str(request, "taskId"), fault);
  if (!task) return {json(), fault};
  const auto& list = task->pushConfigs;
  json configs = json::array();
  // A pageSize of 0 or none means no limit here, unlike in listTasks.
  for (size_t i = offset;
       i < list.size() && (pageSize == 0 || configs.size() < static_cast<size_t>(pageSize)); ++i)
    configs.push_back(list[i]);
  json out{{"configs", configs}};
  // With five entries, offset 2 and page size 2, entries 2 and 3 are returned and the token is
  // "4". On the last page the member is left out, where listTasks writes an empty string.
  if (offset + configs.size() < list.size()) out["nextPageToken"] = std::to_string(offset + configs.size());
  return {out, {}};
}

Outcome Agent::deletePushConfig(const json& request) {
  if (!options_.pushNotifications) return {json(), pushUnsupported()};
  Fault fault;
  std::lock_guard lock(mu_);
  auto task = find(str(request, "tenant"), str(request, "taskId"), fault);
  if (!task) return {json(), fault};
  auto& list = task->pushConfigs;
  auto it = std::find_if(list.begin(), list.end(), [&](const json& c) { return c["id"] == request["id"]; });
  // Deleting the same id twice gives a fault the second time; success returns an empty object.
  if (it == list.end())
    return {json(), Fault{"TASK_NOT_FOUND", "push notification config " + str(request, "id") +
                                                " not found for task " + task->id}};
  list.erase(it);
  return {json::object(), {}};
}

}  // namespace kivo::testagent
