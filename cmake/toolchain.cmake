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

# The linker: mold, else lld, else the system's; mold and lld link the largest programs in
# a second or two where ld.bfd took minutes.
if(NOT DEFINED QV_LINKER)
  find_program(QV_MOLD mold)
  find_program(QV_LLD ld.lld)
  if(QV_MOLD)
    set(QV_LINKER mold)
  elseif(QV_LLD)
    set(QV_LINKER lld)
  else()
    set(QV_LINKER system)
  endif()
endif()
set(QV_LINKER ${QV_LINKER} CACHE STRING "The linker: mold, lld or system")
if(NOT QV_LINKER STREQUAL "system")
  add_link_options(-fuse-ld=${QV_LINKER})
endif()
# Relative relocations packed where the linker marks the glibc version that reads them
# (mold 1.10 packs them without it, and the loader refuses such a program).
if(QV_LINKER STREQUAL "system")
  add_link_options(LINKER:-z,pack-relative-relocs)
endif()
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# Every area is a shared library, so a change to one file relinks that library and the
# programs users start, never the hundreds of test programs (which load the libraries): a
# program is not relinked because a shared library it links changed.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fPIC -fno-semantic-interposition)
set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
set(qv_library_kind SHARED)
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
else()
  # Line tables only, and kept in a .dwo beside each object where the format allows: a
  # crash's backtrace has its files and lines, compiles take about a quarter less than with
  # full debug information, and links copy little. No name indexes: they were most of every
  # program's size.
  add_compile_options(-g1 -gsplit-dwarf -gno-pubnames)
  # Test programs are compiled for a quick build: at -Og they take about two thirds of the
  # time they take at -O2.
  set(QV_TEST_COMPILE_OPTIONS -Og)
endif()

function(qv_target_defaults target)
  target_link_libraries(${target} PRIVATE qv_warnings)
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
endfunction()

# qv_library(name SOURCES ... DEPS ... [NO_PCH]): one shared library per area; the programs
# users start take its objects instead (cmake/programs.cmake). NO_PCH: its files compile
# without the shared precompiled header (see cmake/pch.cmake).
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
