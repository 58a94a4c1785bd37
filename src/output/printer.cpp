#include "output/printer.hpp"

#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/strings.hpp"

namespace kivo::output {

namespace {

// Width of a cell as people see it: UTF-8 characters, not bytes.
size_t displayWidth(std::string_view s) {
  // Every byte but a UTF-8 continuation byte (10xxxxxx) begins a character: the continuation bytes are
  // counted eight at a time, as those whose high bit is set and whose next bit is not.
  size_t continuations = 0, i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    continuations += static_cast<size_t>(std::popcount(w & ~(w << 1) & 0x8080808080808080));
  }
  for (; i < s.size(); ++i) continuations += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  return s.size() - continuations;
}

// The lines of `text` (the one before lineEnds[0], then up to each next end) aligned as alignColumns
// does: a tab ends a cell, each cell but the last of a line is padded with blanks to the width of its
// column's widest cell plus `padding`, and every line ends with a line break.
std::string alignLines(std::string_view text, const std::vector<size_t>& lineEnds, size_t padding) {
  std::vector<size_t> widths;
  size_t start = 0;
  for (size_t end : lineEnds) {
    std::string_view line = text.substr(start, end - start);
    size_t column = 0;
    for (size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t')) {
      if (widths.size() <= column) widths.resize(column + 1, 0);
      widths[column] = std::max(widths[column], displayWidth(line.substr(0, tab)));
      line.remove_prefix(tab + 1);
      ++column;
    }
    start = end;
  }
  size_t lineWidth = 0;
  for (size_t w : widths) lineWidth += w + padding;
  std::string out;
  out.reserve(lineEnds.size() * (lineWidth + 1) + text.size());
  start = 0;
  for (size_t end : lineEnds) {
    std::string_view line = text.substr(start, end - start);
    size_t column = 0;
    for (size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t')) {
      std::string_view cell = line.substr(0, tab);
      out += cell;
      out.append(widths[column] + padding - displayWidth(cell), ' ');
      line.remove_prefix(tab + 1);
      ++column;
    }
    out += line;
    out += '\n';
    start = end;
  }
  return out;
}

template <class J>
Result<std::string> encode(const J& value, bool indent) {
  try {
    // Invalid UTF-8 in a text is written as U+FFFD rather than failing the whole value.
    return value.dump(indent ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::msg(std::string("json: ") + e.what());
  }
}

}  // namespace

Error Printer::write(std::string_view text) {
  if (isJson()) return writeRaw(text);
  escaped_.clear();
  appendEscapedControls(escaped_, text);
  return writeRaw(escaped_);
}

// What the printing thread and the batch writer share: the output stream is only touched under mu.
struct Printer::Batching {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;  // bytes were written since the last flush
  bool stop = false;
  std::thread writer;
  // A printer dropped while batching still stops its writer (endBatching is the normal way out).
  ~Batching() {
    if (!writer.joinable()) return;
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    writer.join();
  }
};

void Printer::startBatching() {
  if (batching_) return;
  batching_ = std::make_shared<Batching>();
  batching_->writer = std::thread([b = batching_.get(), stream = out] {
    std::unique_lock lk(b->mu);
    for (;;) {
      b->cv.wait(lk, [b] { return b->held || b->stop; });
      if (b->stop) return;
      // The printer keeps writing while this waits (the wait releases the lock).
      b->cv.wait_for(lk, kBatchDelay, [b] { return b->stop; });
      stream->flush();
      b->held = false;
      if (b->stop) return;
    }
  });
}

Error Printer::endBatching() {
  if (!batching_) return {};
  {
    std::lock_guard lk(batching_->mu);
    batching_->stop = true;
  }
  batching_->cv.notify_all();
  batching_->writer.join();
  batching_.reset();
  out->flush();
  if (!*out) return Error::msg("write error: output stream failed");
  return {};
}

// JSON output needs no escaping of its own: the encoder already writes every control character in a
// text as a \u escape.
Error Printer::writeRaw(std::string_view text) {
  if (batching_) {
    std::lock_guard lk(batching_->mu);
    out->write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!*out) return Error::msg("write error: output stream failed");
    if (!batching_->held) {
      batching_->held = true;
      batching_->cv.notify_one();
    }
    return {};
  }
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
  out->flush();
  if (!*out) return Error::msg("write error: output stream failed");
  return {};
}

Error Printer::dumpJson(const std::string& text) {
  return writeRaw(text + "\n");
}

Error Printer::printJson(const nlohmann::ordered_json& value) {
  auto text = encode(value, mode == "json");
  if (!text) return text.error();
  return dumpJson(*text);
}

Error Printer::printJson(const nlohmann::json& value) {
  auto text = encode(value, mode == "json");
  if (!text) return text.error();
  return dumpJson(*text);
}

std::string alignColumns(const std::vector<std::string>& lines, size_t padding) {
  std::string text;
  std::vector<size_t> lineEnds;
  for (const auto& line : lines) {
    text += line;
    lineEnds.push_back(text.size());
  }
  return alignLines(text, lineEnds, padding);
}

Error Printer::printTable(const std::vector<std::string>& header,
                          const std::vector<std::vector<std::string>>& rows) {
  // Cells are escaped before they are measured, so that columns stay aligned around an escape. The
  // escaped lines are kept end to end in one text; escaping leaves nothing for write() to change, so
  // the aligned table goes out as it is, in one piece.
  std::string text;
  std::vector<size_t> lineEnds;
  lineEnds.reserve(rows.size() + 1);
  auto addLine = [&text, &lineEnds](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) text += '\t';
      appendEscapedControls(text, cells[i]);
    }
    lineEnds.push_back(text.size());
  };
  addLine(header);
  for (const auto& r : rows) addLine(r);
  return writeRaw(alignLines(text, lineEnds, 2));
}

Error Printer::printPushConfigDeleted(std::string_view taskId, std::string_view configId) {
  if (isJson()) {
    nlohmann::ordered_json j;
    j["deleted"] = true;
    j["id"] = configId;
    j["taskId"] = taskId;
    return printJson(j);
  }
  return write("Deleted:  " + std::string(configId) + " (task " + std::string(taskId) + ")\n");
}

}  // namespace kivo::output
