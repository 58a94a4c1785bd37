// Configuration layering seen from the built kivo binary, with HOME and the working directory in
// temporary directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/support.hpp"

namespace {

using kivo::testing::RunOptions;
using kivo::testing::RunResult;
using kivo::testing::TempDir;

// Unlike a bare hint text this one includes the "hint: " label and the final line break, so
// finding it also shows that the hint ends its line.
const char* kSkillHint =
    "hint: if you are an agent, your kivo skill may be out of date \xE2\x80\x94 run `kivo skill` for the current "
    "commands and update your local copy\n";

// root/home is HOME; root/work/a/b is the working directory.
struct Sandbox {
  TempDir root;
  // Creates the working directory and no configuration, so a test starts with default values until
  // it writes a file or passes variables.
  Sandbox() { std::filesystem::create_directories(work()); }
  std::string home() const { return root.file("home"); }
  std::string work() const { return root.file("work/a/b"); }
  // The path as kivo is expected to print it in messages and in the "path" key; writeUser writes
  // to the same place.
  std::string userFile() const { return home() + "/.config/kivo-cli/config.yaml"; }
  void writeUser(const std::string& yaml) const { root.write("home/.config/kivo-cli/config.yaml", yaml); }

  // HOME is set after the test's variables are copied, so it always points into the sandbox and
  // the configuration of whoever runs the tests is not picked up.
  RunResult kivo(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    o.cwd = work();
    o.env = std::move(env);
    o.env["HOME"] = home();
    return kivo::testing::runKivo(args, o);
  }

  // `config show -o json` as a map from option name to its entry.
  std::map<std::string, nlohmann::json> show(const std::vector<std::string>& extra = {},
                                             std::map<std::string, std::string> env = {}) const {
    // The extra arguments come before the command, which is where global options such as --config
    // or --tenant are typed.
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"config", "show", "-o", "json"});
    RunResult r = kivo(args, std::move(env));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, nlohmann::json> out;
    // The false turns exceptions off: unreadable output gives a discarded value, which is no
    // array. The helper then records a failure and returns an empty map, and the test can go on to
    // its other checks.
    auto list = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(list.is_array()) << r.out;
    if (!list.is_array()) return out;
    for (auto& item : list) out[item["name"].get<std::string>()] = item;
    return out;
  }
};

// The rows of the text table: name -> {value, source}.
std::map<std::string, std::pair<std::string, std::string>> tableRows(const std::string& text,
                                                                     std::vector<std::string>* order = nullptr) {
  // Cells are split at white space, which works as long as no value contains a blank; a fourth
  // cell is reported as a failure. A row for timeout with the cells 45s and env becomes
  // rows["timeout"] = {"45s", "env"}. The heading line is checked and left out.
  std::map<std::string, std::pair<std::string, std::string>> rows;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("SETTING", 0), 0u) << text;
  while (std::getline(in, line)) {
    std::istringstream cells(line);
    std::string name, value, source, extra;
    cells >> name >> value >> source;
    EXPECT_FALSE(cells >> extra) << line;
    rows[name] = {value, source};
    // The map sorts by name and so loses the printed order; a caller that wants to check the order
    // passes this vector.
    if (order) order->push_back(name);
  }
  return rows;
}

