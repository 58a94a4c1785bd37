// Lock files shared by the hook's session store and the prober: a lock is a file created exclusively
// and removed to unlock. A lock file older than its stale age is taken to belong to a process that died
// and is taken over.
//
//   if (discover::tryLock(path, std::chrono::seconds(10))) { ...; discover::unlock(path); }
//
// Names of state files are hashName of what they are about, never the text itself, so a session id or
// an origin from the outside cannot choose a path.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/errors.hpp"

namespace kivo::discover {

// The first 16 bytes of the SHA-256 digest of the text, as 32 lowercase hexadecimal digits.
std::string hashName(std::string_view text);

// Creates the lock file (and its directory); true when this call now holds it.
bool tryLock(const std::string& path, Duration staleAge);
// tryLock every 10 milliseconds until it succeeds or `wait` has passed.
bool lockWait(const std::string& path, Duration staleAge, Duration wait);
// Removes the lock file; a missing one is fine.
Error unlock(const std::string& path);

}  // namespace kivo::discover
