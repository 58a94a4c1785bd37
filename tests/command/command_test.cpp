// The command framework on a small tree of its own: option parsing, errors, validators, the pre-run,
// groups, the help layout, completion and the manual page.
#include "command/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/support.hpp"

namespace kivo::command {
namespace {

using namespace std::chrono_literals;

struct Values {
  std::string out;
  bool verbose = false;
  Duration timeout{};
  std::vector<std::string> tags;
  std::vector<std::string> items;
  int64_t count = 0;
  std::string name;
};

// app            (persistent: -o/--out, -v/--verbose, --timeout, --tag, --item, --count)
//   sub [name]   (alias s; local -n/--name; at most one argument)
//   group        (no run of its own)
//     leaf
//   secret       (hidden)
struct Tree {
  Values v;
  std::unique_ptr<Command> root = std::make_unique<Command>();
  std::vector<std::string> trace;  // what ran, in order
  Args ranWith;
  std::ostringstream out;

  Tree() {
    root->use = "app";
    root->shortHelp = "An app";
    root->longHelp = "An app that does things.";
    root->setOut(&out);
    root->setErr(&out);
    auto& p = root->persistentOptions();
    p.stringVar(v.out, "out", "o", "text", "Output `format`").completions = {"text", "json", "jsonl"};
    p.boolVar(v.verbose, "verbose", "v", false, "Verbose");
    p.durationVar(v.timeout, "timeout", "", 30s, "Request timeout");
    p.stringSliceVar(v.tags, "tag", "", {}, "Tags");
    p.stringArrayVar(v.items, "item", "", {}, "Items");
    p.intVar(v.count, "count", "", 0, "Count");
    root->persistentPreRun = [this](Command& c, const Args&) -> Error {
      trace.push_back("prerun:" + c.name());
      return {};
    };

    auto sub = std::make_unique<Command>();
    sub->use = "sub [name]";
    sub->aliases = {"s"};
    sub->shortHelp = "Do the sub thing";
    sub->example = "  app sub x\n  app s -n y";
    sub->args = maximumNArgs(1);
    sub->options().stringVar(v.name, "name", "n", "", "A name");
    sub->run = [this](Command& c, const Args& a) -> Error {
      trace.push_back("run:" + c.name());
      ranWith = a;
      return {};
    };
    root->addCommand(std::move(sub));

    auto group = std::make_unique<Command>();
    group->use = "group";
    group->shortHelp = "A group of commands";
    auto leaf = std::make_unique<Command>();
    leaf->use = "leaf";
    leaf->shortHelp = "A leaf";
    leaf->args = noArgs();
    leaf->run = [this](Command& c, const Args&) -> Error {
      trace.push_back("run:" + c.name());
      return {};
    };
    group->addCommand(std::move(leaf));
    root->addCommand(std::move(group));

    auto secret = std::make_unique<Command>();
    secret->use = "secret";
    secret->hidden = true;
    secret->shortHelp = "Hidden";
    secret->run = [](Command&, const Args&) -> Error { return {}; };
    root->addCommand(std::move(secret));
  }

