// `cmake --install` into a temporary prefix: exactly kivo, its gRPC module (and its own libcurl when the
// build made one), its manual page and its three completion scripts land, each where its tool looks
// (bash-completion's loader, zsh's fpath, fish's vendor directory, man's path derived from PATH), and the
// manual page says what --help says, command by command.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "support/shells.hpp"
#include "support/support.hpp"
#include "testagent/agent_process.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Runs of blanks and line breaks become one blank, so texts filled differently compare equal.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefixDir = new TempDir();
    prefix = prefixDir->file("usr-local");
    RunResult r = run(KIVO_CMAKE_COMMAND, {"--install", KIVO_INSTALL_BUILD_DIR, "--prefix", prefix});
    installLog = r.out + r.err;
    installed = r.exitCode == 0;
  }
  static void TearDownTestSuite() {
    delete prefixDir;
    prefixDir = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(installed) << installLog; }

  static std::string at(const std::string& rel) { return prefix + "/" + rel; }

  static inline TempDir* prefixDir = nullptr;
  static inline std::string prefix;
  static inline std::string installLog;
  static inline bool installed = false;
};

// What lands, and nothing else (no test agent, no static libraries or headers); the installed program
// runs and the installed scripts are those the program prints.
TEST_F(Install, PutsKivoItsManualPageAndCompletionScripts) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(prefix)) {
    if (!e.is_directory()) files.insert(fs::relative(e.path(), prefix).string());
  }
  std::set<std::string> want = {
      "bin/kivo",
      KIVO_INSTALL_MODULE,
      "share/bash-completion/completions/kivo",
      "share/fish/vendor_completions.d/kivo.fish",
      "share/man/man1/kivo.1",
      "share/zsh/site-functions/_kivo",
  };
#ifdef KIVO_BUNDLED_CURL_BUILT
  want.insert(KIVO_INSTALL_CURL);
