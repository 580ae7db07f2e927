# Compile time. Nearly every test file includes the same heavy libraries
# (asio with its coroutines, OpenSSL's headers, spdlog, fmt, nlohmann/json,
# GoogleTest) and instantiates the same templates of them, and CI builds
# everything five times (normal, two sanitizers, clang, mingw-w64). So the
# files of one test folder are compiled as one translation unit (a unity
# build, in batches of VELKET_UNITY_BATCH files): each folder parses and
# instantiates those once.
#
# A file that cannot share a translation unit with its neighbours (a helper
# of its anonymous namespace that clashes by name, say) is taken out with
#   set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# or by listing it in VELKET_NOT_IN_UNITY in core/CMakeLists.txt.
# -DVELKET_UNITY=OFF builds every file on its own.
#
# (Precompiled headers were measured and left out: with g++ 12 a precompiled
# header of these libraries is 140-200 MB, and loading it costs each file
# about as much as it saves.)
option(VELKET_UNITY "Compile the files of each test folder as one translation unit" ON)
# The library and the program's logic the same way: CI's own builds (the
# sanitizers, fuzzing, Windows) take it; a working build keeps one file per
# translation unit, so that a change to one file compiles only that file.
option(VELKET_UNITY_LIBS "Compile the library and the program's logic in unity batches too" OFF)
set(VELKET_UNITY_BATCH 8 CACHE STRING "Files per unity translation unit")

# A test executable (or another target made of test files) built in unity
# batches; with LIBRARY, a library that is only with VELKET_UNITY_LIBS.
function(velket_unity target)
  cmake_parse_arguments(arg "LIBRARY" "" "" ${ARGN})
  if((VELKET_UNITY AND NOT arg_LIBRARY) OR (VELKET_UNITY_LIBS AND arg_LIBRARY))
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELKET_UNITY_BATCH})
    # g++ takes every file that a unity translation unit includes for a
    # header, and warns when a class or coroutine frame there uses a helper
    # of the file's anonymous namespace, as a test file's own do.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Debug information of the optimised build: "lines" (line tables only: the
# file, line and function of every frame in a sanitizer report, a failed
# test's stack trace or a debugger's backtrace, without the variables; about
# a quarter less compile time than full), or "full" (-g) to step through
# the program in a debugger.
set(VELKET_DEBUG_INFO lines CACHE STRING "Debug information of the optimised build: lines or full")
set_property(CACHE VELKET_DEBUG_INFO PROPERTY STRINGS lines full)
if(VELKET_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
elseif(NOT VELKET_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "VELKET_DEBUG_INFO is full or lines, not ${VELKET_DEBUG_INFO}")
endif()
