// The main of every kivo test binary: before any test runs, HOME, the XDG directories and the AI
// Catalog directory point at a fresh temporary directory, so no test reads or writes the real home.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string base = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX").string();
  if (!mkdtemp(base.data())) return 99;
  const std::string home = base + "/home";
  std::filesystem::create_directories(home + "/.config");
  std::filesystem::create_directories(home + "/.cache");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  setenv("AI_CATALOG_CACHE_DIR", (home + "/.ai-catalog").c_str(), 1);
  setenv("KIVO_TEST_TMPDIR", base.c_str(), 1);
  // Where the built programs are; a value already in the environment wins.
  setenv("KIVO_BINARY", KIVO_BUILD_DIR "/kivo", 0);
  setenv("KIVO_TESTAGENT", KIVO_BUILD_DIR "/tools/testagent/kivo-testagent", 0);
  setenv("KIVO_SOURCE_DIR", KIVO_SOURCE_DIR_PATH, 0);
  // Configuration for kivo itself must never leak in from the developer's shell.
  for (char** e = environ; e && *e;) {
    std::string kv = *e;
    if (kv.rfind("KIVOCLI_", 0) == 0) {
      unsetenv(kv.substr(0, kv.find('=')).c_str());
      e = environ;
      continue;
    }
    ++e;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}
