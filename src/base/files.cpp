/*
 * Wraps POSIX file calls so that failures come back as error values and descriptors close
 * themselves. The errno of a failed call goes into a PathError, and PathError::matches() later
 * maps it to one of the shared sentinels. Descriptors pass from open() into a FileHandle, whose
 * destructor covers the early returns. Both whole-file readers share one loop, and a FileLock
 * keeps its lock by keeping its descriptor open.
 */
#include "base/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kivo {

// Identity is the node's address, so the static must be created once and shared; a fresh sentinel
// with the same text would not match.
const Error& errNotExist() {
  static const Error e = sentinel("file does not exist");
  return e;
}
const Error& errExist() {
  static const Error e = sentinel("file already exists");
  return e;
}
const Error& errPermission() {
  static const Error e = sentinel("permission denied");
  return e;
}
const Error& errLocked() {
  static const Error e = sentinel("resource temporarily unavailable");
  return e;
}

std::string errnoText(int err) {
  char buf[256];
  // This relies on the strerror_r that returns a pointer, which may point to a static text rather
  // than into buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string PathError::message() const { return op + " " + path + ": " + errnoText(err); }

bool PathError::matches(const ErrorNode* target) const {
  switch (err) {
    case ENOENT: return target == errNotExist().node();
    case EEXIST: case ENOTEMPTY: return target == errExist().node();
    case EACCES: case EPERM: return target == errPermission().node();
    case EWOULDBLOCK: return target == errLocked().node();
    default: return false;
  }
}

Error pathError(std::string op, std::string path, int err) {
  return makeError<PathError>(std::move(op), std::move(path), err);
}

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<std::string> xdgDir(const char* var, const char* fallback) {
  std::string dir = envOr(var);
  if (!dir.empty()) {
    if (dir[0] != '/') return Error::msg(std::string("path in $") + var + " is relative");
    return dir;
  }
  std::string home = envOr("HOME");
  if (home.empty()) return Error::msg(std::string("neither $") + var + " nor $HOME are defined");
  return home + "/" + fallback;
}

}  // namespace

Result<std::string> homeDir() {
  std::string home = envOr("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A zero return with found still null means there is no such user. The strings point into buf,
  // so the directory is copied before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return Error::msg("$HOME is not defined");
}

Result<std::string> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }

void FileHandle::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error FileHandle::writeAll(std::string_view data, const std::string& path) const {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    // write() may take only part: 4 of 10 bytes leaves 6 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Reads the whole file opened with O_RDONLY | O_CLOEXEC | extraFlags, failing once more than `limit`
// bytes have arrived.
Result<std::string> readUpTo(const std::string& path, int extraFlags, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
  if (fd < 0) return pathError("open", path, errno);
  FileHandle file(fd);
  // The bytes are read straight into the result, sized to the file when it tells its size: no buffer
  // is copied, and no fresh pages are touched beyond the text's own (each first touch of a page costs a
  // page fault). At most one read's worth past `limit` is ever held.
  constexpr size_t kMaxRead = 65536;
  constexpr size_t kFirstRead = 4096;
  std::string out;
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  // The spare byte lets the read that finds the end run without growing: a 100-byte file reserves
  // 101, reads 100, then asks for at least one more and gets 0.
  if (sized) out.reserve(std::min(static_cast<size_t>(st.st_size), limit) + 1);
  for (;;) {
    size_t have = out.size();
    size_t room = out.capacity() - have;
    // Without a known size the string grows by its current length, up to the cap below: 8192 bytes
    // held with no room left asks for 8192 more.
    if (room == 0 || (!sized && room < kFirstRead)) room = std::max(have, kFirstRead);
    room = std::min(room, kMaxRead);
    out.resize(have + room);
    ssize_t n = ::read(fd, out.data() + have, room);
    // Cuts off the bytes that did not arrive; a failed read counts as none, so a retry after EINTR
    // resumes at the same place.
    out.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) return out;
    if (out.size() > limit) return Error::msg("read " + path + ": larger than " + std::to_string(limit) + " bytes");
  }
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  return readUpTo(path, 0, std::string().max_size());
}

Result<std::string> readFileWithin(const std::string& path, size_t limit) {
  return readUpTo(path, O_NONBLOCK, limit);
}

Error writeFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return pathError("open", path, errno);
  FileHandle file(fd);
  if (Error e = file.writeAll(data, path)) return e;
  // close() can report a delayed write error that the destructor would drop. Releasing first keeps
  // the destructor from closing the same descriptor number again.
  if (::close(file.release()) != 0) return pathError("close", path, errno);
  return {};
}

Error mkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b/" end is 4 and the slash found is at 2, so "/a" is made first. A slash at 0, or
  // none, ends the recursion.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = mkdirAll(path.substr(0, slash), perm)) return e;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    // stat() below may overwrite errno, so the reason mkdir() failed is kept first.
    int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made by someone else meanwhile
    return pathError("mkdir", path, err);
  }
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<FileHandle> createExclusive(const std::string& path, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  if (fd < 0) return pathError("open", path, errno);
  return FileHandle(fd);
}

Result<FileLock> FileLock::tryLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", path, errno);
  FileHandle file(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return pathError("lock", path, errno);
  }
  return FileLock(std::move(file), path);
}

void FileLock::unlock() {
  // After a move or an earlier unlock there is nothing to release, so repeated calls do nothing.
  if (!file_.valid()) return;
  ::flock(file_.fd(), LOCK_UN);
  file_.reset();
}

}  // namespace kivo
