// Running a helper: the request on standard input, standard output and standard error captured within
// fixed bounds, the process group killed when the context ends, and the answer checked before use.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "credhelper/credhelper.hpp"

namespace kivo::credhelper {

namespace {

using Json = nlohmann::json;

// Far deeper than any answer needs ({"headers": {name: [value]}}), far shallower than would strain
// the parser's stack.
constexpr int kMaxJsonDepth = 16;
// A pipe that polls writable takes at least this many bytes without blocking.
constexpr size_t kPipeChunk = 4096;

struct Captured {
  process::ExitStatus status;
  std::string out;
  std::string err;
  bool outTooLarge = false;
  bool cancelled = false;
};

// Moves the request into the child and its output into `c` until both output pipes are closed, the
// output passes its bound (the child is then killed), or `wake` turns readable (ctx ended).
void exchange(process::Child& child, std::string_view request, int wake, Captured& c) {
  char buf[16384];
  for (;;) {
    struct pollfd fds[4];
    int n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (child.stdinPipe().valid()) fds[inIdx = n++] = {child.stdinPipe().fd(), POLLOUT, 0};
    if (child.stdoutPipe().valid()) fds[outIdx = n++] = {child.stdoutPipe().fd(), POLLIN, 0};
    if (child.stderrPipe().valid()) fds[errIdx = n++] = {child.stderrPipe().fd(), POLLIN, 0};
    if (outIdx < 0 && errIdx < 0) return;
    fds[n++] = {wake, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[n - 1].revents) return;
    if (inIdx >= 0 && fds[inIdx].revents) {
      std::string_view chunk = request.substr(0, kPipeChunk);
      // A helper that closes its input early has not failed yet; its exit status tells.
      if (child.writeStdin(chunk))
        request = {};
      else
        request.remove_prefix(chunk.size());
      if (request.empty()) child.closeStdin();
    }
    for (int idx : {outIdx, errIdx}) {
      if (idx < 0 || !fds[idx].revents) continue;
      bool isOut = idx == outIdx;
      ssize_t r = ::read(fds[idx].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        (isOut ? child.stdoutPipe() : child.stderrPipe()).reset();
        continue;
      }
      std::string& sink = isOut ? c.out : c.err;
      size_t limit = isOut ? kMaxResponseBytes : kMaxStderrBytes;
      size_t room = limit - std::min(limit, sink.size());
      sink.append(buf, std::min(room, static_cast<size_t>(r)));
      if (isOut && static_cast<size_t>(r) > room) {
        c.outTooLarge = true;
        child.kill(SIGKILL);
        return;
      }
    }
  }
}

// Runs argv with the request on its standard input, bound to ctx.
Result<Captured> runCaptured(const Context& ctx, std::vector<std::string> argv, std::string_view request) {
  if (ctx.done()) return ctx.err();
  process::Options opts;
  opts.argv = std::move(argv);
  opts.in = opts.out = opts.err = process::Stdio::Pipe;
  opts.newProcessGroup = true;  // killing the helper also stops what it started
  auto started = process::Child::start(opts);
  if (!started) return started.error();
  process::Child child = started.take();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return errorf("pipe: {}", std::strerror(errno));
  // The callback may run on another thread after this function has returned, so it keeps both ends of
  // the wake-up pipe open: its write never meets a closed pipe (and so never raises SIGPIPE).
  auto wakeRead = std::make_shared<FileHandle>(wake[0]);
  auto wakeWrite = std::make_shared<FileHandle>(wake[1]);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Captured c;
  {
    CancelGuard guard(ctx, [kill = child.killer(), wakeRead, wakeWrite, cancelled] {
      *cancelled = true;
      kill(SIGKILL);
      char b = 1;
      (void)!::write(wakeWrite->fd(), &b, 1);
    });
    exchange(child, request, wakeRead->fd(), c);
    child.closeStdin();
    child.stdoutPipe().reset();
    child.stderrPipe().reset();
    auto status = child.wait();
    if (!status) return status.error();
    c.status = *status;
  }
  c.cancelled = *cancelled;
  return c;
}

// Refuses names that are no HTTP header names, so that a helper can't smuggle a line into a request.
bool isHeaderName(std::string_view name) {
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  for (unsigned char ch : name) {
    bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!alnum && kTokenMarks.find(static_cast<char>(ch)) == std::string_view::npos) return false;
  }
  return true;
}

bool isHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Parses the helper's output. Parser messages quote the text near the fault, which may be part of a
// secret, so the message names only the position.
Result<Json> parseOutput(std::string_view out) {
  if (trim(out).empty()) return Error::msg("no output");
  bool tooDeep = false;
  Json::parser_callback_t depthLimit = [&tooDeep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxJsonDepth) tooDeep = true;
    return !tooDeep;
  };
  try {
    Json j = Json::parse(out, depthLimit);
    if (tooDeep) return errorf("JSON nested deeper than {} levels", kMaxJsonDepth);
    return j;
  } catch (const Json::parse_error& e) {
    return errorf("not a JSON document (syntax error at byte {})", e.byte);
  } catch (const std::exception&) {
    return Error::msg("not a JSON document");
  }
}

