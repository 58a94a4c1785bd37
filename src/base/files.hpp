// File-system helpers: the user's directories, whole-file reads and writes, exclusive creation and an
// exclusive non-blocking lock. Failures are PathError values whose text is "<op> <path>: <reason>"
// ("open /x/y: no such file or directory") and which match errNotExist(), errExist() or
// errPermission() through is().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace kivo {

// Sentinels for the common failure kinds of file operations.
const Error& errNotExist();    // "file does not exist"
const Error& errExist();       // "file already exists"
const Error& errPermission();  // "permission denied"
const Error& errLocked();      // "resource temporarily unavailable" (a lock held elsewhere)

// "<op> <path>: <system message>", carrying the errno.
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int err) : op(std::move(op)), path(std::move(path)), err(err) {}
  std::string message() const override;
  bool matches(const ErrorNode* target) const override;
  std::string op;
  std::string path;
  int err;
};
Error pathError(std::string op, std::string path, int err);
// The system's text for an errno with its first letter lower-cased ("no such file or directory").
std::string errnoText(int err);

// $HOME, else the password database; "$HOME is not defined" when neither gives one.
Result<std::string> homeDir();
// $XDG_CONFIG_HOME (must be absolute), else $HOME/.config.
Result<std::string> userConfigDir();
// $XDG_CACHE_HOME (must be absolute), else $HOME/.cache.
Result<std::string> userCacheDir();

Result<std::string> readFile(const std::string& path);
// Like readFile, but stops once more than `limit` bytes have arrived ("read <path>: larger than <limit>
// bytes"), so a file of any size costs at most about `limit` bytes of memory. The file is opened
// without blocking, so a FIFO without a writer reads as empty instead of hanging.
Result<std::string> readFileWithin(const std::string& path, size_t limit);
// Creates or truncates path with `perm` (before the umask) and writes data. Not atomic: use
// atomicfile::write for files that others read.
Error writeFile(const std::string& path, std::string_view data, mode_t perm = 0644);
// Like `mkdir -p`.
Error mkdirAll(const std::string& path, mode_t perm = 0755);
bool fileExists(const std::string& path);

// An open file descriptor, closed with the object.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Writes all of data; the error names `path` for its message.
  Error writeAll(std::string_view data, const std::string& path = "") const;

 private:
  int fd_ = -1;
};

// Creates path, failing (errExist()) when it already exists. The file is open for writing.
Result<FileHandle> createExclusive(const std::string& path, mode_t perm = 0600);

// An exclusive advisory lock (flock) on a lock file, held until the object is destroyed or
// unlock() is called. Locks are per open file, so two FileLocks on one path exclude each other even
// within one process.
class FileLock {
 public:
  // Opens (creating with 0600 if needed) and locks path without waiting; a lock held elsewhere
  // gives an error that matches errLocked().
  static Result<FileLock> tryLock(const std::string& path);

  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() { unlock(); }

  bool locked() const { return file_.valid(); }
  void unlock();
  const std::string& path() const { return path_; }

 private:
  FileLock(FileHandle file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  FileHandle file_;
  std::string path_;
};

}  // namespace kivo
