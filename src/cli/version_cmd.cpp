// `kivo version`: build identification, from values compiled into the program (no file is read and no
// connection is opened).
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/version.hpp"

namespace kivo::cli {

namespace stamp {
// A const pointer at namespace scope has internal linkage by default, so the unit that defines
// these must declare them extern too, or the link fails.
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kDate;
}  // namespace stamp

namespace {

// Clang defines __GNUC__ as well, so its own macro is tested first; in the other order a clang
// build would report itself as g++.
std::string toolchainName() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

// Both halves describe the target the program was compiled for, so a 64-bit x86 Linux build gives
// "linux/amd64". Each half falls back to "unknown" by itself.
std::string platformName() {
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
  // __riscv is defined for 32-bit targets too, hence the width test.
  std::string arch = "riscv64";
#else
  std::string arch = "unknown";
#endif
  return os + "/" + arch;
}

}  // namespace

nlohmann::ordered_json VersionInfo::toJson() const {
  // ordered_json keeps insertion order, so these assignments fix the order of the printed keys.
  nlohmann::ordered_json j;
  j["version"] = version;
  j["commit"] = commit;
  j["date"] = date;
  j["toolchain"] = toolchain;
  j["platform"] = platform;
  return j;
}

VersionInfo currentVersion() {
  // The values are matched to the fields by position, and a swapped pair would still compile.
  return VersionInfo{stamp::kVersion, stamp::kCommit, stamp::kDate, toolchainName(), platformName()};
}

std::unique_ptr<Command> newVersionCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "version";
  cmd->shortHelp = "Print version information";
  cmd->example = "  kivo version\n  kivo version -o json";
  cmd->args = noArgs();
  // gc is captured by reference and must outlive the command.
  cmd->run = [&gc](Command&, const Args&) -> Error {
    VersionInfo v = currentVersion();
    if (gc.printer.isJson()) return gc.printer.printJson(v.toJson());
    // The values start in the same column (column 10).
    return gc.printer.write(fmt::format("kivo {}\ncommit:  {}\nbuilt:   {}\nc++:     {}\nos/arch: {}\n",
                                        v.version, v.commit, v.date, v.toolchain, v.platform));
  };
  return cmd;
}

}  // namespace kivo::cli