// The Response in the output: unknown keys ignored; "headers" maps names to lists of texts.
Result<Response> decodeResponse(std::string_view out) {
  auto parsed = parseOutput(out);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  if (!j.is_object()) return errorf("want a JSON object, got {}", j.type_name());
  Response resp;
  if (auto it = j.find("expires"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return errorf("\"expires\" must be a text, not {}", it->type_name());
    resp.expires = it->get<std::string>();
  }
  auto headers = j.find("headers");
  if (headers == j.end() || headers->is_null()) return resp;
  if (!headers->is_object()) return errorf("\"headers\" must be an object, not {}", headers->type_name());
  for (const auto& [name, values] : headers->items()) {
    std::vector<std::string>& list = resp.headers[name];
    if (values.is_null()) continue;
    if (!values.is_array())
      return errorf("header {} must be a list of texts, not {}", quote(name), values.type_name());
    for (const auto& v : values) {
      if (!v.is_string()) return errorf("header {} must be a list of texts", quote(name));
      list.push_back(v.get<std::string>());
    }
  }
  return resp;
}

// The start or exit failure of a run, with the helper's trimmed standard error when it wrote any.
Error runFailure(const std::string& spec, const Error& cause, std::string_view stderrText) {
  std::string_view said = trim(stderrText);
  if (said.empty()) return errorfWith(cause, "credential helper {}: {}", quote(spec), cause.message());
  return errorfWith(cause, "credential helper {}: {}: {}", quote(spec), cause.message(), said);
}

}  // namespace

bool Response::expired() const {
  if (expires.empty()) return false;
  auto at = parseRFC3339(expires);
  return !at || *at <= std::chrono::system_clock::now();
}

Result<Response> readResponse(std::string_view out) {
  auto resp = decodeResponse(out);
  if (!resp) return errorfWith(resp.error(), "invalid response: {}", resp.error().message());
  if (!resp->expires.empty()) {
    if (auto at = parseRFC3339(resp->expires); !at) {
      return errorfWith(at.error(), "invalid expires: {}", at.error().message());
    }
  }
  for (const auto& [name, values] : resp->headers) {
    if (name.empty()) return Error::msg("empty header name");
    if (!isHeaderName(name)) return errorf("invalid header name {}", quote(name));
    for (const auto& v : values) {
      if (!isHeaderValue(v)) return errorf("header {} has a value with a line break or NUL", quote(name));
    }
  }
  return resp;
}

Result<Response> Helper::get(const Context& ctx, const std::string& url) const {
  std::string request = Json{{"uri", url}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::vector<std::string> argv = command;
  argv.push_back("get");
  auto ran = runCaptured(ctx, std::move(argv), request);
  if (!ran) return runFailure(spec, ran.error(), {});
  const Captured& c = *ran;
  if (c.outTooLarge) {
    return errorf("credential helper {}: invalid response: output exceeds {} bytes", quote(spec),
                  kMaxResponseBytes);
  }
  if (!c.status.success()) {
    Error cause = process::checkExit(c.status);
    if (c.cancelled) cause = withCause(c.status.toString(), ctx.err());
    return runFailure(spec, cause, c.err);
  }
  auto resp = readResponse(c.out);
  if (!resp) return errorfWith(resp.error(), "credential helper {}: {}", quote(spec), resp.error().message());
  return resp;
}

}  // namespace kivo::credhelper
