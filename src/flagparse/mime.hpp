// Media types by file extension: the system's mime.types, over a built-in table of common types that
// serves when the file is missing.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kivo::flagparse {

// The media type associated with an extension (".pdf", dot included; letter case ignored), or empty
// when none is known.
std::string mediaTypeByExtension(std::string_view ext);

namespace detail {
// The table built from the built-in types and then the mime.types file at `path` (entries of the file
// win). Keys are lower-case extensions with their dot.
std::map<std::string, std::string> loadMediaTypes(const std::string& path);
}  // namespace detail

}  // namespace kivo::flagparse
