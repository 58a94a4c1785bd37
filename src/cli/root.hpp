#pragma once

namespace kivo::cli {

// Parses the arguments, runs the selected command and returns the process's exit code.
int Execute(int argc, char** argv);

}  // namespace kivo::cli
