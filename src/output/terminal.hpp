// Text on its way to a terminal: an output stream that passes everything written to it on to another
// stream with control characters shown as escapes (escapeControls), so that no text an agent sent (an
// error message, a file name, a log line) can clear the screen, set the window title, write the
// clipboard or rewrite an earlier line. kivo's standard error goes through one.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace kivo::output {

// The stream buffer behind EscapingStream. It keeps nothing back but an unfinished UTF-8 sequence at
// the end of a write, held until its remaining bytes arrive (or shown as escapes on flush).
class EscapingBuf : public std::streambuf {
 public:
  explicit EscapingBuf(std::streambuf* target) : target_(target) {}
  // Only an unfinished sequence is still to be sent (the target may be gone by now otherwise).
  ~EscapingBuf() override {
    if (!pending_.empty()) sync();
  }
  EscapingBuf(const EscapingBuf&) = delete;
  EscapingBuf& operator=(const EscapingBuf&) = delete;

  std::streambuf* target() const { return target_; }
  // Sends on what is held for the old target first.
  void setTarget(std::streambuf* target);

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool pass(std::string_view text);

  std::streambuf* target_;
  std::string pending_;
};

// An output stream that writes into another stream's buffer through an EscapingBuf.
class EscapingStream : public std::ostream {
 public:
  explicit EscapingStream(std::ostream& target) : std::ostream(nullptr), buf_(target.rdbuf()) { rdbuf(&buf_); }
  // Writes into target from now on.
  void retarget(std::ostream& target) {
    if (buf_.target() != target.rdbuf()) buf_.setTarget(target.rdbuf());
  }

 private:
  EscapingBuf buf_;
};

}  // namespace kivo::output
