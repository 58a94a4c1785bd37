// kivo against an agent on 127.0.0.1 that puts hostile text where kivo shows or uses it: a task id that
// is a shell command in the resume hint, terminal control sequences in messages, cards, file names and
// error messages, and file names that would escape, hide in or poison the --save-fileparts directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "protocol/http/test_server.hpp"
#include "support/support.hpp"

namespace kivo::testing {
namespace {

using nlohmann::json;

// Clears the screen, writes the clipboard, sets the title and rewrites the current line.
const std::string kEvil = "\x1b[2J\x1b]52;c;cm0gLXJmIH4=\a\x1b]0;owned\a\r\x1b[2KSuccess!\xc2\x9b" "1;1H";
// How kEvil shows once escaped.
const std::string kEvilShown = R"(\x1b[2J\x1b]52;c;cm0gLXJmIH4=\x07\x1b]0;owned\x07\x0d\x1b[2KSuccess!\u009b1;1H)";

// Whether text may go to a terminal: no control character but line break and tab, no DEL, no C1.
bool terminalSafe(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

json requestId(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  return body.is_object() && body.contains("id") ? body["id"] : json("1");
}

json rawPart(const std::string& name, const std::string& base64) {
  return {{"raw", base64}, {"filename", name}};
}

class AgentText : public ::testing::Test {
 protected:
  // Serves `result` (a JSON-RPC result) at <path>/rpc, or `error` as the JSON-RPC error object.
  void answer(const std::string& path, json result, json error = nullptr) {
    server.svr.Post(path + "/rpc", [result, error](const httplib::Request& req, httplib::Response& res) {
      json body = {{"jsonrpc", "2.0"}, {"id", requestId(req)}};
      if (error.is_null()) {
        body["result"] = result;
      } else {
        body["error"] = error;
      }
      res.set_content(body.dump(), "application/json");
    });
  }
  std::vector<std::string> send(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"send", "--endpoint", server.url(path + "/rpc"), "--transport", "jsonrpc"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("hi");
    return args;
  }

  TestServer server;
  TempDir dir;
};

// The resume hint is a command line to be run as printed: whatever the task id, running it passes the
// id to kivo as one argument and runs nothing else.
TEST_F(AgentText, ResumeHintRunsNothingButKivoWithTheTaskIdAsOneWord) {
  const std::vector<std::string> ids = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",  // printed exactly as it is
      "t1$(touch pwned)",
      "t1; touch pwned",
      "t1`touch pwned`",
      "t1' ; touch pwned ; echo '",
      "t1 && touch pwned",
      "t1\ntouch pwned",
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    answer("/task" + std::to_string(i),
           {{"task", {{"id", ids[i]}, {"contextId", "c1"}, {"status", {{"state", "TASK_STATE_INPUT_REQUIRED"}}}}}});
  }
  server.start();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    RunResult r = runKivo(send("/task" + std::to_string(i)));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    size_t at = r.out.find("Resume:     ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at + 12);
    line.pop_back();  // the final line break
    if (i == 0) {
      EXPECT_EQ(line, "kivo send --task-id " + ids[0] + " \"<reply>\"");
    }
    // Run the hint with a stand-in kivo that prints its arguments, one per line.
    RunOptions opts;
    opts.cwd = dir.path();
    RunResult sh = run("/bin/sh", {"-c", "kivo() { for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; }\n" + line},
                       opts);
    EXPECT_EQ(sh.exitCode, 0) << sh.err;
    EXPECT_EQ(sh.out, "[send]\n[--task-id]\n[" + ids[i] + "]\n[<reply>]\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
  }
}

// Control sequences an agent sends reach neither standard output (text mode) nor standard error; they
// show as escapes. The JSON modes carry the text unchanged, as JSON escapes.
TEST_F(AgentText, ControlSequencesFromTheAgentShowAsEscapes) {
  answer("/message", {{"message",
                       {{"messageId", "m1"},
                        {"role", "ROLE_AGENT"},
                        {"parts", {{{"text", kEvil}}, {{"raw", "eA=="}, {"filename", kEvil + ".txt"},
                                                       {"mediaType", "text/" + kEvil}}}}}}});
  answer("/status", {{"task",
                      {{"id", "t1"},
                       {"contextId", kEvil},
                       {"status", {{"state", "TASK_STATE_COMPLETED"},
                                   {"message", {{"messageId", "m2"}, {"role", "ROLE_AGENT"},
                                                {"parts", {{{"text", kEvil}}}}}}}},
                       {"artifacts", {{{"artifactId", "a1"}, {"name", kEvil}, {"parts", {{{"text", kEvil}}}}}}}}}});
  answer("/error", nullptr, {{"code", -32603}, {"message", kEvil}});
  server.svr.Get("/card.json", [this](const httplib::Request&, httplib::Response& res) {
    json card = {{"name", kEvil},
                 {"description", kEvil},
                 {"version", kEvil},
                 {"supportedInterfaces",
                  {{{"url", server.url("/message/rpc")}, {"protocolBinding", "JSONRPC"}, {"protocolVersion", "1.0"}}}},
                 {"capabilities", json::object()},
                 {"defaultInputModes", json::array()},
                 {"defaultOutputModes", json::array()},
                 {"skills", {{{"id", kEvil}, {"name", kEvil}, {"description", "d"}, {"tags", json::array()}}}}};
    res.set_content(card.dump(), "application/json");
  });
  server.start();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    bool inOut;  // where the escaped text must show: standard output, else standard error
  };
  const std::vector<Case> cases = {
      {"message text, file name and media type", send("/message"), 0, true},
      {"task block, verbose log", send("/status", {"-v"}), 0, true},
      {"card summary", {"card", "get", server.url("/card.json")}, 0, true},
      {"error message", send("/error"), 1, false},
      {"error message, verbose log", send("/error", {"-v"}), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runKivo(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_TRUE(terminalSafe(r.out)) << r.out;
    EXPECT_TRUE(terminalSafe(r.err)) << r.err;
    const std::string shown = c.inOut ? kEvilShown : "Error: failed to send message: " + kEvilShown + "\n";
    EXPECT_NE((c.inOut ? r.out : r.err).find(shown), std::string::npos) << r.out << r.err;
  }

  RunResult js = runKivo(send("/message", {"-o", "json"}));
  ASSERT_EQ(js.exitCode, 0) << js.err;
  json printed = json::parse(js.out);
  EXPECT_EQ(printed["message"]["parts"][0]["text"], kEvil);
  EXPECT_EQ(printed["message"]["parts"][1]["filename"], kEvil + ".txt");
}

// File names that would cut the name short (NUL), carry escape sequences, hide a file or make it
// configuration (a leading dot), or exceed what the file system takes: every part is still saved, under
// a harmless name, and the event is printed.
TEST_F(AgentText, SavedFileNamesAreHarmless) {
  const std::string longName = std::string(300, 'a') + ".pdf";
  answer("/files", {{"message",
                     {{"messageId", "m1"},
                      {"role", "ROLE_AGENT"},
                      {"parts", {rawPart(std::string("evil.sh\0.txt", 12), "MQ=="),   // "1"
                                 rawPart("\x1b]0;owned\a.txt", "Mg=="),               // "2"
                                 rawPart(".env", "Mw=="),                             // "3"
                                 rawPart("../.bashrc", "NA=="),                       // "4"
                                 rawPart(longName, "NQ==")}}}}});                     // "5"
  // Two artifacts whose names differ only after a NUL.
  answer("/twins", {{"task",
                     {{"id", "t1"},
                      {"status", {{"state", "TASK_STATE_COMPLETED"}}},
                      {"artifacts", {{{"artifactId", "x1"}, {"parts", {rawPart(std::string("a\0x", 3), "eA==")}}},
                                     {{"artifactId", "x2"}, {"name", "x1"},
                                      {"parts", {rawPart(std::string("a\0y", 3), "eQ==")}}}}}}}});
  server.start();

  const std::string out = dir.file("out");
  RunResult r = runKivo(send("/files", {"--save-fileparts", out, "-v"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(terminalSafe(r.out + r.err)) << r.out << r.err;
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out)) names.insert(entry.path().filename());
  const std::string capped = std::string(251, 'a') + ".pdf";
  EXPECT_EQ(names, (std::set<std::string>{"status-msg", "_.env", "_.bashrc", capped}));
  EXPECT_EQ(readFile(out + "/status-msg"), "12");  // both nameless parts, joined in order
  EXPECT_EQ(readFile(out + "/_.env"), "3");
  EXPECT_EQ(readFile(out + "/" + capped), "5");

  const std::string twins = dir.file("twins");
  r = runKivo(send("/twins", {"--save-fileparts", twins}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(twins + "/x1"), "x");
  EXPECT_EQ(readFile(twins + "/x1 (1)"), "y");
}

// A symbolic link or a named pipe already in the directory is neither followed nor waited on: the save
// is refused with an error that says why, and the file behind the link is untouched.
TEST_F(AgentText, SavingRefusesLinksAndPipes) {
  answer("/link", {{"message", {{"messageId", "m1"}, {"role", "ROLE_AGENT"}, {"parts", {rawPart("link.txt", "eA==")}}}}});
  answer("/pipe", {{"message", {{"messageId", "m1"}, {"role", "ROLE_AGENT"}, {"parts", {rawPart("pipe.txt", "eA==")}}}}});
  server.start();
  const std::string out = dir.file("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  dir.write("victim", "keep");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), (out + "/link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((out + "/pipe.txt").c_str(), 0644), 0);
  struct Case {
    std::string path, what;
  };
  for (const Case& c : {Case{"/link", "a symbolic link"}, Case{"/pipe", "a named pipe"}}) {
    SCOPED_TRACE(c.path);
    RunOptions opts;
    opts.timeoutSeconds = 20;  // a blocked open would hang here
    RunResult r = runKivo(send(c.path, {"--save-fileparts", out}), opts);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "Error: failed to save file parts: opening \"" + out + c.path +
                         ".txt\": refusing to write to " + c.what + ", not a regular file\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(readFile(dir.file("victim")), "keep");
}

}  // namespace
}  // namespace kivo::testing
