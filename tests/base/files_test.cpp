/*
 * Checks the file helpers against the real file system: user directories, whole-file reads and
 * writes, directory creation, exclusive creation and locks. Each test that touches files works in
 * its own temporary directory and compares error texts that name the operation, the path and the
 * reason. The environment belongs to the whole process, so a scoped object changes a variable and
 * puts the old value back at the end of its block.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "support/support.hpp"

namespace kivo {
namespace {

using kivo::testing::TempDir;

// Sets or unsets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the variable changes, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Holds no value when the variable was unset before. That differs from an empty string: the
  // destructor then unsets the variable instead of setting it to nothing.
  std::optional<std::string> old_;
};

TEST(Files, UserDirectoriesFollowXdgThenHome) {
  {
    ScopedEnv home("HOME", "/home/kivo-test");
    ScopedEnv config("XDG_CONFIG_HOME", "/xdg/config");
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(homeDir().valueOr(""), "/home/kivo-test");
    EXPECT_EQ(userConfigDir().valueOr(""), "/xdg/config");
    EXPECT_EQ(userCacheDir().valueOr(""), "/home/kivo-test/.cache");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(userConfigDir().error().message(), "path in $XDG_CONFIG_HOME is relative");
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    // An empty variable counts as unset, so the lookup goes on to $HOME, which is missing here as
    // well.
    ScopedEnv cache("XDG_CACHE_HOME", "");
    EXPECT_EQ(userConfigDir().error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    EXPECT_EQ(userCacheDir().error().message(), "neither $XDG_CACHE_HOME nor $HOME are defined");
  }
}

// Files of every size around the read size and the limit come back whole, and one byte past the limit
// is refused.
TEST(Files, ReadsWholeFilesUpToTheLimit) {
  TempDir dir;
  std::string path = dir.file("sized");
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{65535}, size_t{65536},
                      size_t{65537}, size_t{200000}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // The pattern repeats every 23 bytes, which shares no factor with 4096 or 65536, so a block
    // read twice or put in the wrong place changes the content.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    ASSERT_FALSE(writeFile(path, data));
    EXPECT_EQ(readFile(path).valueOr("?"), data);
    EXPECT_EQ(readFileWithin(path, size).valueOr("?"), data);
    // For an empty file, size - 1 would wrap around to the largest size_t and the limit would
    // refuse nothing.
    if (size == 0) continue;
    auto over = readFileWithin(path, size - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "read " + path + ": larger than " + std::to_string(size - 1) + " bytes");
  }
}

TEST(Files, ReadWriteAndErrorKinds) {
  TempDir dir;
  std::string path = dir.file("a.txt");
  auto missing = readFile(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(is(wrap(missing.error(), "loading contacts"), errNotExist()));
  EXPECT_FALSE(is(missing.error(), errExist()));

  // Five letters, the zero byte and eight more characters make 14, so the content goes on past the
  // zero byte.
  std::string data("bytes\0with nul", 14);
  ASSERT_FALSE(writeFile(path, data, 0640));
  EXPECT_EQ(readFile(path).valueOr(""), data);
  ASSERT_FALSE(writeFile(path, "short"));  // truncates
  EXPECT_EQ(readFile(path).valueOr(""), "short");

  Error intoDir = writeFile(dir.path(), "x");
  ASSERT_TRUE(intoDir);
  EXPECT_EQ(intoDir.message(), "open " + dir.path() + ": is a directory");
}

TEST(Files, MkdirAll) {
  TempDir dir;
  std::string nested = dir.file("a/b/c");
  ASSERT_FALSE(mkdirAll(nested, 0755));
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(mkdirAll(nested + "/"));  // already there
  dir.write("file", "x");
  // The message names the component that is in the way, "file", and not the whole path that was
  // asked for.
  Error e = mkdirAll(dir.file("file/sub"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "mkdir " + dir.file("file") + ": not a directory");
}

TEST(Files, CreateExclusive) {
  TempDir dir;
  std::string path = dir.file("lock");
  auto first = createExclusive(path, 0600);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Content is written before the second attempt, so the final read shows that the refused call
  // did not truncate the file.
  ASSERT_FALSE(first->writeAll("pid 1\n"));
  auto second = createExclusive(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(is(second.error(), errExist()));
  EXPECT_EQ(second.error().message(), "open " + path + ": file exists");
  EXPECT_EQ(readFile(path).valueOr(""), "pid 1\n");
}

TEST(Files, FileLockExcludesUntilReleased) {
  TempDir dir;
  std::string path = dir.file("probe.lock");
  auto held = FileLock::tryLock(path);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_TRUE(held->locked());

  // The lock must exclude a second holder even within one process. POSIX record locks belong to
  // the process and would let this attempt through.
  auto other = FileLock::tryLock(path);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(is(other.error(), errLocked()));
  EXPECT_EQ(other.error().message(), "lock " + path + ": resource temporarily unavailable");

  // Another process sees the lock too.
  std::string cmd = "flock -n '" + path + "' true";
  EXPECT_NE(std::system(cmd.c_str()), 0);

  {
    // The move hands the lock over, so it ends with this inner block although held itself lives
    // until the end of the test.
    FileLock moved = std::move(*held);
    EXPECT_TRUE(moved.locked());
  }  // released here
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  auto again = FileLock::tryLock(path);
  ASSERT_TRUE(again.ok());
  again->unlock();
  EXPECT_FALSE(again->locked());
  EXPECT_TRUE(FileLock::tryLock(path).ok());
}

}  // namespace
}  // namespace kivo