TEST(ConfigShow, ReportsEachValueWithItsSourceAndHidesSecrets) {
  Sandbox s;
  // The timeout is set here and in the environment, so it shows which of the two wins. Two secrets
  // are planted, one in auth and one inside a list entry, to cover both forms of redaction.
  s.writeUser("timeout: 10s\nauth: Bearer s3cret\ntransport: [grpc, jsonrpc]\nverbose: true\n"
              "svc-param: ['Authorization=Bearer t0ken', 'X-Trace=1']\n");
  std::map<std::string, std::string> env = {{"KIVOCLI_TIMEOUT", "45s"}, {"KIVOCLI_TENANT", "acme"}};

  RunResult r = s.kivo({"config", "show"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The secrets are searched for in the whole output, not just in their own rows, so a leak
  // through another setting would be noticed too.
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.out.find("t0ken"), std::string::npos);
  std::vector<std::string> order;
  auto rows = tableRows(r.out, &order);
  using Row = std::pair<std::string, std::string>;
  // The environment's 45s beats the 10s of the user file, while verbose and transport, which the
  // environment leaves alone, keep the file's values.
  EXPECT_EQ(rows["timeout"], Row("45s", "env"));
  EXPECT_EQ(rows["tenant"], Row("acme", "env"));
  EXPECT_EQ(rows["auth"], Row("<redacted>", "user-file"));
  EXPECT_EQ(rows["transport"], Row("grpc,jsonrpc", "user-file"));
  EXPECT_EQ(rows["verbose"], Row("true", "user-file"));
  EXPECT_EQ(rows["output"], Row("text", "default"));
  // Options that are not settings.
  for (const char* hidden : {"help", "config", "version"})
    EXPECT_EQ(rows.count(hidden), 0u) << hidden;
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.front(), "a2a-version");

  // `config` alone shows the same.
  RunResult alone = s.kivo({"config"}, env);
  EXPECT_EQ(alone.exitCode, 0);
  EXPECT_EQ(alone.out, r.out);

  // The JSON modes: one array of objects, the path only when the value came from a file.
  for (const char* mode : {"json", "jsonl"}) {
    RunResult j = s.kivo({"config", "show", "-o", mode}, env);
    ASSERT_EQ(j.exitCode, 0) << j.err;
    EXPECT_EQ(j.out.back(), '\n');
    // Compares two truth values: in jsonl the first line break must be the last character, so
    // there is a single line, and in json there must be an earlier one.
    EXPECT_EQ(std::string(mode) == "jsonl", j.out.find('\n') == j.out.size() - 1) << j.out;
    auto list = nlohmann::ordered_json::parse(j.out);
    ASSERT_TRUE(list.is_array());
    for (const auto& item : list) {
      std::vector<std::string> keys;
      for (const auto& [k, _] : item.items()) keys.push_back(k);
      // The keys are compared with their order. A value from the environment or a default has no
      // "path" key at all, so want grows for user-file entries alone.
      std::vector<std::string> want = {"name", "envVar", "value", "source"};
      if (item["source"] == "user-file") want.push_back("path");
      EXPECT_EQ(keys, want) << item.dump();
    }
  }
  auto shown = s.show({}, env);
  EXPECT_EQ(shown["auth"]["value"], "<redacted>");
  // Redaction works per list entry: the name Authorization stays visible and its value is hidden,
  // while X-Trace is shown in full.
  EXPECT_EQ(shown["svc-param"]["value"], "Authorization=<redacted>,X-Trace=1");
  EXPECT_EQ(shown["timeout"]["envVar"], "KIVOCLI_TIMEOUT");
  EXPECT_EQ(shown["verbose"]["path"], s.userFile());
  // A setting that has neither a value nor a default is shown as a marker, not as an empty string.
  EXPECT_EQ(shown["ca-cert"]["value"], "(unset)");
}

TEST(ConfigShow, ListsFromTheEnvironmentShowTheTextAsGiven) {
  Sandbox s;
  auto shown = s.show({}, {{"KIVOCLI_TRANSPORT", "grpc, jsonrpc"}});
  // The blank after the comma survives. The list from a YAML file in the test above is instead
  // joined from its elements and reads "grpc,jsonrpc".
  EXPECT_EQ(shown["transport"]["value"], "grpc, jsonrpc");
  EXPECT_EQ(shown["transport"]["source"], "env");
}

TEST(ConfigShow, CommandLineWinsOverEveryOtherSource) {
  Sandbox s;
  s.writeUser("tenant: from-user\n");
  // The same setting is given in three places with three values, so the result identifies the
  // winner without doubt.
  auto shown = s.show({"--tenant", "typed"}, {{"KIVOCLI_TENANT", "from-env"}});
  EXPECT_EQ(shown["tenant"]["value"], "typed");
  EXPECT_EQ(shown["tenant"]["source"], "flag");
}

