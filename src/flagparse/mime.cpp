/*
 * Finds a file's media type from its extension. A lookup table is built once, on the first call,
 * from the built-in list and then the system's mime.types, whose entries replace built-in ones.
 * Keys are lower-cased when stored and when looked up, which is what makes letter case irrelevant.
 */
#include "flagparse/mime.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace kivo::flagparse {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned because std::tolower is undefined for negative values other than
  // EOF, which bytes above 127 are where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Common types, for systems without a mime.types file.
const std::pair<const char*, const char*> kBuiltin[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".doc", "application/msword"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".md", "text/markdown"},
    {".mjs", "text/javascript"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xml", "text/xml"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

}  // namespace

namespace detail {

std::map<std::string, std::string> loadMediaTypes(const std::string& path) {
  std::map<std::string, std::string> table;
  // These go in first so that the file's lines can overwrite them. If the file can't be opened,
  // the read loop ends at once and the built-in types remain.
  for (const auto& [ext, type] : kBuiltin) table[ext] = type;
  std::ifstream in(path);
  std::string line;
  // Each line: a media type, then the extensions (without dots) that map to it; "#" starts a comment.
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // Skips blank lines and those holding only a comment. A line "image/jpeg jpeg JPG" maps
    // ".jpeg" and ".jpg"; a type without extensions adds nothing.
    if (!(words >> type)) continue;
    while (words >> ext) table["." + lower(ext)] = type;
  }
  return table;
}

}  // namespace detail

std::string mediaTypeByExtension(std::string_view ext) {
  // Initialized once, even with several threads calling; later changes to the file aren't seen by
  // a running process.
  static const std::map<std::string, std::string> table = detail::loadMediaTypes("/etc/mime.types");
  if (ext.empty()) return "";
  auto it = table.find(lower(ext));
  return it == table.end() ? "" : it->second;
}

}  // namespace kivo::flagparse
