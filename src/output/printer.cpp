#include "output/printer.hpp"

#include <ostream>

#include "base/strings.hpp"

namespace kivo::output {

namespace {

// Width of a cell as people see it: UTF-8 characters, not bytes.
size_t displayWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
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
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
  out->flush();
  if (!*out) return Error::msg("write error: output stream failed");
  return {};
}

Error Printer::dumpJson(const std::string& text) {
  return write(text + "\n");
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
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> widths;
  for (const auto& line : lines) {
    cells.push_back(split(line, "\t"));
    const auto& row = cells.back();
    // The last cell of a line is not tab-terminated and takes no part in the alignment.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], displayWidth(row[i]));
    }
  }
  std::string out;
  for (const auto& row : cells) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out += std::string(widths[i] + padding - displayWidth(row[i]), ' ');
    }
    out += "\n";
  }
  return out;
}

Error Printer::printTable(const std::vector<std::string>& header,
                          const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> lines;
  lines.push_back(joinStrings(header, "\t"));
  for (const auto& r : rows) lines.push_back(joinStrings(r, "\t"));
  return write(alignColumns(lines));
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
