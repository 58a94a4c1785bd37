// `kivo version`: build identification, from values compiled into the program (no file is read and no
// connection is opened).
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/version.hpp"

namespace kivo::cli {

namespace stamp {
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kDate;
}  // namespace stamp

namespace {

std::string toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

std::string platform() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#elif defined(__i386__)
  std::string arch = "386";
#elif defined(__arm__)
  std::string arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  std::string arch = "riscv64";
#else
  std::string arch = "unknown";
#endif
  return os + "/" + arch;
}

}  // namespace

nlohmann::ordered_json versionInfo::toJson() const {
  nlohmann::ordered_json j;
  j["version"] = Version;
  j["commit"] = Commit;
  j["date"] = Date;
  j["toolchain"] = Toolchain;
  j["platform"] = Platform;
  return j;
}

versionInfo currentVersion() {
  return versionInfo{stamp::kVersion, stamp::kCommit, stamp::kDate, toolchain(), platform()};
}

std::unique_ptr<Command> newVersionCmd(globalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "version";
  cmd->shortHelp = "Print version information";
  cmd->example = "  kivo version\n  kivo version -o json";
  cmd->args = NoArgs();
  cmd->run = [&gc](Command&, const Args&) -> Error {
    versionInfo v = currentVersion();
    if (gc.printer.IsJSON()) return gc.printer.PrintJSON(v.toJson());
    // The values start in the same column (column 10).
    return gc.printer.write(fmt::format("kivo {}\ncommit:  {}\nbuilt:   {}\nc++:     {}\nos/arch: {}\n",
                                        v.Version, v.Commit, v.Date, v.Toolchain, v.Platform));
  };
  return cmd;
}

}  // namespace kivo::cli
