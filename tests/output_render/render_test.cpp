// Text and JSON rendering of protocol records by the Printer.
#include "output/render.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/strings.hpp"

#include "output/printer.hpp"

namespace {

using namespace kivo;
using namespace kivo::output;
namespace model = kivo::protocol::model;
using model::Json;

// Takes the part by value and sets both fields, so the caller's part stays as it was. Empty
// strings stand for a part without name or type, which joinParts then shows by its size alone.
model::Part named(model::Part p, std::string filename, std::string mediaType) {
  p.filename = std::move(filename);
  p.mediaType = std::move(mediaType);
  return p;
}

// Builds one streamed piece of an artifact of task t1, holding a single text part. The id, append
// and last together decide what the Printer writes: a new prefix, a continuation of the open line,
// or the closing line break.
model::TaskArtifactUpdateEvent chunk(std::string id, std::string text, bool append, bool last) {
  model::TaskArtifactUpdateEvent e;
  e.taskId = "t1";
  e.artifact.artifactId = std::move(id);
  e.artifact.parts = model::List<model::Part>{model::textPart(std::move(text))};
  e.append = append;
  e.lastChunk = last;
  return e;
}

// Without text the status carries no message at all, which is what leaves the colon out of the
// printed line: "[status] working" against "[status] working: thinking".
model::TaskStatusUpdateEvent status(model::TaskState state, std::optional<std::string> text = std::nullopt) {
  model::TaskStatusUpdateEvent e;
  e.taskId = "t1";
  e.status.state = std::move(state);
  if (text) e.status.message = model::newMessage(model::kRoleAgent, {model::textPart(*text)});
  return e;
}

// Counts line breaks, so an unterminated last line is not counted. A result of 1 for a jsonl
// record therefore means one line closed by its break, with none inside.
long lines(const std::string& text) {
  return std::count(text.begin(), text.end(), '\n');
}

// Captures what a Printer writes in the given mode. The stream is declared before the printer
// because members are built in that order and destroyed in reverse, so the printer has its stream
// for its whole life.
struct Fixture {
  std::ostringstream out;
  Printer printer{out};
  explicit Fixture(std::string mode = "text") { printer.mode = std::move(mode); }
  // An Error that converts to true means failure. ASSERT_FALSE returns from this helper alone, so
  // the calling test goes on after a failed print and still compares its output.
  void print(const model::Event& e) { ASSERT_FALSE(printer.printEvent(e)); }
};

// The unit is picked before rounding: 1048575 bytes are below 1 MiB, so they are divided by 1024
// to 1023.999 and shown as "1024.0 KiB", not "1.0 MiB". In the same way the largest 64-bit value
// rounds up to 16.0 EiB. Below 1024 the count has no decimals.
TEST(Sizes, BinaryUnits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {5ull << 30, "5.0 GiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatSize(bytes), want) << bytes;
}

TEST(JoinParts, BlanksBetweenPartsExceptTextInArtifacts) {
  model::List<model::Part> twoTexts{model::textPart("Hel"), model::textPart("lo")};
  // The flag true is the artifact form: neighbouring texts are pieces of one text and are joined
  // with nothing between them. With false, as for messages, a blank parts them.
  EXPECT_EQ(joinParts(twoTexts, true), "Hello");
  EXPECT_EQ(joinParts(twoTexts, false), "Hel lo");

  // One part of each kind. The raw part of 1536 bytes gives 1.5 KiB, the url part has no name or
  // type so its address alone fills the brackets, and the last part has nothing but its size of 3
  // bytes.
  model::List<model::Part> mixed{
      model::textPart("see"),
      named(model::rawPart(std::string(1536, 'x')), "report.pdf", "application/pdf"),
      model::urlPart("https://x.example/a.png"),
      model::dataPart(Json::parse(R"({"b": 1, "a": "<&>"})")),
      named(model::rawPart("abc"), "", ""),
  };
  // Blanks stay around the parts that are not text even with the flag true. The data part is
  // printed as compact JSON with its keys sorted, a before b, and with < & > left as they are.
  EXPECT_EQ(joinParts(mixed, true),
            "see file: report.pdf (application/pdf, 1.5 KiB) file: (https://x.example/a.png) "
            "{\"a\":\"<&>\",\"b\":1} "
            "file: (3 B)");
}

// The prefix is written for the first chunk alone. Appends with the same artifact id continue the
// open line, and the break comes with the chunk marked last.
TEST(PrintEvent, StreamedArtifactIsOneLine) {
  Fixture f;
  f.print(chunk("a1", "one ", false, false));
  f.print(chunk("a1", "two ", true, false));
  f.print(chunk("a1", "three", true, true));
  EXPECT_EQ(f.out.str(), "[artifact] one two three\n");
}

TEST(PrintEvent, OpenArtifactLineIsClosedBeforeOtherOutput) {
  Fixture f;
  // Not marked last, so the line stays open. The status that follows has to end it first, or both
  // would run together on one line.
  f.print(chunk("a1", "partial", false, false));
  f.print(status(model::kTaskStateWorking, "thinking"));
  // An append for another artifact starts its own line.
  f.print(chunk("a1", "more", true, false));
  // Here an artifact line is open too, but for a1. The different id closes it and starts a new
  // line, with "[artifact+]" because the chunk is an append whose beginning was not just printed.
  f.print(chunk("a2", "other", true, false));
  // Text that already ends with a line break gets none from Flush.
  f.print(chunk("a3", "done\n", false, false));
  // Flushing twice checks that a second call, with no line left open, adds nothing. An extra break
  // would show as an empty line before "[status] completed".
  ASSERT_FALSE(f.printer.flush());
  ASSERT_FALSE(f.printer.flush());
  f.print(status(model::kTaskStateCompleted));
  EXPECT_EQ(f.out.str(),
            "[artifact] partial\n"
            "[status] working: thinking\n"
            "[artifact+] more\n"
            "[artifact+] other\n"
            "[artifact] done\n"
            "[status] completed\n");
}

TEST(PrintEvent, MessagesAndUnknownStates) {
  Fixture f;
  // Parts of a message are joined with a blank, giving "hi there", where artifact pieces would
  // give "hithere".
  f.print(model::newMessage(model::kRoleAgent, {model::textPart("hi"), model::textPart("there")}));
  f.print(model::newMessage(model::kRoleUser, {model::textPart("q")}));
  // A default state has no short form and is printed by its full name, while known states lose the
  // TASK_STATE_ prefix and are written in lower case.
  f.print(status(model::TaskState()));
  // Each line is built and escaped in buffers kept from the line before: nothing of a longer line stays.
  f.print(status(model::kTaskStateWorking, std::string(40, 'x') + "\x1b[2J"));
  f.print(model::newMessage(model::kRoleAgent, {model::textPart("\x07")}));
  // The shortest line comes after longer ones on purpose: leftover text or a message kept from an
  // earlier event would show up behind "working".
  f.print(status(model::kTaskStateWorking));
  EXPECT_EQ(f.out.str(),
            "[agent] hi there\n[user] q\n[status] TASK_STATE_UNSPECIFIED\n"
            "[status] working: " + std::string(40, 'x') + "\\x1b[2J\n"
            "[agent] \\x07\n"
            "[status] working\n");
}

// Both JSON modes write the same document, with the event under a key that names its kind. They
// differ in layout: jsonl keeps a record on one line so that readers can split the output at line
// breaks, json indents it.
TEST(PrintEvent, JSONModesWrapTheEvent) {
  Fixture json("json"), jsonl("jsonl");
  auto e = status(model::kTaskStateWorking);
  e.contextId = "c1";
  json.print(e);
  jsonl.print(e);
  Json doc = Json::parse(jsonl.out.str());
  ASSERT_TRUE(doc.contains("statusUpdate"));
  EXPECT_EQ(doc["statusUpdate"]["status"]["state"], "TASK_STATE_WORKING");
  EXPECT_EQ(lines(jsonl.out.str()), 1);
  EXPECT_EQ(Json::parse(json.out.str()), doc);
  // The break and two blanks before the key prove the indented layout, which comparing the parsed
  // documents cannot show.
  EXPECT_NE(json.out.str().find("\n  \"statusUpdate\": {"), std::string::npos);
}

// The smallest task the block and hint tests need. The resume hint depends on both the id and the
// state, so tests change these two to switch it on or off.
model::Task baseTask(model::TaskState state) {
  model::Task t;
  t.id = "task-1";
  t.contextId = "ctx-1";
  t.status.state = std::move(state);
  return t;
}

TEST(TaskBlock, AllSections) {
  model::Task t = baseTask(model::kTaskStateCompleted);
  // The offset and the fraction are there to be converted: 09:05:07.120 at +02:00 is printed in
  // UTC with whole seconds, as 07:05:07Z.
  auto ts = parseRFC3339("2025-01-31T09:05:07.120+02:00");
  ASSERT_TRUE(ts.ok());
  t.status.timestamp = *ts;
  t.status.message = model::newMessage(model::kRoleAgent, {model::textPart("all"), model::textPart("done")});
  // One artifact has a name and one has none, since the label in brackets is the name if set and
  // otherwise the artifact id. Its two texts join to "AB", whereas the status message above them
  // reads "all done".
  model::Artifact named;
  named.artifactId = "art-1";
  named.name = "summary";
  named.parts = model::List<model::Part>{model::textPart("A"), model::textPart("B")};
  model::Artifact unnamed;
  unnamed.artifactId = "art-2";
  unnamed.parts = model::List<model::Part>{model::textPart("C")};
  t.artifacts = model::List<model::Artifact>{named, unnamed};
  t.history = model::List<model::Message>{model::newMessage(model::kRoleUser, {model::textPart("go")}),
                                          model::newMessage(model::kRoleAgent, {model::textPart("ok")})};
  Fixture f;
  f.print(t);
  EXPECT_EQ(f.out.str(),
            "Task:     task-1\n"
            "Context:  ctx-1\n"
            "Status:   completed (2025-01-31T07:05:07Z)\n"
            "  all done\n"
            "Artifacts:\n"
            "  [summary] AB\n"
            "  [art-2] C\n"
            "History:\n"
            "  [user] go\n"
            "  [agent] ok\n");
}

// Marks a data part as an input schema through metadata stored under the extension's URI.
// structuredResumeData needs both the mark and the data content, so a plain data part would not be
// taken for a schema.
model::Part schemaPart(const Json& schema) {
  model::Part p = model::dataPart(schema);
  p.setMeta(std::string(kStructuredInputExtensionURI), Json{{"type", "input_schema"}});
  return p;
}

TEST(ResumeHint, InterruptedTasks) {
  model::Task auth = baseTask(model::kTaskStateAuthRequired);
  EXPECT_EQ(resumeHint(auth), "\n\nResume:     kivo send --task-id task-1 \"<reply>\"\n");

  // Without a status message there is no schema to fill in, so an input-required task gets the
  // same free-text reply command as one that waits for authorization.
  model::Task input = baseTask(model::kTaskStateInputRequired);
  EXPECT_EQ(resumeHint(input), "\n\nResume:     kivo send --task-id task-1 \"<reply>\"\n");
  // The text part beside the schema does not get in the way. Properties with a const take that
  // value, so zeta becomes 3, and the required name, which has none, gets the placeholder "<name>"
  // for the user to replace.
  input.status.message = model::newMessage(
      model::kRoleAgent, {model::textPart("need more"), schemaPart(Json::parse(R"({"type": "object",
          "properties": {"zeta": {"const": 3}, "name": {"type": "string"}, "quote": {"const": "it's"}},
          "required": ["name", "zeta"]})"))});
  // Keys come out sorted. The apostrophe in "it's" cannot stand inside single quotes, so the
  // quoting closes, adds it in double quotes and opens again.
  EXPECT_EQ(resumeHint(input),
            "\n\nResume:     kivo send --task-id task-1 --data-part "
            "'{\"name\":\"<name>\",\"quote\":\"it'\"'\"'s\",\"zeta\":3}'\n");

  Fixture f;
  f.print(input);
  EXPECT_EQ(f.out.str(), taskBlock(input) + resumeHint(input));
  // The task block ends with its own line break and the hint begins with two, which makes three in
  // a row and so two empty lines before "Resume:".
  EXPECT_NE(f.out.str().find("\n\n\nResume:     kivo send --task-id task-1 --data-part '"),
            std::string::npos);

  for (const auto& state : {model::kTaskStateCompleted, model::kTaskStateWorking}) {
    EXPECT_EQ(resumeHint(baseTask(state)), "");
  }
  // The command needs an id to name the task, so with an empty one no hint is given even though
  // the state asks for input.
  model::Task noID = baseTask(model::kTaskStateInputRequired);
  noID.id.clear();
  EXPECT_EQ(resumeHint(noID), "");
}

// Each case that gives an empty string makes resumeHint fall back to the free-text reply form. Two
// schema parts are refused even when equal, as there must be exactly one to answer.
TEST(ResumeHint, StructuredDataNeedsExactlyOneUsableSchema) {
  const Json withConst = Json::parse(R"({"properties": {"a": {"const": true}}})");
  struct Case {
    const char* name;
    std::vector<model::Part> parts;
    std::string want;
  };
  // These two parts each miss one condition: the first has the right mark on a text part, the
  // second holds a usable schema but is marked with another type.
  model::Part notData = model::textPart("x");
  notData.setMeta(std::string(kStructuredInputExtensionURI), Json{{"type", "input_schema"}});
  model::Part otherType = model::dataPart(withConst);
  otherType.setMeta(std::string(kStructuredInputExtensionURI), Json{{"type", "other"}});
  const Case cases[] = {
      {"no type member is fine", {schemaPart(withConst)}, R"({"a":true})"},
      {"two schema parts", {schemaPart(withConst), schemaPart(withConst)}, ""},
      {"schema type must be object",
       {schemaPart(Json::parse(R"({"type": "array", "properties": {"a": {"const": 1}}})"))},
       ""},
      {"no constants", {schemaPart(Json::parse(R"({"properties": {"a": {}}, "required": ["a"]})"))}, ""},
      {"required must be a list",
       {schemaPart(Json::parse(R"({"properties": {"a": {"const": 1}}, "required": "a"})"))},
       ""},
      {"not a data part", {notData}, ""},
      {"metadata of another type", {otherType}, ""},
  };
  for (const auto& c : cases) {
    auto msg = model::newMessage(model::kRoleAgent, model::List<model::Part>(c.parts));
    EXPECT_EQ(structuredResumeData(msg), c.want) << c.name;
  }
  EXPECT_EQ(structuredResumeData(std::nullopt), "");
}

// The resume hint is run as a command line: an agent's task id is one shell word whatever it holds.
TEST(ResumeHint, TaskIdIsOneShellWord) {
  // word is the form the id must take in the command. Ids of letters, digits and the characters -
  // _ . : stay bare, and the others here are put in single quotes, in which a shell expands
  // nothing. That covers the blank, the line break, the leading tilde and the bytes above ASCII.
  struct Case {
    std::string id, word;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"tasks:v1.2_A-z", "tasks:v1.2_A-z"},
      {"t1$(touch pwned)", "'t1$(touch pwned)'"},
      {"t1; rm -rf ~", "'t1; rm -rf ~'"},
      {"t1`id`", "'t1`id`'"},
      {"t1' ; id; echo '", "'t1'\"'\"' ; id; echo '\"'\"''"},
      {"t1|sh&", "'t1|sh&'"},
      {"t1\nid", "'t1\nid'"},
      {"t1 *", "'t1 *'"},
      {"~root", "'~root'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const Case& c : cases) {
    model::Task task = baseTask(model::kTaskStateAuthRequired);
    task.id = c.id;
    EXPECT_EQ(resumeHint(task), "\n\nResume:     kivo send --task-id " + c.word + " \"<reply>\"\n") << c.id;
    // The same id is checked in the second form of the hint too, because the --data-part command
    // must quote it just like the reply command.
    task.status.state = model::kTaskStateInputRequired;
    task.status.message = model::newMessage(
        model::kRoleAgent, {schemaPart(Json::parse(R"({"properties": {"a": {"const": 1}}})"))});
    EXPECT_EQ(resumeHint(task), "\n\nResume:     kivo send --task-id " + c.word + " --data-part '{\"a\":1}'\n")
        << c.id;
  }
}

// Whether text can go to a terminal: no control character but line break and tab, no DEL, no C1.
bool terminalSafe(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // char may be signed. Without the cast, bytes from 0x80 up would be negative, fall below 0x20
    // and make ordinary UTF-8 text fail.
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return false;
    // In UTF-8 the C1 characters U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F. So
    // C2 9B is rejected, while C2 A0, a no-break space, passes. The length check keeps a final
    // 0xC2 from reading past the end.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// Everything the Printer writes in text mode is escaped at the one place it writes, whichever record
// carried an agent's control sequences; the JSON modes write the records unchanged.
TEST(Printer, TextModeEscapesControlSequencesFromEveryRecord) {
  // The literal is split after \x9b because a hex escape takes as many hex digits as follow and
  // would swallow the 1.
  const std::string evil = "\x1b]52;c;cm0gLXJm\a\x1b[2J\rSuccess!\xc2\x9b" "1;1H\x7f";
  const std::string shown = R"(\x1b]52;c;cm0gLXJm\x07\x1b[2J\x0dSuccess!\u009b1;1H\x7f)";
  // The input-required state makes the printed task end with the resume hint, so the id appears in
  // a command as well as in the task block.
  model::Task task = baseTask(model::kTaskStateInputRequired);
  task.id = "t" + evil;
  task.contextId = evil;
  task.status.message = model::newMessage(model::kRoleAgent, {model::textPart(evil)});
  model::Artifact art;
  art.artifactId = "a1";
  art.name = evil;
  art.parts = model::List<model::Part>{named(model::rawPart("x"), evil + ".txt", "text/" + evil)};
  task.artifacts = model::List<model::Artifact>{art};
  model::TaskArtifactUpdateEvent streamed = chunk("a2", evil, false, true);
  model::AgentCard card;
  card.name = evil;
  card.description = evil;
  card.version = evil;
  model::AgentSkill skill;
  skill.id = evil;
  skill.name = evil;
  card.skills = model::List<model::AgentSkill>{skill};
  model::ListTasksResponse list;
  list.tasks = model::List<model::Task>{task};
  list.nextPageToken = evil;
  model::PushConfig push;
  push.id = evil;
  push.taskId = evil;
  push.url = evil;

  // One entry for each print call under test. The lambdas refer to the records above instead of
  // copying them, which works because the records live until the end of the test.
  struct Case {
    const char* name;
    std::function<Error(Printer&)> print;
  } cases[] = {
      {"message", [&](Printer& p) { return p.printEvent(*task.status.message); }},
      {"status", [&](Printer& p) { return p.printEvent(status(model::kTaskStateWorking, evil)); }},
      {"task", [&](Printer& p) { return p.printEvent(task); }},
      {"artifact chunk", [&](Printer& p) { return p.printEvent(streamed); }},
      {"card", [&](Printer& p) { return p.printCard(card); }},
      {"task list", [&](Printer& p) { return p.printTaskList(list); }},
      {"push config", [&](Printer& p) { return p.printPushConfig(push); }},
      {"push config list", [&](Printer& p) { return p.printPushConfigList({push}); }},
      {"delete answer", [&](Printer& p) { return p.printPushConfigDeleted(evil, evil); }},
      {"table", [&](Printer& p) { return p.printTable({"A", "B"}, {{evil, "x"}}); }},
      {"command line", [&](Printer& p) { return p.write(evil + "\n"); }},
  };
  for (const Case& c : cases) {
    Fixture text;
    ASSERT_FALSE(c.print(text.printer)) << c.name;
    // Two checks are needed: the first shows that no control character got through, the second
    // that the sequence was made visible and not just dropped.
    EXPECT_TRUE(terminalSafe(text.out.str())) << c.name << ": " << quote(text.out.str());
    EXPECT_NE(text.out.str().find(shown), std::string::npos) << c.name << ": " << text.out.str();
  }
  // The task's resume hint quotes the id for the shell; the escapes only change how it looks.
  Fixture text;
  ASSERT_FALSE(text.printer.printEvent(task));
  // The id is quoted for the shell first and escaped for display afterwards, so the quotes enclose
  // the escaped form.
  EXPECT_NE(text.out.str().find("kivo send --task-id 't" + shown + "' \"<reply>\""), std::string::npos);

  Fixture json("jsonl");
  ASSERT_FALSE(json.printer.printEvent(task));
  // The expected line is built from the record itself, which would differ if the text escaping
  // were applied to JSON output as well.
  EXPECT_EQ(json.out.str(), model::dumpJson(model::toJson(model::StreamResponse{model::Event{task}})) + "\n");
}

// An empty string still needs its quotes, or the argument would vanish from the command line.
TEST(ShellQuote, SingleQuotes) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b $x"), "'a b $x'");
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
}

TEST(PrintCard, SummaryAndJSON) {
  model::AgentCard card;
  card.name = "Echo";
  card.description = "repeats";
  card.version = "1.2.0";
  // The fields are url, binding, tenant and version. One interface has a version and no tenant,
  // the other the reverse, so each optional piece is seen both printed and left out.
  card.supportedInterfaces = model::List<model::AgentInterface>{
      {"http://127.0.0.1:9/rpc", "JSONRPC", "", "1.0"},
      {"127.0.0.1:10", "GRPC", "acme", ""},
  };
  card.capabilities.streaming = true;
  model::AgentSkill skill;
  skill.id = "echo";
  skill.name = "Echo back";
  card.skills = model::List<model::AgentSkill>{skill};

  Fixture f;
  ASSERT_FALSE(f.printer.printCard(card));
  EXPECT_EQ(f.out.str(),
            "Name:         Echo\n"
            "Description:  repeats\n"
            "Version:      1.2.0\n"
            "Interfaces:\n"
            "  JSONRPC (A2A v1.0)     http://127.0.0.1:9/rpc\n"
            "  GRPC                   127.0.0.1:10  (tenant: acme)\n"
            "Streaming:    true\n"
            "Skills:\n"
            "  echo                 Echo back\n");

  // Name, version and streaming are printed even when empty or false, while the description,
  // interfaces and skills disappear with their headings.
  model::AgentCard bare;
  bare.name = "N";
  Fixture g;
  ASSERT_FALSE(g.printer.printCard(bare));
  EXPECT_EQ(g.out.str(), "Name:         N\nVersion:      \nStreaming:    false\n");

  Fixture j("jsonl");
  ASSERT_FALSE(j.printer.printCard(card));
  EXPECT_EQ(j.out.str(), model::dumpJson(model::toJson(card)) + "\n");
}

TEST(PrintTaskList, TableAndJSON) {
  model::ListTasksResponse resp;
  resp.tasks =
      model::List<model::Task>{baseTask(model::kTaskStateWorking), baseTask(model::kTaskStateInputRequired)};
  // The longer id sets the width of its column: "task-22" plus two blanks is nine characters, to
  // which "task-1" and the heading are padded.
  resp.tasks[1].id = "task-22";
  resp.nextPageToken = "next";
  Fixture f;
  ASSERT_FALSE(f.printer.printTaskList(resp));
  EXPECT_EQ(f.out.str(),
            "ID       STATUS          CONTEXT\n"
            "task-1   working         ctx-1\n"
            "task-22  input-required  ctx-1\n"
            "\n"
            "Next page token: next\n");

  Fixture json("json"), jsonl("jsonl");
  ASSERT_FALSE(json.printer.printTaskList(resp));
  ASSERT_FALSE(jsonl.printer.printTaskList(resp));
  // Unlike events, the answer is written without a wrapper key, so nextPageToken is read from the
  // top level.
  EXPECT_EQ(Json::parse(json.out.str()), Json::parse(jsonl.out.str()));
  EXPECT_GT(lines(json.out.str()), 5);
  EXPECT_EQ(lines(jsonl.out.str()), 1);
  EXPECT_EQ(Json::parse(jsonl.out.str())["nextPageToken"], "next");
}

TEST(PushConfigs, SecretsNeverPrinted) {
  model::PushConfig withSecrets;
  withSecrets.taskId = "t1";
  withSecrets.id = "cfg-1";
  withSecrets.url = "https://hooks.example/a";
  // Both values contain the same word, so one search of the output finds either of them. The
  // fields are credentials first, then scheme.
  withSecrets.token = "tok-SECRET";
  withSecrets.authentication = model::PushAuthInfo{"cred-SECRET", "Bearer"};
  // The counterpart has no id, no token and empty credentials, to show that unset fields do not
  // get a redaction mark.
  model::PushConfig plain;
  plain.taskId = "t2";
  plain.url = "https://hooks.example/b";
  plain.authentication = model::PushAuthInfo{"", "Basic"};

  for (const char* mode : {"text", "json", "jsonl"}) {
    Fixture f(mode);
    ASSERT_FALSE(f.printer.printPushConfig(withSecrets));
    ASSERT_FALSE(f.printer.printPushConfigList({withSecrets, plain}));
    EXPECT_EQ(f.out.str().find("SECRET"), std::string::npos) << mode;
  }

  Fixture text;
  ASSERT_FALSE(text.printer.printPushConfig(withSecrets));
  ASSERT_FALSE(text.printer.printPushConfig(plain));
  EXPECT_EQ(text.out.str(),
            "Config:   cfg-1\nTask:     t1\nURL:      https://hooks.example/a\nToken:    <redacted>\nAuth:   "
            "  Bearer <redacted>\n"
            "Task:     t2\nURL:      https://hooks.example/b\nAuth:     Basic\n");

  // The table leaves out token and authentication altogether. The missing id of the second config
  // becomes blanks, which keeps its task in the right column.
  Fixture list;
  ASSERT_FALSE(list.printer.printPushConfigList({withSecrets, plain}));
  EXPECT_EQ(list.out.str(),
            "ID     TASK  URL\ncfg-1  t1    https://hooks.example/a\n       t2    https://hooks.example/b\n");

  Fixture jsonl("jsonl");
  ASSERT_FALSE(jsonl.printer.printPushConfigList({withSecrets, plain}));
  Json arr = Json::parse(jsonl.out.str());
  ASSERT_TRUE(arr.is_array());
  EXPECT_EQ(arr[0]["token"], "<redacted>");
  EXPECT_EQ(arr[0]["authentication"]["credentials"], "<redacted>");
  // An unset secret is absent from the JSON, so a reader can tell "set but hidden" from "not set".
  EXPECT_FALSE(arr[1].contains("token"));
  EXPECT_FALSE(arr[1]["authentication"].contains("credentials"));
}

}  // namespace
