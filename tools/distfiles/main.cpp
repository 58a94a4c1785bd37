// kivo-distfiles: writes the files installed beside the kivo program, generated from kivo's own command
// tree so they always describe the program they ship with:
//
//   kivo-distfiles <directory>
//     <directory>/kivo.1      the manual page: every command and option, from the help texts
//     <directory>/kivo.bash   the completion scripts, as `kivo completion bash|zsh|fish` prints them
//     <directory>/_kivo
//     <directory>/kivo.fish
//
// The tree is built over an empty configuration, so nothing on the machine that builds (environment
// variables, configuration files, plugins on PATH) changes what is written.
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/errors.hpp"
#include "cli/root.hpp"
#include "cli/version.hpp"
#include "clierr/clierr.hpp"
#include "command/command.hpp"

namespace kivo::distfiles {
namespace {

std::string exitStatusText() {
  return fmt::format(
      "  {}  success, also when the task the agent ran ended failed, rejected or cancelled\n"
      "  {}  a protocol error from the agent, or an internal error\n"
      "  {}  a usage error: an unknown command or option, or a bad value\n"
      "  {}  an input or output error: a file or the network\n"
      "  {}  an invalid Agent Card, failed authentication or missing credentials\n"
      "  {}  a timeout",
      0, clierr::kExitProtocol, clierr::kExitUsage, clierr::kExitIO, clierr::kExitAuth, clierr::kExitTimeout);
}

constexpr const char* kEnvironmentText =
    "Every option can also be set by an environment variable: KIVOCLI_ followed by the option's name in "
    "capitals, with \"-\" written \"_\". For example:\n\n"
    "  KIVOCLI_AGENT_CARD=https://agent.example.com kivo send \"hello\"\n\n"
    "The command line wins over the environment, which wins over the configuration files. "
    "kivo config show prints every setting and where its value came from.\n\n"
    "AI_CATALOG_CACHE_DIR names the directory of the AI Catalog store (default ~/.ai-catalog).";

constexpr const char* kFilesText =
    "Configuration, in order of precedence after the command line and the environment:\n\n"
    "  .env                        in the working directory or the nearest parent that has one\n"
    "  ~/.config/kivo-cli/config.yaml\n"
    "  ~/.config/kivo-cli/.env\n\n"
    "--config names a file (.yaml, .json or .env) to read in place of the local .env.";

constexpr const char* kSeeAlsoText =
    "kivo help COMMAND and kivo COMMAND --help show the same texts as this page, command by command. "
    "kivo skill prints a guide for AI agents that drive kivo.";

Error writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  if (!f) return Error::msg(fmt::format("writing {}: failed", path));
  return {};
}

int run(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kivo-distfiles <directory>\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::ostringstream sink;
  cli::GlobalConfig gc(sink, &sink);
  cli::Deps deps;
  deps.cfgLoader = [](const clicfg::LoadOpts&) -> Result<clicfg::Store> { return clicfg::Store(); };
  auto root = cli::newRootCmd(gc, deps);
  if (!root) {
    std::cerr << "kivo-distfiles: building the command tree: " << root.error().message() << "\n";
    return 1;
  }
  command::Command& tree = **root;

  cli::VersionInfo v = cli::currentVersion();
  command::ManPageInfo info;
  info.date = v.date.substr(0, 10);
  info.source = "kivo " + v.version;
  info.sections = {{"Exit status", exitStatusText()},
                   {"Environment", kEnvironmentText},
                   {"Files", kFilesText},
                   {"See also", kSeeAlsoText}};

  const std::pair<std::string, std::string> files[] = {
      {"kivo.1", command::manPage(tree, info)},
      {"kivo.bash", command::completionScript(tree, "bash")},
      {"_kivo", command::completionScript(tree, "zsh")},
      {"kivo.fish", command::completionScript(tree, "fish")},
  };
  for (const auto& [name, content] : files) {
    if (Error err = writeFile(dir + "/" + name, content)) {
      std::cerr << "kivo-distfiles: " << err.message() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace kivo::distfiles

int main(int argc, char** argv) {
  return kivo::distfiles::run(argc, argv);
}
