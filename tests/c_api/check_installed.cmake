# Installs the library into a scratch prefix, builds a C99 program against it
# with pkg-config and with find_package, runs both, compiles the C++ example
# against the installed headers, and checks that the shared object exports
# nothing beyond the C interface.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed")
endif()
file(GLOB libdirs ${PREFIX}/lib*)
list(GET libdirs 0 LIBDIR)

# 1. pkg-config and a plain C99 compile with every warning an error.
set(ENV{PKG_CONFIG_PATH} ${LIBDIR}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs orvalo OUTPUT_VARIABLE flags
  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc)
  message(FATAL_ERROR "pkg-config does not know orvalo")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror
    ${SOURCE_DIR}/smoke.c ${flags} -o ${WORK_DIR}/smoke_pc
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "C99 build with pkg-config failed:\n${err}")
endif()
set(ENV{LD_LIBRARY_PATH} ${LIBDIR})
execute_process(COMMAND ${WORK_DIR}/smoke_pc ${WORK_DIR}/db_pc RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "C program failed (${rc}):\n${out}\n${err}")
endif()

# 2. The C++ interface from the installed headers, with every warning an
# error, by each C++ compiler given.
execute_process(COMMAND pkg-config --cflags orvalo OUTPUT_VARIABLE cflags
  OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
foreach(cxx ${CXX_COMPILERS})
  execute_process(COMMAND ${cxx} -std=c++20 -Wall -Wextra -Werror -fsyntax-only
      ${CXX_EXAMPLE} ${cflags}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "C++ compile of the installed orvalo.hpp with ${cxx} failed:\n${err}")
  endif()
endforeach()

# 3. find_package(orvalo) from a CMake project.
file(MAKE_DIRECTORY ${WORK_DIR}/consumer)
file(WRITE ${WORK_DIR}/consumer/CMakeLists.txt
"cmake_minimum_required(VERSION 3.25)\nproject(consumer C)\nset(CMAKE_C_STANDARD 99)\nfind_package(orvalo REQUIRED)\nadd_executable(smoke ${SOURCE_DIR}/smoke.c)\ntarget_link_libraries(smoke orvalo::orvalo)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/consumer -B ${WORK_DIR}/consumer/build
  -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "find_package(orvalo) failed:\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer/build RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "consumer build failed:\n${err}")
endif()
execute_process(COMMAND ${WORK_DIR}/consumer/build/smoke ${WORK_DIR}/db_cm RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer program failed (${rc})")
endif()

# 4. Only the C interface is exported.
file(GLOB sos ${LIBDIR}/liborvalo.so.*.*.*)
list(GET sos 0 SO)
execute_process(COMMAND nm -D --defined-only ${SO} OUTPUT_VARIABLE syms)
string(REPLACE "\n" ";" lines "${syms}")
foreach(line ${lines})
  string(REGEX MATCH "[^ ]+$" sym "${line}")
  if(sym STREQUAL "" OR line MATCHES " A ")
    continue()  # the version node of the symbol map
  endif()
  if(NOT sym MATCHES "^(orvalo_|idxrel_|idxundo_|idxtrans_|idxinfotrans_|idxnotif_|idxrepara_|Mem_|Str_|WideStr_|TextConv_|StringArray_|PointerArray_|SortedPointerArray_|SortedStringArray_|DataBuffer_|MemoryFile_|SaveStream_|Callback_|ProgressWindow_|Diagnostics_|MessageCatalog_)")
    message(FATAL_ERROR "liborvalo exports a symbol outside its interface: ${sym}")
  endif()
endforeach()
execute_process(COMMAND objdump -p ${SO} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "SONAME +liborvalo\\.so\\.[0-9]+")
  message(FATAL_ERROR "liborvalo has no versioned SONAME")
endif()
message(STATUS "installed library checked")
