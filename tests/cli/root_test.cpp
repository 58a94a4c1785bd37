// The kivo binary's root: help, usage errors in text and JSON, the output mode, version, skill and
// shell completion. These run the built binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/shells.hpp"
#include "support/support.hpp"

namespace kivo::testing {
namespace {

// Compared byte for byte with what the binary prints. It is also spliced unescaped into the
// expected JSON below, so it must not gain quotes, backslashes or line breaks.
const std::string kSkillHint =
    "if you are an agent, your kivo skill may be out of date \xE2\x80\x94 run `kivo skill` for the current "
    "commands and "
    "update your local copy";

// Splits at line breaks without adding an empty element for the final one: "a\n\nb\n" gives "a",
// "" and "b". Empty input gives an empty list, which lets callers count lines directly.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    // Text after the last line break still counts as a line, so input cut off in the middle of a
    // block is handled too.
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Running kivo bare is not an error: it exits with 0 and prints the same bytes as --help, on
// standard output.
TEST(KivoRoot, NoArgumentsPrintsRootHelp) {
  RunResult r = runKivo({});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, runKivo({"--help"}).out);
  // Calling rfind with position 0 can match only at the start, so a result of 0 means "begins
  // with". The same idiom is used for the other prefix checks in these tests.
  EXPECT_EQ(
      r.out.rfind("Discover, message, and manage A2A agents from your terminal.\n\nPick the agent with", 0),
      0u);
}

// The root help follows the layout section by section.
TEST(KivoRoot, HelpLayout) {
  RunResult r = runKivo({"--help"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& h = r.out;
  const std::vector<std::string> sections = {
      "\n\nUsage:\n  kivo [flags]\n  kivo [command]\n\nAvailable Commands:\n", "\n\nFlags:\n",
      "\n\nUse \"kivo [command] --help\" for more information about a command.\n"};
  // The search for a section starts where the previous one ended, so a section that is present but
  // out of order is reported like a missing one.
  size_t at = 0;
  for (const auto& s : sections) {
    size_t found = h.find(s, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << s << "\n" << h;
    at = found + s.size();
  }
  // After the loop the position is just past the closing line; equality with the size means that
  // nothing follows it.
  EXPECT_EQ(at, h.size()) << "the closing line ends the help";
  EXPECT_EQ(h.find("Global Flags:"), std::string::npos) << "the root has no inherited options";
  EXPECT_EQ(h.find("hook"), std::string::npos) << "hidden commands are not listed";
  EXPECT_EQ(h.find("__complete"), std::string::npos);

  // Commands sorted by name, each with its short help; `completion`'s shells are not listed below it,
  // while other commands' subcommands are (four blanks).
  std::string listing =
      h.substr(h.find("Available Commands:\n"), h.find("\n\nFlags:") - h.find("Available Commands:\n")) +
      "\n";
  // Collects the top-level names for the sort check. Two leading blanks mark a command and four a
  // subcommand. In "  completion  Generate..." the first blank from index 2 on is at index 12, so
  // substr takes 10 characters, "completion".
  std::vector<std::string> top;
  for (const auto& l : lines(listing)) {
    if (l.rfind("  ", 0) == 0 && l.rfind("    ", 0) != 0) top.push_back(l.substr(2, l.find(' ', 2) - 2));
    // Subcommand lines are the ones where a shell of `completion` would show up if it were listed;
    // bash stands for the others.
    if (l.rfind("    ", 0) == 0) {
      EXPECT_EQ(l.find("bash"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(std::is_sorted(top.begin(), top.end())) << listing;
  // These are whole lines with their padding, so a change in the width of the name column fails
  // here as well as a change of wording.
  for (const std::string want :
       {"  completion  Generate the autocompletion script for the specified shell\n",
        "  help        Help about any command\n", "  skill       Print the kivo-cli agent skill\n",
        "  version     Print version information\n"}) {
    EXPECT_NE(listing.find(want), std::string::npos) << want << listing;
  }

  // Options: every global option with its placeholder, help text and default, in the order they are
  // declared, then --help and --version.
  const std::vector<std::string> optionLines = {
      "  -o, --output string                    Output format: text, json (indented), or jsonl (one "
      "compact JSON object per line) (default \"text\")",
      "  -a, --agent-card host|url|path         Agent Card reference: host/origin, full card URL, "
      "local file path, an AI Catalog entry identifier, or a contact name",
      "      --catalog string                   AI Catalog to resolve --agent-card in: a registered "
      "catalog name, or a catalog URL (experimental)",
      "  -e, --endpoint string                  Agent interface URL for a direct connection; skips "
      "card resolution and requires a single --transport flag",
      "      --transport stringArray            Transport preference: rest, jsonrpc, grpc, or an "
      "installed plugin name (repeatable, highest preference first)",
      "      --a2a-version string               Controls which a2a-protocol version client will "
      "advertise to the server.",
      "      --svc-param key=value              Service parameter key=value (repeatable)",
      "      --auth string                      Shorthand for --svc-param Authorization=<creds>",
      "      --tenant string                    Tenant identifier",
      "      --timeout duration                 Request timeout (default 30s)",
      "  -v, --verbose                          Verbose output to stderr",
      "      --insecure                         Use insecure (plaintext) gRPC transport credentials",
      "      --ca-cert string                   Trust only the CA certificates in this PEM file for "
      "TLS connections",
      "      --unix-socket string               Send every HTTP request and gRPC connection through "
      "the Unix socket at this path",
      "      --credential-helper helper         Credential helper returning the headers for an agent: "
      "[scope=]path (repeatable)",
      "      --config string                    Load configuration from an explicit file (.yaml, "
      ".json, or .env) in place of the local .env",
      "      --oauth string                     OAuth for agent calls: off (default), auto (sign in "
      "when an agent requires it), or cached (use stored grants only); see kivo auth login --help "
      "(default \"off\")",
      "      --oauth-clients json               OAuth client registration as JSON: "
      "{\"authority\":\"<issuer>\",\"client_id\":\"<id or CIMD URL>\",\"scopes\":[...],"
      "\"omit_resource\":false} (repeatable; a JSON array is also accepted)",
      "      --oauth-default-client-id string   OAuth client ID used with authorization servers that "
      "support Client ID Metadata Documents when no oauth-clients entry matches; empty disables it "
      "(default \"https://a2a-protocol.org/clients/kivo-cli.json\")",
      "      --oauth-store string               Where OAuth grants are stored: file "
      "(~/.config/kivo-cli/oauth/grants.json) or keychain (tokens in the OS keychain) (default "
      "\"file\")",
      "  -h, --help                             help for kivo",
      "      --version                          version for kivo",
  };
  // The 9 skips the heading "\n\nFlags:\n" itself. The next blank line ends the block, so the last
  // option arrives without its line break, which lines() accepts.
  std::string flags = h.substr(h.find("\n\nFlags:\n") + 9);
  flags = flags.substr(0, flags.find("\n\n"));
  // The lists are compared whole, so an added, removed, reordered or reworded option fails. A new
  // global option needs a line above, in its place, and a higher count in
  // SubcommandHelpHasGlobalFlags.
  EXPECT_EQ(lines(flags), optionLines) << flags;
}

// `help version` takes the command to describe as an argument. For a subcommand the options come
// in two blocks, its own --help first and the ones inherited from the root after it.
TEST(KivoRoot, SubcommandHelpHasGlobalFlags) {
  RunResult r = runKivo({"help", "version"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind(
                "Print version information\n\nUsage:\n  kivo version [flags]\n\nExamples:\n  kivo version\n  "
                "kivo version -o json\n\nFlags:\n  -h, --help   help for version\n\nGlobal Flags:\n",
                0),
            0u)
      << r.out;
  // The emptiness test has to come first, because back() on an empty string is undefined.
  for (const auto& l : lines(r.out)) EXPECT_TRUE(l.empty() || l.back() != ' ') << "trailing blanks: " << l;
  // The inherited options keep their declaration order and end the help (no --help or --version).
  std::string global = r.out.substr(r.out.find("Global Flags:\n") + 14);
  // The 14 characters skipped are the heading "Global Flags:" and its line break, so the first
  // element is the first option.
  auto ls = lines(global);
  // The root lists 22 options; without --help and --version 20 are left to inherit. This is an
  // ASSERT because front() and back() below need a list that is not empty.
  ASSERT_EQ(ls.size(), 20u) << global;
  EXPECT_EQ(ls.front().rfind("  -o, --output string", 0), 0u) << global;
  EXPECT_EQ(ls.back().rfind("      --oauth-store string", 0), 0u) << global;
}

// A command that merely groups others prints its help and exits with 0, even when the word after
// it names no subcommand. That differs from the root, where an unknown word is a usage error with
// exit code 2.
TEST(KivoRoot, GroupsPrintTheirHelp) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"completion"}, {"completion", "nope"}}) {
    RunResult r = runKivo(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Generate the autocompletion script for kivo for the specified shell.", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("Use \"kivo completion [command] --help\""), std::string::npos);
  }
}

// Whatever the kind of mistake, the contract is the same: exit code 2, nothing on standard output,
// and on standard error the message followed by the hint line.
TEST(KivoRoot, UsageErrorsInTextMode) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases cover an unknown command at the root, an unknown option, surplus arguments on a
  // command and on a nested one, and option values that fail to parse or to validate. A duration
  // needs a unit, so "45" is refused where "45s" would do. The command path quoted in the message
  // is that of the command which received the word.
  const Case cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"kivo\""},
      {{"version", "--bogus"}, "unknown flag: --bogus"},
      {{"version", "extra"}, "unknown command \"extra\" for \"kivo version\""},
      {{"version", "--timeout", "45"},
       "invalid argument \"45\" for \"--timeout\" flag: time: missing unit in duration \"45\""},
      {{"version", "-o", "yaml"}, "invalid --output \"yaml\" (want text or json)"},
      {{"completion", "bash", "extra"}, "unknown command \"extra\" for \"kivo completion bash\""},
  };
  for (const auto& c : cases) {
    RunResult r = runKivo(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\nhint: " + kSkillHint + "\n");
  }
}

TEST(KivoRoot, UsageErrorsInJSONModes) {
  // The compact form, with the keys in the order code, message, hint. The jsonl output must equal
  // it exactly, and the json expectation is derived from it.
  const std::string want =
      "{\"error\":{\"code\":\"KIVOCLI_ERR_USAGE\",\"message\":\"unknown command \\\"bogus\\\" for "
      "\\\"kivo\\\"\",\"hint\":\"" +
      kSkillHint + "\"}}\n";
  RunResult jsonl = runKivo({"-o", "jsonl", "bogus"});
  EXPECT_EQ(jsonl.exitCode, 2);
  EXPECT_EQ(jsonl.err, "");
  EXPECT_EQ(jsonl.out, want);

  // Here the output option stands after the word that causes the error, and it must still decide
  // how that error is printed.
  RunResult json = runKivo({"bogus", "--output=json"});
  EXPECT_EQ(json.exitCode, 2);
  EXPECT_EQ(json.err, "");
  // An ordered_json keeps the parsed key order. Plain nlohmann::json sorts its keys and would put
  // hint before message, so the texts would differ.
  EXPECT_EQ(json.out, nlohmann::ordered_json::parse(want).dump(2) + "\n");
  // The a2aCode key must be absent altogether for a usage error, not present with an empty value.
  EXPECT_EQ(json.out.find("a2aCode"), std::string::npos);

  // An option error after -o json is rendered as JSON too (the mode is known before the pre-run).
  RunResult opt = runKivo({"-o", "json", "version", "--bogus"});
  EXPECT_EQ(opt.exitCode, 2);
  // The parsed message is compared here, not the text, so this case does not depend on layout.
  EXPECT_EQ(nlohmann::json::parse(opt.out)["error"]["message"], "unknown flag: --bogus");
}

// The OAuth options are live: bad modes and stores are usage errors whether typed or configured, and
// help lists them.
TEST(KivoRoot, OAuthOptionsAreCheckedAndShown) {
  TempDir dir;
  dir.write("kivo.yaml", "oauth-store: vault\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // The same kind of check is reached from three sources: the command line, an environment
  // variable and a file given with --config. In the first three cases the message names the
  // option, not the source it came from.
  const Case cases[] = {
      {{"--oauth", "always", "version"}, {}, "invalid --oauth \"always\" (want auto, cached or off)"},
      {{"version"}, {{"KIVOCLI_OAUTH", "maybe"}}, "invalid --oauth \"maybe\" (want auto, cached or off)"},
      {{"--config", dir.file("kivo.yaml"), "version"}, {}, "invalid --oauth-store \"vault\" (want file or keychain)"},
      {{"--oauth-clients", "{\"authority\":1}", "version"}, {}, ""},
  };
  for (const auto& c : cases) {
    // Fresh options per case keep one case's environment variables from reaching the next.
    RunOptions opts;
    opts.env = c.env;
    RunResult r = runKivo(c.args, opts);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // An empty message means that the wording is not compared, as for the client entry whose
    // authority is a number and not a string. The exit code and the empty standard output are
    // still checked.
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, "Error: " + c.message + "\nhint: " + kSkillHint + "\n");
    }
  }

  RunResult help = runKivo({"--help"});
  for (const char* name : {"--oauth string", "--oauth-clients json", "--oauth-default-client-id string",
                           "--oauth-store string"}) {
    EXPECT_NE(help.out.find(name), std::string::npos) << name;
  }
}

// The text form is checked first, and its lines then supply the expected commit and platform for
// the JSON form, so the two outputs are tied to each other.
TEST(KivoVersion, TextAndJSON) {
  RunResult r = runKivo({"version"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 5u) << r.out;
  EXPECT_EQ(ls[0], "kivo 0.5.0");
  // The commit is either a full hash of 40 hexadecimal digits or the word "unknown"; an
  // abbreviated hash does not match.
  EXPECT_TRUE(std::regex_match(ls[1], std::regex("commit:  ([0-9a-f]{40}|unknown)"))) << ls[1];
  // The build time must be in UTC with a literal Z, to the second and without fractions.
  EXPECT_TRUE(std::regex_match(ls[2], std::regex(R"(built:   \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << ls[2];
  EXPECT_TRUE(std::regex_match(ls[3], std::regex(R"(c\+\+:     (g\+\+|clang) \d+\.\d+.*)"))) << ls[3];
  EXPECT_TRUE(std::regex_match(ls[4], std::regex("os/arch: [a-z0-9]+/[a-z0-9]+"))) << ls[4];
  // Labels are padded to nine characters, for example "commit:" plus two blanks and "os/arch:"
  // plus one, so index 9 is the first character of the value. The first line has no label and is
  // skipped. The substr(9) calls below rely on the same width.
  for (size_t i = 1; i < ls.size(); ++i) EXPECT_NE(ls[i][9], ' ') << "values start in column 10: " << ls[i];

  RunResult j = runKivo({"version", "-o", "jsonl"});
  ASSERT_EQ(j.exitCode, 0) << j.err;
  ASSERT_EQ(lines(j.out).size(), 1u);
  // An ordered type is needed here, since the next lines check the order in which the keys were
  // printed.
  auto v = nlohmann::ordered_json::parse(j.out);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "date", "toolchain", "platform"}));
  EXPECT_EQ(v["version"], "0.5.0");
  EXPECT_EQ(v["commit"], ls[1].substr(9));
  EXPECT_EQ(v["platform"], ls[4].substr(9));

  // The option form is a single line with the word "version" in it, unlike the first line of the
  // command's output.
  EXPECT_EQ(runKivo({"--version"}).out, "kivo version 0.5.0\n");
}

// The version comes from the program itself: no socket is opened (checked when strace can run here).
TEST(KivoVersion, OpensNoConnection) {
  TempDir dir;
  // A trial run on `true` finds out whether tracing works at all, since strace may be absent or
  // forbidden, as in some containers. The test is then skipped, because it could say nothing about
  // kivo.
  RunResult probe = run("strace", {"-f", "-o", dir.file("probe"), "true"});
  if (probe.exitCode != 0) GTEST_SKIP() << "strace cannot trace here";
  // The -f option follows child processes and threads too, and the trace is written to a file so
  // that it stays apart from kivo's own output.
  RunResult r =
      run("strace", {"-f", "-e", "trace=socket,connect", "-o", dir.file("trace"), kivoBinary(), "version"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string trace = readFile(dir.file("trace"));
  // The opening parenthesis belongs to strace's call syntax, so the bare word elsewhere in the
  // trace does not count.
  EXPECT_EQ(trace.find("socket("), std::string::npos) << trace;
  EXPECT_EQ(trace.find("connect("), std::string::npos) << trace;
}

TEST(KivoSkill, PrintsTheSkillWithOneFinalLineBreak) {
  RunResult r = runKivo({"skill"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("---\nname: kivo-cli\n", 0), 0u);
  // Guards the index size() - 2 below, which would wrap around on shorter output.
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ(r.out.back(), '\n');
  // Together with the check above this means exactly one final line break: the last character is
  // one and the character before it is not.
  EXPECT_NE(r.out[r.out.size() - 2], '\n');
  EXPECT_EQ(runKivo({"skill", "-o", "json"}).out, r.out) << "the same in every mode";
  // It describes the commands this build has.
  for (const std::string cmd : {"kivo version", "kivo skill", "kivo help", "kivo completion"}) {
    EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
  }
}

// Sources the bash completion script and completes a command name, an option and an option's value.
TEST(KivoCompletion, BashCompletesCommandsOptionsAndValues) {
  TempDir dir;
  RunResult script = runKivo({"completion", "bash"});
  ASSERT_EQ(script.exitCode, 0) << script.err;
  dir.write("kivo.bash", script.out);
  struct Case {
    std::string line;
    std::string want;
  };
  // The cursor is taken to be at the end of the line. Where several candidates fit, such as json
  // and jsonl for "js", they are expected in this order, joined by a blank.
  const Case cases[] = {
      {"kivo ver", "version"},
      {"kivo sk", "skill"},
      {"kivo version --verb", "--verbose"},
      {"kivo -o js", "json jsonl"},
      {"kivo --output=jsonl", "jsonl"},
  };
  for (const auto& c : cases) {
    // Bash sets the COMP_ variables itself when Tab is pressed; here they are filled by hand
    // before the completion function is called. The leading "kivo" is replaced by the path of the
    // built binary. For "kivo ver" the words are that path and "ver", so COMP_CWORD is 2 - 1 = 1,
    // the word being completed. The read splits at blanks alone, which leaves "--output=jsonl" as
    // one word. The last line joins the candidates with blanks.
    std::string program = "source " + dir.file("kivo.bash") + "\n" +
                          "COMP_LINE=\"$KIVO${LINE#kivo}\"; COMP_POINT=${#COMP_LINE}\n"
                          "read -r -a COMP_WORDS <<< \"$COMP_LINE\"; COMP_WORDS[0]=\"$KIVO\"; COMP_CWORD=$(( "
                          "${#COMP_WORDS[@]} - 1 ))\n"
                          "__kivo_complete\n"
                          "echo \"${COMPREPLY[*]}\"\n";
    // The startup files are switched off so that the user's own bash settings cannot change the
    // result. The typed line is passed through the environment, so it needs no quoting inside the
    // program text.
    RunResult r = run("bash", {"--norc", "--noprofile", "-c", program},
                      RunOptions{{{"KIVO", kivoBinary()}, {"LINE", c.line}}, "", "", 60});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.want + "\n") << c.line << "\n" << r.err;
  }
}

// A directory where the built kivo is found under its own name, as the completion scripts call it, and
// a working directory with one file for the cases that fall back to file names.
struct CompletionDirs {
  // Owns the whole tree, so the paths returned by bin() and work() are good for no longer than
  // this object lives.
  TempDir dir;
  CompletionDirs() {
    std::filesystem::create_directories(dir.file("bin"));
    std::filesystem::create_symlink(kivoBinary(), dir.file("bin/kivo"));
    std::filesystem::create_directories(dir.file("work"));
    dir.write("work/report.pdf", "");
  }
  std::string bin() const { return dir.file("bin"); }
  std::string work() const { return dir.file("work"); }
};

// The line is what was typed before Tab. What want holds depends on the shell: for zsh the whole
// line after completion, for fish the candidates joined by blanks.
struct CompletionCase {
  std::string line;
  std::string want;
};

// zsh autoloads _kivo from its fpath, as it does an installed one: a Tab completes a command, a nested
// command, an option and an option's value, falls back to file names for an option that takes a path,
// and offers none where kivo says file names make no sense (the value of --output).
TEST(KivoCompletion, ZshCompletesCommandsOptionsAndValues) {
  CompletionDirs dirs;
  RunResult script = runKivo({"completion", "zsh"});
  ASSERT_EQ(script.exitCode, 0) << script.err;
  dirs.dir.write("_kivo", script.out);
  // A trailing blank in want means that the match was unique and the word is finished. "js" fits
  // both json and jsonl, so it grows to their common part "json" and gets no blank. The last line
  // stays as typed although report.pdf is in the working directory, because --output does not take
  // a file.
  const CompletionCase cases[] = {
      {"kivo ver", "kivo version "},
      {"kivo task g", "kivo task get "},
      {"kivo version --verb", "kivo version --verbose "},
      {"kivo -o js", "kivo -o json"},
      {"kivo --output=jsonl", "kivo --output=jsonl "},
      {"kivo send --file-part rep", "kivo send --file-part report.pdf "},
      {"kivo -o rep", "kivo -o rep"},
  };
  // The lines are collected first and handed over in one call; the results are matched to the
  // cases by position.
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  std::vector<std::string> got = zshComplete(dirs.dir.path(), dirs.bin(), lines, dirs.work());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].line;
}

// fish loads kivo.fish from a vendor completions directory, as it does an installed one. The
// candidates follow the same rules as zsh's: file names only where kivo allows them.
TEST(KivoCompletion, FishCompletesCommandsOptionsAndValues) {
  CompletionDirs dirs;
  RunResult script = runKivo({"completion", "fish"});
  ASSERT_EQ(script.exitCode, 0) << script.err;
  std::filesystem::create_directories(dirs.dir.file("share/fish/vendor_completions.d"));
  dirs.dir.write("share/fish/vendor_completions.d/kivo.fish", script.out);
  // With the option and its value in one word the candidates repeat the option, as in
  // "--output=json", because fish replaces the whole word. An empty want means that no candidate
  // is offered, even though report.pdf would fit as a file name.
  const CompletionCase cases[] = {
      {"kivo ver", "version"},
      {"kivo task g", "get"},
      {"kivo version --verb", "--verbose"},
      {"kivo -o js", "json jsonl"},
      {"kivo --output=jso", "--output=json --output=jsonl"},
      {"kivo send --file-part rep", "report.pdf"},
      {"kivo -o rep", ""},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  // The directory passed is share, the parent of fish/vendor_completions.d, and not the directory
  // that holds the script.
  std::vector<std::string> got = fishComplete(dirs.dir.file("share"), dirs.bin(), lines, dirs.work());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].line;
}

}  // namespace
}  // namespace kivo::testing
