// kivo's entry point: runs the command tree and exits with the classified exit code.
#include "cli/root.hpp"

int main(int argc, char** argv) { return kivo::cli::Execute(argc, argv); }
