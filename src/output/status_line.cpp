#include "output/status_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace kivo::output {

namespace {

constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view kErase = "\r\x1b[K";
constexpr size_t kMaxTaskIdShown = 8;
constexpr size_t kMaxStateShown = 24;

// An agent's text as the line shows it: printable ASCII only (anything else becomes "?"), at most
// `max` characters, a longer text ending in "…".
std::string shownText(std::string_view text, size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() == max) return out + "…";
    auto u = static_cast<unsigned char>(c);
    out += u > 0x20 && u < 0x7F ? c : '?';
  }
  return out;
}

// The first `columns` characters of a UTF-8 text whose characters are one column wide each.
std::string firstColumns(const std::string& text, size_t columns) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == columns) return text.substr(0, i);
  }
  return text;
}

std::string elapsedText(std::chrono::seconds elapsed) {
  auto s = elapsed.count();
  if (s < 60) return std::to_string(s) + "s";
  std::string secs = std::to_string(s % 60);
  return std::to_string(s / 60) + "m" + (secs.size() < 2 ? "0" : "") + secs + "s";
}

size_t terminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

// A stream buffer in front of another one: each write erases the status line first and notes whether
// it left the cursor at the start of a line.
class StatusLine::RoutedBuf final : public std::streambuf {
 public:
  RoutedBuf(StatusLine& owner, std::streambuf* target) : owner_(owner), target_(target) {}
  std::streambuf* target() const { return target_; }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    return pass(std::string_view(&c, 1)) ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return pass(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
  }
  int sync() override { return target_->pubsync(); }

 private:
  bool pass(std::string_view bytes) {
    if (bytes.empty()) return true;
    std::lock_guard lock(owner_.mu_);
    owner_.eraseLocked();
    auto n = static_cast<std::streamsize>(bytes.size());
    bool ok = target_->sputn(bytes.data(), n) == n;
    // The bytes reach the terminal now, before the line can be drawn again.
    target_->pubsync();
    owner_.atLineStart_ = bytes.back() == '\n';
    return ok;
  }

  StatusLine& owner_;
  std::streambuf* target_;
};

StatusLine::StatusLine(int fd) : fd_(fd), start_(std::chrono::steady_clock::now()) {
  thread_ = std::thread([this] { run(); });
}

StatusLine::~StatusLine() { stop(); }

void StatusLine::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard lock(mu_);
  eraseLocked();
  for (auto& [stream, buf] : routed_) stream->rdbuf(buf->target());
}

void StatusLine::setTask(std::string_view taskId, std::string_view state) {
  std::lock_guard lock(mu_);
  if (!taskId.empty()) taskId_ = shownText(taskId, kMaxTaskIdShown);
  if (!state.empty()) state_ = shownText(state, kMaxStateShown);
}

void StatusLine::routeThrough(std::ostream& stream) {
  std::lock_guard lock(mu_);
  auto buf = std::make_unique<RoutedBuf>(*this, stream.rdbuf());
  stream.rdbuf(buf.get());
  routed_.emplace_back(&stream, std::move(buf));
}

std::unique_lock<std::mutex> StatusLine::hold() {
  std::unique_lock lock(mu_);
  eraseLocked();
  return lock;
}

std::string StatusLine::lineText(int frame, std::chrono::seconds elapsed, std::string_view taskId,
                                 std::string_view state, size_t width) {
  std::string line = kSpinner[frame % std::size(kSpinner)];
  line += " ";
  line += state.empty() ? "waiting" : std::string(state);
  if (!taskId.empty()) line += " · task " + std::string(taskId);
  line += " · " + elapsedText(elapsed);
  // One column stays free, so the line never wraps and "\r" always returns to its start.
  return firstColumns(line, width > 1 ? width - 1 : 0);
}

void StatusLine::run() {
  std::unique_lock lock(mu_);
  if (wake_.wait_for(lock, kQuietStart, [this] { return stopping_; })) return;
  for (;;) {
    drawLocked();
    if (wake_.wait_for(lock, kRedrawInterval, [this] { return stopping_; })) return;
  }
}

void StatusLine::drawLocked() {
  if (!atLineStart_) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  std::string text = "\r" + lineText(frame_++, elapsed, taskId_, state_, terminalWidth(fd_)) + "\x1b[K";
  writeLocked(text);
  drawn_ = true;
}

void StatusLine::eraseLocked() {
  if (!drawn_) return;
  writeLocked(kErase);
  drawn_ = false;
}

void StatusLine::writeLocked(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kivo::output