#endif
  EXPECT_EQ(files, want);

  RunResult version = run(at("bin/kivo"), {"version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, runKivo({"version"}).out);

  const std::pair<std::string, std::string> scripts[] = {
      {"bash", "share/bash-completion/completions/kivo"},
      {"zsh", "share/zsh/site-functions/_kivo"},
      {"fish", "share/fish/vendor_completions.d/kivo.fish"},
  };
  for (const auto& [shell, file] : scripts) {
    EXPECT_EQ(readFile(at(file)), runKivo({"completion", shell}).out) << file;
  }
}

// The installed kivo finds its gRPC module in the library directory; a kivo without it says where it
// looked and why each path failed, and its other bindings still work.
TEST_F(Install, GrpcModuleIsFoundAndItsAbsenceExplained) {
  // An agent reachable only over gRPC, so that nothing falls back to another binding.
  AgentProcess grpcOnly({"--bindings", "grpc"});
  RunResult viaGrpc = run(at("bin/kivo"), {"send", "-a", grpcOnly.origin(), "--transport", "grpc", "--insecure",
                                           "-o", "json", "task over grpc"});
  ASSERT_EQ(viaGrpc.exitCode, 0) << viaGrpc.err;
  EXPECT_NE(viaGrpc.out.find("TASK_STATE_COMPLETED"), std::string::npos) << viaGrpc.out;

  TempDir alone;
  std::string lonely = alone.file("bin/kivo");
  fs::create_directories(alone.file("bin"));
  fs::copy_file(at("bin/kivo"), lonely);
  RunResult missing =
      run(lonely, {"send", "-a", grpcOnly.origin(), "--transport", "grpc", "--insecure", "task over grpc"});
  EXPECT_EQ(missing.exitCode, 1) << missing.err;
  const std::string beside = alone.file("bin/libkivo-grpc.so");
  const std::string installed = alone.file("bin/../" KIVO_INSTALL_MODULE);
  EXPECT_NE(missing.err.find("gRPC transport unavailable: " + beside +
                             ": cannot open shared object file: No such file or directory; " + installed +
                             ": cannot open shared object file: No such file or directory"),
            std::string::npos)
      << missing.err;

  AgentProcess agent({"--bindings", "jsonrpc"});
  RunResult viaJsonRpc = run(lonely, {"send", "-a", agent.origin(), "-o", "json", "hello"});
  EXPECT_EQ(viaJsonRpc.exitCode, 0) << viaJsonRpc.err;
}

// The last libcurl a request opened, as the dynamic loader reports it (LD_DEBUG=files).
std::string openedCurl(const std::string& kivo, const std::string& origin) {
  RunOptions opts;
  opts.env["LD_DEBUG"] = "files";
  RunResult r = run(kivo, {"send", "-a", origin, "hello"}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string opened;
  for (const std::string& line : splitLines(r.err)) {
    size_t at = line.find("file=");
    if (at == std::string::npos || line.find("dynamically loaded by") == std::string::npos) continue;
    std::string file = line.substr(at + 5, line.find_first_of(" \t[", at + 5) - (at + 5));
    if (file.find("curl") != std::string::npos) opened = file;
  }
  return opened;
}

// kivo opens its own HTTP-only libcurl where the build made one, beside the program in the build tree
// and under the library directory once installed; without it, the system's libcurl does the same work.
TEST_F(Install, RequestsOpenKivosOwnLibcurlOrTheSystems) {
  AgentProcess agent({"--bindings", "jsonrpc"});
  TempDir alone;
  std::string lonely = alone.file("bin/kivo");
  fs::create_directories(alone.file("bin"));
  fs::copy_file(at("bin/kivo"), lonely);
  EXPECT_EQ(openedCurl(lonely, agent.origin()), "libcurl.so.4");
  // A library of that name that cannot be used is passed over.
  alone.write("bin/libkivo-curl.so", "not a shared object");
  EXPECT_EQ(openedCurl(lonely, agent.origin()), "libcurl.so.4");
#ifdef KIVO_BUNDLED_CURL_BUILT
  EXPECT_EQ(openedCurl(at("bin/kivo"), agent.origin()), at("bin/../" KIVO_INSTALL_CURL));
  EXPECT_EQ(openedCurl(kivoBinary(), agent.origin()), std::string(KIVO_INSTALL_BUILD_DIR) + "/libkivo-curl.so");
#else
  EXPECT_EQ(openedCurl(at("bin/kivo"), agent.origin()), "libcurl.so.4");
#endif
}

// Each shell finds the installed script by its own lookup and completes with the installed kivo.
TEST_F(Install, EachShellFindsItsCompletionScript) {
  const std::string bin = at("bin");
  EXPECT_EQ(bashComplete(at("share"), bin, {"kivo vers", "kivo version --verb"}),
            (std::vector<std::string>{"version", "--verbose"}));
  EXPECT_EQ(zshComplete(at("share/zsh/site-functions"), bin, {"kivo vers", "kivo version --verb"}),
            (std::vector<std::string>{"kivo version ", "kivo version --verbose "}));
  EXPECT_EQ(fishComplete(at("share"), bin, {"kivo vers", "kivo version --verb"}),
            (std::vector<std::string>{"version", "--verbose"}));
}

// man finds the page through PATH (bin/../share/man) and formats it without a warning.
TEST_F(Install, ManFindsAndFormatsThePage) {
  RunOptions opts;
  opts.env["PATH"] = at("bin") + ":/usr/bin:/bin";
  opts.env["MANPATH"] = "";
  RunResult where = run("man", {"-w", "kivo"}, opts);
  EXPECT_EQ(where.exitCode, 0) << where.err;
  EXPECT_EQ(where.out, at("share/man/man1/kivo.1") + "\n");

  opts.env["MANWIDTH"] = "80";
  RunResult page = run("man", {"--warnings", "-l", at("share/man/man1/kivo.1")}, opts);
  EXPECT_EQ(page.exitCode, 0) << page.err;
  EXPECT_EQ(page.err, "");
  EXPECT_NE(page.out.find("NAME\n       kivo - "), std::string::npos) << page.out.substr(0, 400);
}

// One command's help: its text above "Usage:", the subcommands it lists and its option lines.
struct HelpPage {
  std::string text;
  std::vector<std::string> subcommands;
  std::vector<std::string> optionLines;
};

HelpPage readHelp(const std::vector<std::string>& path) {
  // `kivo help PATH` rather than `PATH --help`: a pass-through command would hand --help to its program.
  std::vector<std::string> args{"help"};
  args.insert(args.end(), path.begin(), path.end());
  RunResult r = runKivo(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  HelpPage h;
  size_t usage = r.out.find("Usage:\n");
  h.text = r.out.substr(0, usage == std::string::npos ? 0 : usage);
  std::string section;
  for (const auto& line : splitLines(r.out.substr(usage == std::string::npos ? 0 : usage))) {
    if (!line.empty() && line.back() == ':' && line[0] != ' ') {
      section = line;
      continue;
    }
    if (section == "Available Commands:" && line.rfind("  ", 0) == 0 && line.rfind("    ", 0) != 0) {
      h.subcommands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    // Every command has --help; the page names it once, among the options of every command.
    if (section == "Flags:" && !line.empty() && line.find("--help") == std::string::npos) {
      h.optionLines.push_back(squeeze(line));
    }
  }
  return h;
}

std::string pathText(const std::vector<std::string>& path) {
  std::string s = "kivo";
  for (const auto& p : path) s += " " + p;
  return s;
}

// Walking the tree through help, every command help lists has its section in the page, with the
// text of its help and every option line of its help, as the page formats them.
TEST_F(Install, ManualPageSaysWhatHelpSays) {
  RunOptions opts;
  opts.env["MANWIDTH"] = "1000";
  opts.env["LANG"] = "C.UTF-8";
  RunResult r = run("man", {"-l", "-P", "cat", at("share/man/man1/kivo.1")}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string page = r.out;
  EXPECT_EQ(page.find("__complete"), std::string::npos) << "hidden commands stay out of the page";

  std::vector<std::vector<std::string>> todo = {{}};
  std::vector<std::pair<std::vector<std::string>, HelpPage>> commands;
  while (!todo.empty()) {
    std::vector<std::string> path = todo.back();
    todo.pop_back();
    HelpPage h = readHelp(path);
    for (const auto& sub : h.subcommands) {
      std::vector<std::string> next = path;
      next.push_back(sub);
      todo.push_back(next);
    }
    commands.emplace_back(path, std::move(h));
  }
  ASSERT_GT(commands.size(), 10u) << "the walk found the tree";

  // A command's section starts at its heading, the command path indented by three blanks, and ends at
  // the next one.
  std::vector<size_t> starts;
  for (const auto& [path, help] : commands) {
    if (path.empty()) continue;
    size_t heading = page.find("\n   " + pathText(path) + "\n");
    EXPECT_NE(heading, std::string::npos) << "no section for " << pathText(path);
    starts.push_back(heading);
  }
  starts.push_back(page.find("\nEXIT STATUS\n"));
  std::sort(starts.begin(), starts.end());
  size_t commandsStart = page.find("\nCOMMANDS\n");
  ASSERT_NE(commandsStart, std::string::npos);

  for (const auto& [path, help] : commands) {
    // The root's text and options are at the top of the page, before the commands.
    std::string section = page.substr(0, commandsStart);
    if (!path.empty()) {
      size_t begin = page.find("\n   " + pathText(path) + "\n");
      if (begin == std::string::npos) continue;
      auto next = std::upper_bound(starts.begin(), starts.end(), begin);
      section = page.substr(begin, next == starts.end() ? std::string::npos : *next - begin);
    }
    const std::string flat = squeeze(section);
    EXPECT_NE(flat.find(squeeze(help.text)), std::string::npos) << pathText(path) << ": the help text\n"
                                                                << squeeze(help.text) << "\nis not in\n"
                                                                << flat;
    for (const auto& option : help.optionLines) {
      EXPECT_NE(flat.find(option), std::string::npos) << pathText(path) << ": " << option << "\nin\n" << flat;
    }
  }
}

}  // namespace
}  // namespace kivo::testing
