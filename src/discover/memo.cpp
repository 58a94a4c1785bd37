#include "discover/memo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "atomicfile/atomicfile.hpp"
#include "base/files.hpp"
#include "base/format.hpp"

namespace kivo::discover {

namespace {

// The memo file is a sequence of records, each a header line "<word> <length>" followed by exactly
// <length> bytes and a line break, so any text (a path, the block itself) is carried unchanged:
//
//   kivo-hook-contacts-memo 1          the format line; another version is no memo
//   key N      the key
//   range N    "<validFrom> <validUntil>" in nanoseconds since the epoch
//   file N     "<device> <inode> <size> <modified> <changed> <path>" of an existing input
//   absent N   "<path>" of an input that was missing
//   origin N   one contact origin
//   digest N   the block's digest
//   text N     the block
//   end 0      the last record: a memo cut short anywhere lacks it
constexpr std::string_view kMemoFormatLine = "kivo-hook-contacts-memo 1\n";
constexpr mode_t kMemoPerm = 0600;

int64_t nanosOf(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Timestamp timestampOfNanos(int64_t ns) {
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(std::chrono::nanoseconds(ns)));
}

int64_t nanosOfTimespec(const struct timespec& ts) {
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void appendMemoRecord(std::string& out, std::string_view word, std::string_view payload) {
  out += fmt::format("{} {}\n", word, payload.size());
  out += payload;
  out += '\n';
}

std::string encodeContactsMemo(const ContactsMemo& memo) {
  std::string out(kMemoFormatLine);
  appendMemoRecord(out, "key", memo.key);
  appendMemoRecord(out, "range", fmt::format("{} {}", nanosOf(memo.validFrom), nanosOf(memo.validUntil)));
  for (const FileStamp& s : memo.inputs) {
    if (s.exists) {
      appendMemoRecord(out, "file", fmt::format("{} {} {} {} {} {}", s.device, s.inode, s.size, s.modifiedNs,
                                                s.changedNs, s.path));
    } else {
      appendMemoRecord(out, "absent", s.path);
    }
  }
  for (const std::string& origin : memo.block.origins) appendMemoRecord(out, "origin", origin);
  appendMemoRecord(out, "digest", memo.block.digest);
  appendMemoRecord(out, "text", memo.block.text);
  appendMemoRecord(out, "end", "");
  return out;
}

// Reads the records of a memo file one at a time; any deviation from the format ends the reading.
class MemoRecords {
 public:
  explicit MemoRecords(std::string_view data) : rest_(data) {}

  // The next record, or false at a malformed one or the end of the data.
  bool next(std::string_view& word, std::string_view& payload) {
    size_t eol = rest_.find('\n');
    if (eol == std::string_view::npos) return false;
    std::string_view header = rest_.substr(0, eol);
    size_t blank = header.find(' ');
    if (blank == std::string_view::npos) return false;
    size_t length = 0;
    std::string_view digits = header.substr(blank + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
    std::string_view body = rest_.substr(eol + 1);
    if (body.size() < length + 1 || body[length] != '\n') return false;
    word = header.substr(0, blank);
    payload = body.substr(0, length);
    rest_ = body.substr(length + 1);
    return true;
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Takes a number from the front of `text`, and the blank after it unless the number ends the text.
template <class Int>
bool takeNumber(std::string_view& text, Int& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  size_t used = static_cast<size_t>(end - text.data());
  if (ec != std::errc() || used == 0) return false;
  text.remove_prefix(used);
  if (text.empty()) return true;
  if (text.front() != ' ') return false;
  text.remove_prefix(1);
  return true;
}

std::optional<ContactsMemo> decodeContactsMemo(std::string_view data) {
  if (data.substr(0, kMemoFormatLine.size()) != kMemoFormatLine) return std::nullopt;
  MemoRecords records(data.substr(kMemoFormatLine.size()));
  ContactsMemo memo;
  bool haveKey = false, haveRange = false, haveDigest = false, haveText = false;
  std::string_view word, payload;
  while (records.next(word, payload)) {
    if (word == "end") {
      if (!payload.empty() || !records.atEnd() || !haveKey || !haveRange || !haveDigest || !haveText) {
        return std::nullopt;
      }
      return memo;
    }
    if (word == "key" && !haveKey) {
      memo.key = std::string(payload);
      haveKey = true;
    } else if (word == "range" && !haveRange) {
      int64_t from = 0, until = 0;
      std::string_view rest = payload;
      if (!takeNumber(rest, from) || !takeNumber(rest, until) || !rest.empty()) return std::nullopt;
      memo.validFrom = timestampOfNanos(from);
      memo.validUntil = timestampOfNanos(until);
      haveRange = true;
    } else if (word == "file") {
      FileStamp s;
      s.exists = true;
      std::string_view rest = payload;
      if (!takeNumber(rest, s.device) || !takeNumber(rest, s.inode) || !takeNumber(rest, s.size) ||
          !takeNumber(rest, s.modifiedNs) || !takeNumber(rest, s.changedNs) || rest.empty()) {
        return std::nullopt;
      }
      s.path = std::string(rest);
      memo.inputs.push_back(std::move(s));
    } else if (word == "absent" && !payload.empty()) {
      memo.inputs.push_back(FileStamp{.path = std::string(payload)});
    } else if (word == "origin") {
      // Kept sorted and each once, as the hook searches them.
      if (!memo.block.origins.empty() && memo.block.origins.back() >= payload) return std::nullopt;
      memo.block.origins.emplace_back(payload);
    } else if (word == "digest" && !haveDigest) {
      memo.block.digest = std::string(payload);
      haveDigest = true;
    } else if (word == "text" && !haveText) {
      memo.block.text = std::string(payload);
      haveText = true;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

FileStamp stampFile(const std::string& path) {
  FileStamp s{.path = path};
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  s.modifiedNs = nanosOfTimespec(st.st_mtim);
  s.changedNs = nanosOfTimespec(st.st_ctim);
  return s;
}

std::optional<ContactsBlock> readContactsMemo(const std::string& path, std::string_view key, Timestamp now) {
  auto data = readFileWithin(path, kMaxMemoBytes);
  if (!data.ok()) return std::nullopt;
  auto memo = decodeContactsMemo(*data);
  if (!memo || memo->key != key || now < memo->validFrom || now >= memo->validUntil) return std::nullopt;
  for (const FileStamp& s : memo->inputs) {
    if (stampFile(s.path) != s) return std::nullopt;
  }
  return std::move(memo->block);
}

Error writeContactsMemo(const std::string& path, const ContactsMemo& memo) {
  int64_t settledBefore = nanosOf(memo.validFrom - kStampSettleTime);
  for (const FileStamp& s : memo.inputs) {
    if (s.exists && std::max(s.modifiedNs, s.changedNs) >= settledBefore) return {};
  }
  std::string text = encodeContactsMemo(memo);
  if (text.size() > kMaxMemoBytes) return errorf("contacts memo larger than {} bytes", kMaxMemoBytes);
  return atomicfile::write(path, text, kMemoPerm);
}

}  // namespace kivo::discover
