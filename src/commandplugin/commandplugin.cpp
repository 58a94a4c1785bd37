// Discovery on the PATH, the bounded info query and the pass-through run of command plugins.
#include "commandplugin/commandplugin.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace kivo::commandplugin {

namespace {

// A name that can stand as one command word in the tree and in help.
bool isCommandWord(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
           ch == '_' || ch == '-';
  });
}

// The plugin's standard output, read until it closes, passes kMaxInfoBytes, or ctx ends (the plugin's
// process group is then killed).
Result<std::string> readInfoOutput(const Context& ctx, const std::string& path) {
  process::Options opts;
  opts.argv = {path, "info"};
  opts.in = process::Stdio::Null;
  opts.out = process::Stdio::Pipe;
  opts.err = process::Stdio::Null;
  opts.newProcessGroup = true;  // a timeout also stops what the plugin started
  opts.captureLimit = kMaxInfoBytes;
  auto ran = process::run(ctx, opts);
  if (ctx.done()) return ctx.err();
  if (!ran) return ran.error();
  if (ran->overflowed) return errorf("output larger than {} bytes", kMaxInfoBytes);
  if (Error err = process::checkExit(ran->status)) return err;
  return std::move(ran->out);
}

Result<std::string> optionalText(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return errorf("{} is not a string", quote(key));
  return it->get<std::string>();
}

Result<Info> decodeInfo(std::string_view text) {
  auto doc = parseJsonDocument(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error::msg("info is not a JSON object");
  Info info;
  for (auto [key, field] : {std::pair{"name", &info.name}, std::pair{"version", &info.version},
                            std::pair{"description", &info.description}}) {
    auto value = optionalText(*doc, key);
    if (!value) return value.error();
    *field = value.take();
  }
  return info;
}

}  // namespace

std::vector<Discovered> discover() {
  const char* pathList = std::getenv("PATH");
  std::vector<Discovered> plugins;
  for (auto& [name, path] : process::findPrefixedExecutables(pathList ? pathList : "", kPrefix)) {
    // "kivo-transport-*" are transport plugins; other names must be plain command words.
    if (startsWith(name, kTransportPrefix.substr(kPrefix.size())) || !isCommandWord(name)) continue;
    plugins.push_back(Discovered{name, path, std::nullopt, {}});
  }
  return plugins;
}

std::vector<Discovered> list(const Context& ctx) {
  std::vector<Discovered> plugins = discover();
  for (Discovered& p : plugins) {
    auto info = queryInfo(ctx, p.path);
    if (info)
      p.info = info.take();
    else
      p.infoErr = info.error();
  }
  return plugins;
}

Result<Info> queryInfo(const Context& ctx, const std::string& path) {
  auto [limited, cancel] = withTimeout(ctx, kInfoTimeout);
  auto out = readInfoOutput(limited, path);
  cancel();
  if (!out) return wrap(out.error(), fmt::format("running {} info", quote(path)));
  auto info = decodeInfo(*out);
  if (!info) return wrap(info.error(), fmt::format("parsing info from {}", quote(path)));
  return info;
}

Result<int> exec(const std::string& path, const std::vector<std::string>& args) {
  process::Options opts;
  opts.argv = {path};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // Ignored from before the start, so that no Ctrl-C can end kivo first; the child gets the default
  // dispositions back at its start.
  struct sigaction ignore {}, oldInt {}, oldQuit {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGQUIT, &ignore, &oldQuit);
  auto restore = [&] {
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
  };
  auto started = process::Child::start(opts);
  if (!started) {
    restore();
    return started.error();
  }
  process::Child child = started.take();
  auto status = child.wait();
  restore();
  if (!status) return status.error();
  return status->code;  // -1 when a signal ended it
}

}  // namespace kivo::commandplugin