  Error exec(const Args& args) { return root->execute(args).second; }
};

TEST(CommandParse, AcceptsTheUsualOptionForms) {
  struct Case {
    Args args;
    std::function<void(const Tree&)> check;
  };
  const Case cases[] = {
      {{"sub", "--out=json"}, [](const Tree& t) { EXPECT_EQ(t.v.out, "json"); }},
      {{"sub", "--out", "json"}, [](const Tree& t) { EXPECT_EQ(t.v.out, "json"); }},
      {{"sub", "-o", "json"}, [](const Tree& t) { EXPECT_EQ(t.v.out, "json"); }},
      {{"sub", "-ojson"}, [](const Tree& t) { EXPECT_EQ(t.v.out, "json"); }},
      {{"sub", "-o=json"}, [](const Tree& t) { EXPECT_EQ(t.v.out, "json"); }},
      {{"-o", "json", "sub", "x"},  // inherited option before the command, its value not a command
       [](const Tree& t) {
         EXPECT_EQ(t.v.out, "json");
         EXPECT_EQ(t.ranWith, Args{"x"});
       }},
      {{"sub", "-vo", "json"},  // grouped shorthands, the last one taking the next word
       [](const Tree& t) {
         EXPECT_TRUE(t.v.verbose);
         EXPECT_EQ(t.v.out, "json");
       }},
      {{"s", "x", "-n", "y"},  // alias; options after arguments
       [](const Tree& t) {
         EXPECT_EQ(t.v.name, "y");
         EXPECT_EQ(t.ranWith, Args{"x"});
       }},
      {{"sub", "--", "-o"},  // "--" ends the options
       [](const Tree& t) {
         EXPECT_EQ(t.v.out, "text");
         EXPECT_EQ(t.ranWith, Args{"-o"});
       }},
      {{"sub", "--tag", "a, b ,c", "--tag", "d"},
       [](const Tree& t) {
         EXPECT_EQ(t.v.tags, (std::vector<std::string>{"a", "b", "c", "d"}));
       }},
      {{"sub", "--item", "a,b", "--item", "c"},
       [](const Tree& t) {
         EXPECT_EQ(t.v.items, (std::vector<std::string>{"a,b", "c"}));
       }},
      {{"sub", "--timeout", "1m30s", "--count", "0x10"},
       [](const Tree& t) {
         EXPECT_EQ(t.v.timeout, 90s);
         EXPECT_EQ(t.v.count, 16);
       }},
      {{"sub", "-v", "--verbose=false"}, [](const Tree& t) { EXPECT_FALSE(t.v.verbose); }},
  };
  for (const auto& c : cases) {
    Tree t;
    Error err = t.exec(c.args);
    ASSERT_FALSE(err) << ::testing::PrintToString(c.args) << ": " << err.message();
    EXPECT_EQ(t.trace, (std::vector<std::string>{"prerun:sub", "run:sub"}))
        << ::testing::PrintToString(c.args);
    c.check(t);
  }
}

TEST(CommandParse, ReportsTheParsersMessages) {
  struct Case {
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {{"sub", "--nope"}, "unknown flag: --nope"},
      {{"sub", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"sub", "-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"sub", "--out"}, "flag needs an argument: --out"},
      {{"sub", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"sub", "---x"}, "bad flag syntax: ---x"},
      {{"sub", "--timeout", "45"},
       "invalid argument \"45\" for \"--timeout\" flag: time: missing unit in duration \"45\""},
      {{"sub", "--count", "x1"},
       "invalid argument \"x1\" for \"--count\" flag: strconv.ParseInt: parsing \"x1\": invalid syntax"},
      {{"sub", "--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax"},
      // A command's own option is not inherited by others.
      {{"group", "leaf", "--name", "x"}, "unknown flag: --name"},
      // Argument validators.
      {{"sub", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"group", "leaf", "extra"}, "unknown command \"extra\" for \"app group leaf\""},
  };
  for (const auto& c : cases) {
    Tree t;
    Error err = t.exec(c.args);
    ASSERT_TRUE(err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_TRUE(t.trace.empty()) << "nothing runs after a parse or argument error";
  }
}

TEST(CommandParse, OptionErrorsGoThroughTheNearestHandler) {
  Tree t;
  t.root->flagErrorFunc = [](Command& c, const Error& err) {
    return Error::msg("[" + c.name() + "] " + err.message());
  };
  EXPECT_EQ(t.exec({"group", "leaf", "--nope"}).message(), "[leaf] unknown flag: --nope");
}

TEST(CommandParse, ChangedMarkAndSource) {
  Tree t;
  ASSERT_FALSE(t.exec({"sub", "-o", "json"}));
  OptionSet& all = t.root->findChild("sub")->allOptions();
  EXPECT_TRUE(all.changed("out"));
  EXPECT_EQ(all.lookup("out")->source, "flag");
  EXPECT_FALSE(all.changed("timeout"));
  EXPECT_EQ(all.lookup("timeout")->text(), "30s");
  EXPECT_EQ(all.lookup("timeout")->defValue, "30s");

  // Setting from configuration marks the option too, with the caller's source.
  ASSERT_FALSE(all.set("timeout", "45s", "env"));
  EXPECT_EQ(t.v.timeout, 45s);
  EXPECT_TRUE(all.lookup("timeout")->changed);
  EXPECT_EQ(all.lookup("timeout")->source, "env");
  EXPECT_EQ(all.set("missing", "x").message(), "no such flag -missing");
  EXPECT_EQ(all.setAnnotation("missing", "k", {"v"}).message(), "no such flag -missing");

  // Lists can be replaced whole and show as their elements joined by ",".
  Option* tag = all.lookup("tag");
  ASSERT_NE(tag->slice(), nullptr);
  ASSERT_FALSE(tag->slice()->replace({"grpc", "jsonrpc"}));
  EXPECT_EQ(tag->displayText(), "grpc,jsonrpc");
  EXPECT_EQ(tag->text(), "[grpc,jsonrpc]");
  EXPECT_EQ(all.lookup("out")->slice(), nullptr);
}

TEST(CommandRun, PreRunNearestWinsAndRunsAfterValidation) {
  Tree t;
  Command* group = t.root->findChild("group");
  group->persistentPreRun = [&t](Command& c, const Args&) -> Error {
    t.trace.push_back("group-prerun:" + c.name());
    return {};
  };
  ASSERT_FALSE(t.exec({"group", "leaf"}));
  EXPECT_EQ(t.trace, (std::vector<std::string>{"group-prerun:leaf", "run:leaf"}));

  Tree failing;
  failing.root->persistentPreRun = [](Command&, const Args&) -> Error {
    return Error::msg("pre-run failed");
  };
  EXPECT_EQ(failing.exec({"sub"}).message(), "pre-run failed");
  EXPECT_TRUE(failing.trace.empty());
}

TEST(CommandRun, GroupsAndHelpRequestsPrintHelpAndSucceed) {
  for (const Args& args : {Args{"group"}, Args{"group", "bogus"}, Args{"group", "leaf", "--help"},
                           Args{"sub", "-h", "too", "many"}}) {
    Tree t;
    Error err = t.exec(args);
    ASSERT_FALSE(err) << ::testing::PrintToString(args) << ": " << err.message();
    EXPECT_NE(t.out.str().find("Usage:"), std::string::npos) << ::testing::PrintToString(args);
    EXPECT_TRUE(t.trace.empty()) << ::testing::PrintToString(args);
  }
  // `help <command>` is a command of its own (so the pre-run runs) that prints another's help.
  Tree t;
  ASSERT_FALSE(t.exec({"help", "group"}));
  EXPECT_EQ(t.out.str().rfind("A group of commands\n\nUsage:\n  app group [command]\n", 0), 0u)
      << t.out.str();
  EXPECT_EQ(t.trace, (std::vector<std::string>{"prerun:help"}));
}

TEST(CommandRun, VersionOptionOnTheRoot) {
  Tree t;
  t.root->version = "1.2.3";
  t.root->run = [](Command&, const Args&) -> Error { return Error::msg("must not run"); };
  ASSERT_FALSE(t.exec({"--version"}));
  EXPECT_EQ(t.out.str(), "app version 1.2.3\n");
  // -v belongs to --verbose, so --version has no shorthand; and it is the root's own option.
  EXPECT_EQ(t.root->allOptions().lookup("version")->shorthand, "");
  EXPECT_EQ(t.exec({"sub", "--version"}).message(), "unknown flag: --version");
}

TEST(CommandArgs, Validators) {
  Command c;
  c.use = "cmd";
  struct Case {
    ArgsValidator v;
    size_t n;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {exactArgs(1), 1, ""},
      {exactArgs(1), 2, "accepts 1 arg(s), received 2"},
      {maximumNArgs(1), 0, ""},
      {maximumNArgs(1), 3, "accepts at most 1 arg(s), received 3"},
      {minimumNArgs(2), 2, ""},
      {minimumNArgs(2), 1, "requires at least 2 arg(s), only received 1"},
      {rangeArgs(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
      {noArgs(), 0, ""},
      {noArgs(), 1, "unknown command \"a0\" for \"cmd\""},
      {arbitraryArgs(), 5, ""},
  };
  for (const auto& tc : cases) {
    Args args;
    for (size_t i = 0; i < tc.n; ++i) args.push_back("a" + std::to_string(i));
    EXPECT_EQ(tc.v(c, args).message(), tc.message);
  }
}

TEST(CommandHelp, RootLayout) {
  Tree t;
  t.root->run = [](Command&, const Args&) -> Error { return {}; };
  t.root->initDefaultCommands();
  const std::string want =
      "An app that does things.\n"
      "\n"
      "Usage:\n"
      "  app [flags]\n"
      "  app [command]\n"
      "\n"
      "Available Commands:\n"
      "  completion  Generate the autocompletion script for the specified shell\n"
      "  group       A group of commands\n"
      "    leaf        A leaf\n"
      "  help        Help about any command\n"
      "  sub         Do the sub thing\n"
      "\n"
      "Flags:\n"
      "  -o, --out format         Output format (default \"text\")\n"
      "  -v, --verbose            Verbose\n"
      "      --timeout duration   Request timeout (default 30s)\n"
      "      --tag strings        Tags\n"
      "      --item stringArray   Items\n"
      "      --count int          Count\n"
      "  -h, --help               help for app\n"
      "\n"
      "Use \"app [command] --help\" for more information about a command.\n";
  EXPECT_EQ(t.root->helpText(), want);

  // Options are listed in declaration order unless the command asks for them sorted by name.
  t.root->sortOptions = true;
  std::string sorted = t.root->usageText();
  EXPECT_NE(sorted.find("Flags:\n"
                        "      --count int          Count\n"
                        "  -h, --help               help for app\n"
                        "      --item stringArray   Items\n"
                        "  -o, --out format         Output format (default \"text\")\n"
                        "      --tag strings        Tags\n"
                        "      --timeout duration   Request timeout (default 30s)\n"
                        "  -v, --verbose            Verbose\n\n"),
            std::string::npos)
      << sorted;
}

TEST(CommandHelp, SubcommandLayout) {
  Tree t;
  t.root->initDefaultCommands();
  Command* sub = t.root->findChild("sub");
  const std::string want =
      "Do the sub thing\n"
      "\n"
      "Usage:\n"
      "  app sub [name] [flags]\n"
      "\n"
      "Aliases:\n"
      "  sub, s\n"
      "\n"
      "Examples:\n"
      "  app sub x\n"
      "  app s -n y\n"
      "\n"
      "Flags:\n"
      "  -n, --name string   A name\n"
      "  -h, --help          help for sub\n"
      "\n"
      "Global Flags:\n"
      "  -o, --out format         Output format (default \"text\")\n"
      "  -v, --verbose            Verbose\n"
      "      --timeout duration   Request timeout (default 30s)\n"
      "      --tag strings        Tags\n"
      "      --item stringArray   Items\n"
      "      --count int          Count\n";
  EXPECT_EQ(sub->helpText(), want);

  // A group below the root lists only its direct subcommands and closes with the pointer line.
  std::string group = t.root->findChild("group")->usageText();
  EXPECT_NE(group.find("Available Commands:\n  leaf        A leaf\n\nFlags:"), std::string::npos) << group;
  EXPECT_NE(group.find("\n\nUse \"app group [command] --help\" for more information about a command.\n"),
            std::string::npos);
}

TEST(CommandHelp, AdditionalHelpTopicsAndHiddenOptions) {
  Tree t;
  auto topic = std::make_unique<Command>();
  topic->use = "topic";
  topic->shortHelp = "Read about it";
  t.root->addCommand(std::move(topic));
  t.root->persistentOptions().lookup("count")->hidden = true;
  std::string u = t.root->usageText();
  EXPECT_NE(u.find("\n\nAdditional help topics:\n  app topic   Read about it\n"), std::string::npos) << u;
  EXPECT_EQ(u.find("--count"), std::string::npos);
  EXPECT_EQ(u.find("secret"), std::string::npos);
}

TEST(CommandComplete, CandidatesForCommandsOptionsAndValues) {
  struct Case {
    Args words;
    std::string want;
  };
  const Case cases[] = {
      {{"s"}, "sub\tDo the sub thing\n:4\n"},
      {{""},
       "completion\tGenerate the autocompletion script for the specified shell\ngroup\tA group of "
       "commands\nhelp\tHelp about any command\nsub\tDo the sub thing\n:4\n"},
      {{"group", "l"}, "leaf\tA leaf\n:4\n"},
      {{"sub", "--n"}, "--name\tA name\n:4\n"},
      {{"-o", "j"}, "json\njsonl\n:4\n"},
      {{"sub", "--out=t"}, "--out=text\n:4\n"},
      {{"sub", "--timeout", ""}, ":0\n"},  // no fixed values: the shell may offer file names
      {{"sub", ""}, ":0\n"},               // a leaf's arguments
      {{"help", "group", ""}, "leaf\tA leaf\n:4\n"},
  };
  for (const auto& c : cases) {
    Tree t;
    EXPECT_EQ(completeWords(*t.root, c.words), c.want) << ::testing::PrintToString(c.words);
  }
  // The hidden helper command answers the same through the tree.
  Tree t;
  ASSERT_FALSE(t.exec({"__complete", "group", "l"}));
  EXPECT_EQ(t.out.str(), "leaf\tA leaf\n:4\n");
  EXPECT_TRUE(t.trace.empty()) << "completion runs no pre-run";
}

// ---- manual page ------------------------------------------------------------------------------------

// The page as man formats it for a wide terminal, blanks squeezed so filled text compares as written.
std::string formatManPage(const std::string& roff) {
  kivo::testing::RunOptions opts;
  opts.stdinText = roff;
  opts.env = {{"MANWIDTH", "1000"}, {"LANG", "C.UTF-8"}};
  kivo::testing::RunResult r = kivo::testing::run("man", {"--warnings", "-l", "-P", "cat", "-"}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "") << "formatter warnings";
  std::string out;
  for (char c : r.out) {
    bool blank = c == ' ' || c == '\n';
    if (!(blank && !out.empty() && out.back() == ' ')) out += blank ? ' ' : c;
  }
  return out;
}

TEST(CommandManPage, EveryListedCommandWithItsHelpAndOptions) {
  Tree t;
  std::string page =
      formatManPage(manPage(*t.root, ManPageInfo{"2026-01-02", "app 1.0", {{"Exit status", "0 fine"}}}));
  for (const std::string want : {
           "APP(1) User Commands APP(1) NAME app - An app SYNOPSIS app [command] [flags] DESCRIPTION An app "
           "that "
           "does things. OPTIONS Every command accepts these options: -o, --out format Output format "
           "(default "
           "\"text\") -v, --verbose Verbose --timeout duration Request timeout (default 30s)",
           "-h, --help help for app COMMANDS app completion",
           "app group app group [command] A group of commands app group leaf app group leaf [flags] A leaf",
           "app sub app sub [name] [flags] Do the sub thing Aliases: s. Options: -n, --name string A name "
           "Examples: app sub x app s -n y",
           "EXIT STATUS 0 fine",
           "app 1.0 2026-01-02",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << "\nnot in\n" << page;
  }
  EXPECT_EQ(page.find("secret"), std::string::npos) << "hidden commands stay out";
  EXPECT_EQ(page.find("__complete"), std::string::npos);
  EXPECT_NE(page.find("app completion bash"), std::string::npos) << "the default commands are listed";
}

// Help texts are text, never roff: requests, escapes, quotes and non-ASCII characters come out as
// written, and indented lines are kept as lines.
TEST(CommandManPage, HelpTextsComeOutAsWritten) {
  Tree t;
  t.root->longHelp =
      "Plain words.\n.SH INJECTED\n'br\nback\\slash \\fBnot bold\\fR \\\" kept\n"
      "quotes 'single' `back` \"double\" and an em dash \xE2\x80\x94 here\n\n"
      "  kivo send --data-part '{\"a\":1}'\n    deeper\n\tand a tab";
  std::string roff = manPage(*t.root, ManPageInfo{});
  for (const auto& line : {std::string("\n.SH INJECTED"), std::string("\n'br")}) {
    EXPECT_EQ(roff.find(line), std::string::npos) << line;
  }
  std::string page = formatManPage(roff);
  EXPECT_NE(page.find("Plain words. .SH INJECTED 'br back\\slash \\fBnot bold\\fR \\\" kept quotes 'single' "
                      "`back` \"double\" and an em dash \xE2\x80\x94 here kivo send --data-part '{\"a\":1}' "
                      "deeper and a tab"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace kivo::command
