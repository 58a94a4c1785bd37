/*
 * Turns text into file names and makes processes take turns through exclusively created files.
 * lockWait polls tryLock, and the holder ends its turn with unlock; nothing is kept in memory, so
 * the file's existence is the whole lock.
 */
#include "discover/locks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/encoding.hpp"
#include "base/files.hpp"

namespace kivo::discover {

std::string hashName(std::string_view text) {
  return hexEncode(sha256(text).substr(0, 16));
}

bool tryLock(const std::string& path, Duration staleAge) {
  if (mkdirAll(std::filesystem::path(path).parent_path().string(), 0755)) return false;
  // The second attempt follows a lock file that vanished or was removed as stale; if another
  // process creates it first, this call gives up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto file = createExclusive(path, 0600);
    if (file.ok()) return true;
    if (attempt > 0 || !is(file.error(), errExist())) return false;
    // lstat: a lock path that is a link is judged as the link itself, never followed.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;  // removed meanwhile: try again
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (std::chrono::system_clock::now() - modified < staleAge) return false;
    ::unlink(path.c_str());
  }
  return false;
}

bool lockWait(const std::string& path, Duration staleAge, Duration wait) {
  auto until = Clock::now() + wait;
  for (;;) {
    // Tried before the deadline is checked, so a zero wait still makes one attempt.
    if (tryLock(path, staleAge)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Error unlock(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

}  // namespace kivo::discover
