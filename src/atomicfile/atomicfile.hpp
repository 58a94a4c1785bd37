// Whole-file replacement that readers never see half done: the bytes go to a temporary file beside
// the target, which is then renamed over it. Used for the contact book, the card cache, the catalog
// store and the hook's session files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace kivo::atomicfile {

// Creates the parent directories (0755), writes data to "." + base name + ".tmp-" + a random suffix
// in the target's directory, sets `perm` on it, closes it and renames it over `path`. On any failure
// the temporary file is removed, the target is left as it was, and the error reads
// "writing <path>: <cause>".
Error write(const std::string& path, std::string_view data, mode_t perm);

}  // namespace kivo::atomicfile
