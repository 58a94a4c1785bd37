# Turns a text file into a C++ source defining `const char* <FUNC>()` returning its content.
#   cmake -DIN=<file> -DOUT=<file.cpp> -DFUNC=<qualified name> -DNS=<namespace> -P embed_text.cmake
file(READ "${IN}" content)
set(delim "KIVO_EMBED_")
string(FIND "${content}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
namespace ${NS} {
const char* ${FUNC}();
const char* ${FUNC}() {
  return R\"${delim}(${content})${delim}\";
}
}  // namespace ${NS}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
