/*
 * Formats log records as single key=value lines and hands loggers on through a Context or a
 * process-wide default. A Logger first asks its handler whether the level is wanted, and only then
 * builds a Record and passes it on. The text handler turns the record into one line and writes
 * that under its own lock, while the default logger sits in one shared slot behind a separate
 * mutex.
 */
#include "base/log.hpp"

#include <mutex>

#include "base/strings.hpp"
#include "base/time.hpp"

namespace kivo::log {

namespace {

const ContextKey<Logger> kLoggerKey{};

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up count as special, so non-ASCII text is quoted too: a=b and "two words"
    // are quoted, while v1.2 stays bare.
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F || c >= 0x80) return true;
  }
  return false;
}

std::string textValue(std::string_view s) { return needsQuoting(s) ? quote(s) : std::string(s); }

std::string formatLine(const Record& r) {
  std::string line = "level=";
  line += levelName(r.level);
  line += " msg=";
  line += textValue(r.message);
  for (const auto* list : {&r.loggerAttrs, &r.attrs}) {
    for (const Attr& a : *list) {
      line += ' ';
      line += textValue(a.key);
      line += '=';
      line += textValue(a.value);
    }
  }
  line += '\n';
  return line;
}

class TextHandler final : public Handler {
 public:
  TextHandler(std::FILE* file, std::ostream* stream, Level min) : file_(file), stream_(stream), min_(min) {}
  bool enabled(Level level) const override { return level >= min_; }
  void handle(const Record& r) override {
    // Formatting happens before the lock, so threads wait only for the write; the single write and
    // flush under the lock keep lines from interleaving.
    std::string line = formatLine(r);
    std::lock_guard lk(mu_);
    if (file_) {
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fflush(file_);
    } else {
      stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
      stream_->flush();
    }
  }

 private:
  std::mutex mu_;
  std::FILE* file_;
  std::ostream* stream_;
  Level min_;
};

std::mutex defaultMu;

// Callers hold defaultMu while they use the returned reference, since setDefaultLogger assigns to
// the same object.
Logger& defaultSlot() {
  static Logger* logger = new Logger(textHandler(stderr, Level::Info));  // never destroyed: used at exit
  return *logger;
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Attr::Attr(std::string k, const std::vector<std::string>& list) : key(std::move(k)) {
  value = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) value += ' ';
    value += list[i];
  }
  value += ']';
}

Attr::Attr(std::string k, Duration d) : key(std::move(k)), value(formatDuration(d)) {}

Logger Logger::with(std::vector<Attr> attrs) const {
  // Works on a copy, so this logger keeps its own attributes and both share the handler.
  std::vector<Attr> all = attrs_;
  all.insert(all.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  return Logger(handler_, std::move(all));
}

void Logger::log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  // Being first, this also covers a logger without a handler, so handler_ is not null below.
  if (!enabled(level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(message);
  r.loggerAttrs = attrs_;
  r.attrs.assign(attrs.begin(), attrs.end());
  handler_->handle(r);
}

Context withLogger(const Context& ctx, Logger logger) { return withValue(ctx, kLoggerKey, std::move(logger)); }

Logger from(const Context& ctx) {
  const Logger* l = ctx.value(kLoggerKey);
  return l ? *l : Logger();
}

std::shared_ptr<Handler> textHandler(std::FILE* out, Level minLevel) {
  return std::make_shared<TextHandler>(out, nullptr, minLevel);
}

std::shared_ptr<Handler> textHandler(std::ostream& out, Level minLevel) {
  return std::make_shared<TextHandler>(nullptr, &out, minLevel);
}

Logger defaultLogger() {
  std::lock_guard lk(defaultMu);
  return defaultSlot();
}

void setDefaultLogger(Logger logger) {
  std::lock_guard lk(defaultMu);
  defaultSlot() = std::move(logger);
}

}  // namespace kivo::log
