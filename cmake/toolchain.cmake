find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # ccache only reuses a result compiled with a precompiled header under these sloppiness
  # settings (the header's .gch is always newer than the cache entry's files); no file of the
  # tree expands __DATE__ or __TIME__.
  set(QV_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${QV_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_CCACHE_LAUNCHER})
endif()

# Every build holds dozens of test programs with full debug information: the linker
# compresses it, and the static libraries are thin (they name their objects instead of
# copying them), so a build tree takes a fraction of the disk. Compile commands are
# untouched, so the compiler cache still hits.
add_link_options(LINKER:--compress-debug-sections=zlib)
# Relative relocations packed: a position-independent program's table of them otherwise
# takes a third of a sanitizer build's test program.
add_link_options(LINKER:-z,pack-relative-relocs)
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# Warnings as errors apply to our own targets only (qv_target_defaults), never to third-party code.
add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)

if(QV_SANITIZE)
  # -O1: the sanitizers still see everything, and Beast-heavy files compile in a fraction
  # of the -O2 time.
  # g++ 12 reports false maybe-uninitialized warnings under the sanitizers (std::function,
  # Beast's parser), and false mismatched-new-delete ones on Asio's coroutine frames at -O1;
  # the normal build keeps both warnings.
  # -g1 -gz: line tables are all a sanitizer report needs, compressed; full debug information
  # in every object and test program would take several times the disk.
  add_compile_options(-O1 -g1 -gz -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  add_link_options(-fsanitize=address,undefined)
  # The instrumented code is several times the size of the normal build's, and hundreds of
  # test programs each held a copy of the areas they link: here the areas are shared
  # libraries, so the tree holds one copy of each and fits a far smaller disk.
  # -fPIC for the programs too: they share the precompiled headers with the libraries.
  add_compile_options(-fPIC)
  set(qv_library_kind SHARED)
else()
  set(qv_library_kind STATIC)
endif()

function(qv_target_defaults target)
  target_link_libraries(${target} PRIVATE qv_warnings)
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
endfunction()

# qv_library(name SOURCES ... DEPS ... [NO_PCH]): one static library per area. NO_PCH: its
# files compile without the shared precompiled header (see cmake/pch.cmake).
function(qv_library name)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${qv_library_kind} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qv_target_defaults(${name})
  if(NOT ARG_NO_PCH)
    qv_use_pch(${name})
  endif()
endfunction()
