// Discovery on the PATH, the bounded info query and the pass-through run of command plugins.
#include "commandplugin/commandplugin.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// Not a directory (after following links) and executable by someone.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> pathDirectories() {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::vector<std::string> dirs;
  for (const std::string& dir : split(path, ":")) {
    if (startsWith(dir, "/")) dirs.push_back(dir);
  }
  return dirs;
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
  auto started = process::Child::start(opts);
  if (!started) return started.error();
  process::Child child = started.take();

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return errorf("pipe: {}", std::strerror(errno));
  FileHandle wakeRead(wake[0]);
  // The cancel callback may run on another thread after this function returned: it owns its state.
  auto wakeWrite = std::make_shared<FileHandle>(wake[1]);
  std::string out;
  bool tooLarge = false;
  {
    CancelGuard guard(ctx, [kill = child.killer(), wakeWrite] {
      kill(SIGKILL);
      char b = 1;
      (void)!::write(wakeWrite->fd(), &b, 1);
    });
    char buf[8192];
    while (child.stdoutPipe().valid() && !ctx.done()) {
      struct pollfd fds[2] = {{child.stdoutPipe().fd(), POLLIN, 0}, {wakeRead.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      ssize_t r = ::read(fds[0].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (out.size() + static_cast<size_t>(r) > kMaxInfoBytes) {
        tooLarge = true;
        child.kill(SIGKILL);
        break;
      }
      out.append(buf, static_cast<size_t>(r));
    }
    child.stdoutPipe().reset();
    if (ctx.done() || tooLarge) child.kill(SIGKILL);
    auto status = child.wait();
    if (!status) return status.error();
    if (ctx.done()) return ctx.err();
    if (tooLarge) return errorf("output larger than {} bytes", kMaxInfoBytes);
    if (Error err = process::checkExit(*status)) return err;
  }
  return out;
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
  std::map<std::string, std::string> found;  // name -> path, the first directory winning
  for (const std::string& dir : pathDirectories()) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* entry = ::readdir(d)) {
      std::string_view file = entry->d_name;
      if (!startsWith(file, kPrefix) || startsWith(file, kTransportPrefix)) continue;
      std::string name(file.substr(kPrefix.size()));
      if (!isCommandWord(name) || found.count(name)) continue;
      std::string path = dir + (endsWith(dir, "/") ? "" : "/") + std::string(file);
      if (isExecutableFile(path)) found.emplace(std::move(name), std::move(path));
    }
    ::closedir(d);
  }
  std::vector<Discovered> plugins;
  for (auto& [name, path] : found) plugins.push_back(Discovered{name, path, std::nullopt, {}});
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
