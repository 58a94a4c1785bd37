// Finding plugins on the PATH and asking them who they are.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "transportplugin/transportplugin.hpp"

namespace kivo::transportplugin {

namespace {

// An unset PATH becomes an empty list, because building a std::string from the null pointer getenv
// returns then would be undefined behaviour.
std::string pathVariable() {
  const char* value = std::getenv("PATH");
  return value ? value : "";
}

std::vector<std::string> pluginNames(const std::vector<Discovered>& plugins) {
  std::vector<std::string> names;
  for (const auto& p : plugins) names.push_back(p.name);
  return names;
}

}  // namespace

// Fills in names and paths only; info and infoErr stay empty until list() asks each plugin.
std::vector<Discovered> discover(std::string_view pathList) {
  std::vector<Discovered> out;
  for (auto& [name, path] : process::findPrefixedExecutables(pathList, clitransport::kExecutablePrefix))
    out.push_back(Discovered{.name = name, .path = path, .info = {}, .infoErr = {}});
  return out;
}

std::vector<Discovered> list(const Context& ctx) {
  std::vector<Discovered> plugins = discover(pathVariable());
  for (Discovered& p : plugins) {
    // The plugins run one after another and a failing one stays in the list with its error, so
    // three that never answer take about 15 seconds with kInfoLimit at 5.
    auto info = queryInfo(ctx, p.path);
    if (info)
      p.info = info.take();
    else
      p.infoErr = info.error();
  }
  return plugins;
}

Result<clitransport::Info> queryInfo(const Context& ctx, const std::string& path) {
  // The limit is derived from ctx, so the run ends at whichever comes first, the caller's end or
  // kInfoLimit.
  auto [limited, cancel] = withTimeout(ctx, kInfoLimit);
  process::Options opts;
  opts.argv = {path, std::string(clitransport::kInfoCommand)};
  opts.in = process::Stdio::Null;
  opts.out = process::Stdio::Pipe;
  opts.err = process::Stdio::Null;
  opts.newProcessGroup = true;  // the time limit also stops what the plugin started
  opts.captureLimit = kMaxInfoBytes;
  auto ran = process::run(limited, opts);
  cancel();
  Error failure;
  if (!ran) {
    failure = ran.error();
    // Only this function's own limit gets the "no answer within" text. The test asks ctx and not
    // limited, which has already been cancelled above; if the caller's context has ended, the
    // original error stays.
    if (is(failure, errDeadlineExceeded()) && !ctx.done())
      failure = errorfWith(failure, "no answer within {}", formatDuration(kInfoLimit));
  } else if (ran->overflowed) {
    // Truncated output is refused before the exit status is looked at, so parseInfo never sees a
    // cut answer.
    failure = errorf("output larger than {} bytes", kMaxInfoBytes);
  } else {
    failure = process::checkExit(ran->status);
  }
  if (failure)
    return errorfWith(failure, "running {} {}: {}", quote(path), clitransport::kInfoCommand, failure);
  auto info = clitransport::parseInfo(ran->out);
  if (!info) return errorfWith(info.error(), "parsing info from {}: {}", quote(path), info.error());
  return info;
}

Result<std::string> findPlugin(std::string_view name) {
  // The name "Foo" is looked up as "kivo-transport-foo", while the error message quotes it as the
  // caller wrote it.
  std::string file = std::string(clitransport::kExecutablePrefix) + toLower(name);
  // A name is one file name: "../x" or "a/b" never reaches outside the PATH directories.
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    if (auto path = process::lookPath(file)) return path;
  }
  // A rejected name and a failed lookup both end here, and only then are the PATH directories
  // listed.
  return errorf("no transport plugin {} found on PATH (expected a {} binary); available plugins: [{}]",
                quote(name), quote(file), joinStrings(pluginNames(discover(pathVariable())), ", "));
}

}  // namespace kivo::transportplugin
