// A small structured logger carried on the Context. Library code logs with
//   log::from(ctx).debug("skipping unknown stream response", {{"fields", fields}});
// and never prints: what happens to a record is decided by the handler the command line attached
// with log::withLogger. Without one, records are discarded.
#pragma once

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"

namespace kivo::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view levelName(Level level);

// One key=value attribute; the value is kept as text (errors as their message, lists as "[a b]").
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, const kivo::Error& e) : key(std::move(k)), value(e ? e.message() : "<nil>") {}
  Attr(std::string k, bool b) : key(std::move(k)), value(b ? "true" : "false") {}
  template <class N, std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>, int> = 0>
  Attr(std::string k, N n) : key(std::move(k)), value(std::to_string(n)) {}
  Attr(std::string k, const std::vector<std::string>& list);
  Attr(std::string k, Duration d);
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> loggerAttrs;  // added to the logger with Logger::with, in order
  std::vector<Attr> attrs;        // given with this record
};

// Receives records. Handlers may be called from several threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void handle(const Record& record) = 0;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler, std::vector<Attr> attrs = {})
      : handler_(std::move(handler)), attrs_(std::move(attrs)) {}

  // The same handler with more attributes, added before those of each record.
  Logger with(std::vector<Attr> attrs) const;

  bool enabled(Level level) const { return handler_ && handler_->enabled(level); }
  void log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view message, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, message, attrs); }
  void info(std::string_view message, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, message, attrs); }
  void warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, message, attrs); }
  void error(std::string_view message, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, message, attrs); }

  const std::shared_ptr<Handler>& handler() const { return handler_; }
  const std::vector<Attr>& attrs() const { return attrs_; }

 private:
  std::shared_ptr<Handler> handler_;
  std::vector<Attr> attrs_;
};

// A context whose logger is `logger`.
Context withLogger(const Context& ctx, Logger logger);
// The logger of ctx, or a discarding logger when none was attached.
Logger from(const Context& ctx);

// Writes one line per record: `level=INFO msg="some text" key=value key2="a b"` (values holding
// blanks, quotes, "=" or control characters are quoted as %q does), dropping records below `minLevel`.
std::shared_ptr<Handler> textHandler(std::FILE* out, Level minLevel = Level::Info);
std::shared_ptr<Handler> textHandler(std::ostream& out, Level minLevel = Level::Info);

// The process's default logger: a text handler on standard error at the Info level, until replaced.
Logger defaultLogger();
void setDefaultLogger(Logger logger);

}  // namespace kivo::log
