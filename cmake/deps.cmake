find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# The libraries below that ship an archive are linked from it: each shared library the
# program loads costs the dynamic loader symbol lookups and relocations on every start, a
# fifth of the time to ready with these six. libstdc++ and the C++ libraries that come only
# shared (fmt, simdjson, toml++) stay shared, so one copy of the C++ runtime is loaded.
# The distribution's archives are built for programs, not for shared libraries: the sanitizer
# build, whose areas are shared, links the shared ones.
if(QV_SANITIZE)
  set(QV_STATIC_DEPS OFF)
endif()
option(QV_STATIC_DEPS "Link SQLite, RE2, yaml-cpp, Boost.URL, libsecp256k1 and libpng from their archives" ON)
set(Boost_USE_STATIC_LIBS ${QV_STATIC_DEPS})
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(simdjson 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(YAML_CPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Nostr and Buzz keys and signatures (BIP-340).
pkg_check_modules(QV_SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
# Codex's config.toml, read by the MCP import.
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
# Computer use's pictures.
pkg_check_modules(QV_PNG REQUIRED IMPORTED_TARGET libpng)

# qv_link_archive(target name [libs...]): target links lib<name>.a, and the libraries the
# archive needs, in place of the shared library; left as found where there is no archive.
function(qv_link_archive target name)
  find_library(QV_ARCHIVE_${name} NAMES lib${name}.a)
  if(NOT QV_ARCHIVE_${name})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${QV_ARCHIVE_${name}} ${ARGN})
  else()
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${QV_ARCHIVE_${name}})
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()
if(QV_STATIC_DEPS)
  qv_link_archive(SQLite::SQLite3 sqlite3 m ${CMAKE_DL_LIBS} Threads::Threads)
  qv_link_archive(PkgConfig::RE2 re2 Threads::Threads)
  qv_link_archive(PkgConfig::YAML_CPP yaml-cpp)
  qv_link_archive(PkgConfig::QV_SECP256K1 secp256k1)
  qv_link_archive(PkgConfig::QV_PNG png16 z m)
  # Some areas link RE2 and yaml-cpp by file rather than through their targets.
  if(QV_ARCHIVE_re2)
    set(RE2_LINK_LIBRARIES ${QV_ARCHIVE_re2})
  endif()
  if(QV_ARCHIVE_yaml-cpp)
    set(YAML_CPP_LINK_LIBRARIES ${QV_ARCHIVE_yaml-cpp})
  endif()
endif()
if(QV_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QV_BENCH)
  find_package(benchmark QUIET)
endif()