TEST(Config, RejectedValuesAreUsageErrorsNamingTheirSource) {
  Sandbox s;
  // The outer sandbox s runs nothing in this test. It lends its file path to the expected
  // messages, and that path is later exchanged for the one of the sandbox the case really runs in.
  struct Case {
    std::string name;
    std::string userYaml;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::vector<std::string> messageLines;  // each line begins like this, in order
  } cases[] = {
      {"unit missing in the user file", "timeout: 45\n", {}, {"config", "show"},
       {"invalid value for --timeout from config file " + s.userFile() + ": "}},
      {"environment", "", {{"KIVOCLI_TIMEOUT", "soon"}}, {"config", "show"},
       {"invalid value for --timeout from environment variable KIVOCLI_TIMEOUT: "}},
      {"command line", "", {}, {"config", "show", "--timeout", "soon"},
       {"invalid argument \"soon\" for \"--timeout\" flag: "}},
      {"several together", "timeout: 45\n", {{"KIVOCLI_INSECURE", "maybe"}}, {"version"},
       {"invalid value for --insecure from environment variable KIVOCLI_INSECURE: ",
        "invalid value for --timeout from config file " + s.userFile() + ": "}},
  };
  for (const auto& c : cases) {
    // A new sandbox per case keeps the user file of one case from influencing the next. An empty
    // userYaml means that no user file exists, which is not the same as an empty file.
    Sandbox box;
    if (!c.userYaml.empty()) box.writeUser(c.userYaml);
    std::vector<std::string> want = c.messageLines;
    // Replaces the path of s with that of box, because the two temporary directories differ. Lines
    // that mention no file stay as they are.
    for (auto& w : want) {
      auto p = w.find(s.userFile());
      if (p != std::string::npos) w.replace(p, s.userFile().size(), box.userFile());
    }
    RunResult r = box.kivo(c.args, c.env);
    EXPECT_EQ(r.exitCode, 2) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    std::istringstream lines(r.err);
    std::string line;
    // With several bad values there is one line for each, and just the first carries "Error: ". In
    // the last case insecure comes before timeout although they come from different sources. The
    // lines are compared up to the cause, whose wording is left open.
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(std::getline(lines, line)) << c.name;
      std::string expect = (i == 0 ? "Error: " : "") + want[i];
      EXPECT_EQ(line.substr(0, expect.size()), expect) << c.name << "\n" << r.err;
    }
    EXPECT_NE(r.err.find(kSkillHint), std::string::npos) << c.name;
  }
}

TEST(Config, RejectedValueInJsonModeIsAJsonUsageError) {
  Sandbox s;
  // The requested JSON mode is honoured although another setting is invalid: the error goes to
  // standard output as an object and standard error stays empty.
  RunResult r = s.kivo({"config", "show", "-o", "json"}, {{"KIVOCLI_TIMEOUT", "45"}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "");
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["error"]["code"], "KIVOCLI_ERR_USAGE");
  // The text after the colon is the parser's own and is not pinned down here.
  EXPECT_EQ(j["error"]["message"].get<std::string>().rfind(
                "invalid value for --timeout from environment variable KIVOCLI_TIMEOUT: ", 0),
            0u);
}

