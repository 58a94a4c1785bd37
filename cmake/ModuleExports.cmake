# Writes the dynamic list of the symbols kivo exports for libkivo-grpc.so: each symbol of kivo's own code
# or {fmt} that the module names, whether it uses it or has a copy of its own (an inline function's
# static, a class's virtual table or type information: the module's copy must give way to the program's,
# so that there is one of each). Exporting only those, a few hundred of the program's 3,400, keeps the
# program's symbol tables small, and the loader looks every symbol of the C library up in them first.
#
#   cmake -DNM=<nm> -DMODULE=<libkivo-grpc.so> -DOUT=<list> -P cmake/ModuleExports.cmake
#
# The list is rewritten only when it changes, so that kivo is linked again only then.
execute_process(COMMAND "${NM}" -D --format=posix "${MODULE}"
                OUTPUT_VARIABLE symbols ERROR_VARIABLE problem RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "listing the symbols of ${MODULE}: ${problem}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(list "{\n")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  if(name MATCHES "4kivo|3fmt")
    string(APPEND list "  ${name};\n")
  endif()
endforeach()
string(APPEND list "};\n")
file(WRITE "${OUT}.new" "${list}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
