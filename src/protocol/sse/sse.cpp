#include "protocol/sse/sse.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace kivo::protocol::sse {

const Error& errLineTooLong() {
  static const Error e = sentinel("line longer than " + http::byteLimitText(kMaxLine));
  return e;
}

const Error& errEventTooLarge() {
  static const Error e = sentinel("event data larger than " + http::byteLimitText(kMaxEvent));
  return e;
}

namespace {

// Splits the body into lines as they arrive. A "\r" ends a line at once (so an event ending in "\r\r"
// is not held back waiting for the next byte); a "\n" directly after it is then skipped, also when it
// arrives in a later read.
class LineReader {
 public:
  explicit LineReader(http::Body& body) : body_(body), buf_(kInitialBuffer) {}

  // The next line (valid until the next call), nullopt at the end; errors are kept in err().
  std::optional<std::string_view> next() {
    for (;;) {
      if (skipLF_ && start_ < end_) {
        if (buf_[start_] == '\n') ++start_;
        skipLF_ = false;
        scan_ = std::max(scan_, start_);
      }
      // The first "\n", then the first "\r" before it: two scans the C library does a word at a time.
      const char* base = buf_.data();
      const void* lf = std::memchr(base + scan_, '\n', end_ - scan_);
      size_t stop = lf ? static_cast<const char*>(lf) - base : end_;
      const void* cr = std::memchr(base + scan_, '\r', stop - scan_);
      size_t at = cr ? static_cast<const char*>(cr) - base : stop;
      if (at < end_) {
        std::string_view line(base + start_, at - start_);
        skipLF_ = buf_[at] == '\r';
        start_ = at + 1;
        scan_ = start_;
        return line;
      }
      scan_ = end_;
      if (end_ - start_ > kMaxLine) {
        err_ = errLineTooLong();
        return std::nullopt;
      }
      if (eof_) {
        if (start_ == end_) return std::nullopt;
        std::string_view line(buf_.data() + start_, end_ - start_);
        start_ = scan_ = end_;
        return line;
      }
      if (!fill()) {
        if (err_) return std::nullopt;
      }
    }
  }
  const Error& err() const { return err_; }

 private:
  // Reads more bytes, moving the unread part to the front and growing the buffer when it is full.
  bool fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxLine + 2));
    auto n = body_.read(buf_.data() + end_, buf_.size() - end_);
    if (!n) {
      err_ = n.error();
      return false;
    }
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    end_ += *n;
    return true;
  }

  http::Body& body_;
  std::vector<char> buf_;
  size_t start_ = 0, scan_ = 0, end_ = 0;
  bool skipLF_ = false;
  bool eof_ = false;
  Error err_;
};

}  // namespace

Stream<std::string> readData(std::unique_ptr<http::Body> body) {
  LineReader lines(*body);
  std::string data;
  bool haveData = false;  // a "data:" line was seen in this event (it may have been empty)
  bool first = true;
  while (auto line = lines.next()) {
    std::string_view l = *line;
    if (first) {
      first = false;
      if (l.substr(0, 3) == "\xEF\xBB\xBF") l.remove_prefix(3);
    }
    if (l.empty()) {
      if (!data.empty()) co_yield std::move(data);
      data.clear();
      haveData = false;
      continue;
    }
    if (l.substr(0, 5) != "data:") continue;
    l.remove_prefix(5);
    if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    if (data.size() + (haveData ? 1 : 0) + l.size() > kMaxEvent) {
      co_yield wrap(errEventTooLarge(), "SSE stream error");
      co_return;
    }
    if (haveData) data += '\n';
    data.append(l);
    haveData = true;
  }
  if (lines.err()) {
    co_yield wrap(lines.err(), "SSE stream error");
    co_return;
  }
  if (!data.empty()) co_yield std::move(data);
}

}  // namespace kivo::protocol::sse