// A .env file found by searching may belong to a directory the user merely happens to be in. It
// can set ordinary options, but ca-cert from it is ignored with a warning. The file is not
// rejected as a whole: its timeout still applies.
TEST(Config, DiscoveredDotenvCannotSetGuardedOptions) {
  Sandbox s;
  const std::string dotenv = s.root.file("work/.env");  // two levels above the working directory
  s.root.write("work/.env", "KIVOCLI_TIMEOUT=7s\nKIVOCLI_CA_CERT=/discovered.pem\n");
  // With the .env entry ignored, the value should come from the next source, the user file, and
  // not fall back to the default.
  s.writeUser("ca-cert: /user.pem\n");

  RunResult r = s.kivo({"config", "show", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Equality and not a search: there is exactly one warning, it names the guarded option and the
  // file, and it stays off standard output, where the JSON must remain parsable.
  EXPECT_EQ(r.err, "warning: ignoring ca-cert from " + dotenv + "; pass --config " + dotenv + " to use it\n");
  auto shown = s.show();
  EXPECT_EQ(shown["timeout"]["value"], "7s");
  EXPECT_EQ(shown["timeout"]["source"], "local-file");
  EXPECT_EQ(shown["timeout"]["path"], dotenv);
  EXPECT_EQ(shown["ca-cert"]["value"], "/user.pem");
  EXPECT_EQ(shown["ca-cert"]["source"], "user-file");

  // Passing the same file with --config makes it explicit, so it may set the guarded option.
  RunResult explicitRun = s.kivo({"--config", dotenv, "config", "show", "-o", "json"});
  ASSERT_EQ(explicitRun.exitCode, 0) << explicitRun.err;
  // No warning is left, and /discovered.pem is now used in preference to the user file's
  // /user.pem.
  EXPECT_EQ(explicitRun.err, "");
  EXPECT_NE(explicitRun.out.find("/discovered.pem"), std::string::npos);
}

TEST(Config, ExplicitConfigFileReplacesTheDotenvSearch) {
  Sandbox s;
  // This file lies in the working directory itself, where the search would find it at once, so its
  // absence from the result is due to --config.
  s.root.write("work/a/b/.env", "KIVOCLI_TENANT=from-dotenv\nKIVOCLI_ENDPOINT=http://127.0.0.1:1\n");
  s.root.write("work/a/b/x.json", R"({"tenant": "from-json", "ca-cert": "/json.pem", "verbose": true})");
  auto shown = s.show({"--config", "./x.json"});
  EXPECT_EQ(shown["tenant"]["value"], "from-json");
  // The path is reported as it was typed, not made absolute, although it is resolved against the
  // working directory.
  EXPECT_EQ(shown["tenant"]["path"], "./x.json");
  // The guarded option is accepted from a JSON file too, since the file was named explicitly.
  EXPECT_EQ(shown["ca-cert"]["value"], "/json.pem");
  EXPECT_EQ(shown["verbose"]["value"], "true");
  EXPECT_EQ(shown["endpoint"]["source"], "default");  // the .env was not read
}

TEST(Config, UnreadableConfigFileIsAUsageError) {
  Sandbox s;
  // The object is cut off after the colon, so the file can be read but not parsed; the other case
  // has no file at all.
  s.root.write("work/a/b/bad.json", "{\"tenant\": ");
  struct Case {
    std::string path, cause;
  } cases[] = {
      {"./missing.yaml", "open ./missing.yaml: no such file or directory"},
      {"./bad.json", "parsing JSON config: "},
  };
  for (const auto& c : cases) {
    RunResult r = s.kivo({"--config", c.path, "config", "show"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // The message quotes the path as given and then the cause. For the JSON case just the
    // beginning of the cause is compared, as the rest is the parser's wording.
    std::string want = "Error: reading --config \"" + c.path + "\": " + c.cause;
    EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
    EXPECT_NE(r.err.find(kSkillHint), std::string::npos) << r.err;
  }
}

TEST(Config, UnparsableUserFileWinsOverParseAndArgumentErrors) {
  Sandbox s;
  // The bracket opens a list that is never closed, so the YAML parser fails before any setting can
  // be looked at.
  s.writeUser("timeout: [\n");
  // One valid command line, two with a surplus argument and one with an unknown option: all four
  // must report the broken file, so it is read before mistakes on the command line are reported.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"config", "show"}, {"config", "show", "extra"}, {"version", "extra"}, {"--no-such-flag"}}) {
    RunResult r = s.kivo(args);
    EXPECT_EQ(r.err.rfind("Error: parsing YAML config: ", 0), 0u) << args.back() << ": " << r.err;
    // The two checks together ask for a failure other than a usage error, without fixing the exact
    // code.
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.exitCode, 2) << r.err;  // not a usage error: the file is the user's own
  }
}

}  // namespace
