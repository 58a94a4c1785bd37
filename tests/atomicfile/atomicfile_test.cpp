#include "atomicfile/atomicfile.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/files.hpp"
#include "support/support.hpp"

namespace kivo::atomicfile {
namespace {

namespace fs = std::filesystem;
using kivo::testing::TempDir;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicFile, CreatesParentsAndSetsPermission) {
  TempDir dir;
  mode_t old = umask(022);
  std::string path = dir.file("a/b/catalog.json");
  Error e = write(path, "{}\n", 0600);
  umask(old);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(readFile(path).valueOr(""), "{}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.file("a")), 0755u);
  EXPECT_EQ(modeOf(dir.file("a/b")), 0755u);
  EXPECT_EQ(listDir(dir.file("a/b")), std::vector<std::string>{"catalog.json"});  // no temporary file left
}

TEST(AtomicFile, ReplacesContentAndPermission) {
  TempDir dir;
  std::string path = dir.file("store.json");
  ASSERT_FALSE(write(path, std::string(10000, 'a'), 0600));
  ASSERT_FALSE(write(path, "short", 0644));
  EXPECT_EQ(readFile(path).valueOr(""), "short");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"store.json"});

  // A path without a directory part lands in the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Error rel = write("relative.json", "r", 0600);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_FALSE(rel) << rel.message();
  EXPECT_EQ(readFile(dir.file("relative.json")).valueOr(""), "r");
}

TEST(AtomicFile, FailedRenameLeavesNoTemporaryFile) {
  // The target is a non-empty directory: everything works up to the rename, which fails.
  TempDir dir;
  std::string target = dir.file("card.json");
  fs::create_directories(target + "/inside");
  Error e = write(target, "payload", 0600);
  ASSERT_TRUE(e);
  // The message names the target, and shows the temporary name beside it.
  const std::regex shape("writing " + target + ": rename " + dir.path() + "/\\.card\\.json\\.tmp-[0-9]+ " + target +
                         ": .+");
  EXPECT_TRUE(std::regex_match(e.message(), shape)) << e.message();
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"card.json"});
  EXPECT_EQ(listDir(target), std::vector<std::string>{"inside"});
}

TEST(AtomicFile, FailedWriteKeepsTheOldFileAndRemovesThePartialOne) {
  TempDir dir;
  std::string path = dir.file("contacts.json");
  ASSERT_FALSE(write(path, "old content", 0600));

  // A file-size limit makes the write fail after part of the data went to the temporary file.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit oldLimit {};
  getrlimit(RLIMIT_FSIZE, &oldLimit);
  struct rlimit small = oldLimit;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error e = write(path, std::string(100000, 'n'), 0600);
  setrlimit(RLIMIT_FSIZE, &oldLimit);
  sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("writing " + path + ": write " + dir.path() + "/.contacts.json.tmp-", 0), 0u)
      << e.message();
  EXPECT_EQ(readFile(path).valueOr(""), "old content");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"contacts.json"});
}

TEST(AtomicFile, ParentThatIsAFileFailsBeforeWriting) {
  TempDir dir;
  dir.write("plain", "x");
  std::string path = dir.file("plain/sub/file.json");
  Error e = write(path, "data", 0600);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "writing " + path + ": mkdir " + dir.file("plain") + ": not a directory");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"plain"});
}

TEST(AtomicFile, TemporaryFileThatCannotBeCreatedFailsCleanly) {
  // The target's name is as long as a file name may be, so the temporary name beside it cannot be
  // created: the failure comes at the same step as in a read-only directory, but binds root too.
  TempDir dir;
  const std::string name = std::string(250, 'n') + ".json";
  dir.write(name, "old");
  const std::string path = dir.file(name);
  Error e = write(path, "new", 0600);
  ASSERT_TRUE(e);
  const std::string msg = e.message();
  const std::string start = "writing " + path + ": open " + dir.path() + "/." + name + ".tmp-";
  const std::string end = ": file name too long";
  EXPECT_EQ(msg.rfind(start, 0), 0u) << msg;
  EXPECT_TRUE(msg.size() > end.size() && msg.compare(msg.size() - end.size(), end.size(), end) == 0) << msg;
  EXPECT_EQ(readFile(path).valueOr(""), "old");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{name});
}

// The same step failing for want of permission (root is not bound by the directory's mode, so the case
// above is the one that runs everywhere).
TEST(AtomicFile, UnwritableDirectoryFailsCleanly) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  std::string sub = dir.file("ro");
  fs::create_directories(sub);
  ASSERT_FALSE(write(sub + "/f.json", "old", 0600));
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  Error e = write(sub + "/f.json", "new", 0600);
  chmod(sub.c_str(), 0755);
  ASSERT_TRUE(e);
  EXPECT_TRUE(is(e, errPermission()));
  EXPECT_EQ(readFile(sub + "/f.json").valueOr(""), "old");
  EXPECT_EQ(listDir(sub), std::vector<std::string>{"f.json"});
}

}  // namespace
}  // namespace kivo::atomicfile
