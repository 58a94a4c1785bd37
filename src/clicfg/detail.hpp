// Helpers shared by the configuration sources; not part of the public interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "clicfg/clicfg.hpp"

namespace kivo::clicfg::detail {

// A failed system call on a path: "open /x: no such file or directory".
struct OsError final : ErrorNode {
  OsError(std::string o, std::string p, int c) : op(std::move(o)), path(std::move(p)), code(c) {}
  std::string message() const override;
  std::string op;
  std::string path;
  int code;
};

Error osError(std::string op, std::string path, int code);
bool isNotExist(const Error& err);
// The whole file; with a limit, a file longer than that many bytes fails with "larger than N bytes"
// without being read further.
Result<std::string> readFile(const std::string& path, size_t limit = 0);
Error statFile(const std::string& path, struct stat& st);
Error mkdirAll(const std::string& dir, mode_t mode);
Error writeFile(const std::string& path, std::string_view data, mode_t mode);

// The lower-cased extension after the last "." of the file name ("" when none).
std::string lowerExtension(const std::string& path);
// A --config file read by its kind (.env, .yaml/.yml, .json; others tried as JSON, YAML, then .env).
Result<Value> readConfigFile(const std::string& path);

// A classified usage error (exit code 2).
Error usageError(std::string message);

}  // namespace kivo::clicfg::detail
