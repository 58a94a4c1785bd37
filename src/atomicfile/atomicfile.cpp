/*
 * Splits the target path, makes its directory, then fills a uniquely named temporary file there
 * and renames it over the target. Sharing the directory keeps the rename within one file system,
 * where it is atomic; the first failing step skips the later ones and leads to the cleanup.
 */
#include "atomicfile/atomicfile.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "base/encoding.hpp"
#include "base/files.hpp"

namespace kivo::atomicfile {

namespace {

std::string randomSuffix() {
  std::string b = randomBytes(4);
  uint32_t v = 0;
  for (char c : b) v = v << 8 | static_cast<unsigned char>(c);
  return std::to_string(v);
}

// Creates the temporary file; a name already taken is retried with a new suffix.
Result<FileHandle> createTemp(const std::string& dir, const std::string& base, std::string& tmpPath) {
  for (int attempt = 0;; ++attempt) {
    tmpPath = dir + "/." + base + ".tmp-" + randomSuffix();
    auto file = createExclusive(tmpPath, 0600);
    if (file || !is(file.error(), errExist()) || attempt >= 100) return file;
  }
}

Error writeTemp(const std::string& dir, const std::string& base, const std::string& path, std::string_view data,
                mode_t perm) {
  std::string tmpPath;
  auto file = createTemp(dir, base, tmpPath);
  if (!file) return file.error();
  Error err = file->writeAll(data, tmpPath);
  // The file starts at 0600, so nobody else can open it half written; fchmod then sets the exact
  // mode, unaffected by the umask.
  if (!err && ::fchmod(file->fd(), perm) != 0) err = pathError("chmod", tmpPath, errno);
  // Closing may report a late write error, so it precedes the rename. release() gives up the
  // descriptor so that it is not closed twice.
  if (!err && ::close(file->release()) != 0) err = pathError("close", tmpPath, errno);
  if (!err && ::rename(tmpPath.c_str(), path.c_str()) != 0) {
    int e = errno;
    err = makeError<PathError>("rename", tmpPath + " " + path, e);
  }
  if (err) {
    file->reset();
    ::unlink(tmpPath.c_str());
  }
  return err;
}

}  // namespace

Error write(const std::string& path, std::string_view data, mode_t perm) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  Error err = mkdirAll(dir, 0755);
  if (!err) err = writeTemp(dir == "/" ? "" : dir, base, path, data, perm);
  return wrap(err, "writing " + path);
}

}  // namespace kivo::atomicfile
