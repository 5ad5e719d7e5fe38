find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
set(Boost_USE_STATIC_LIBS OFF)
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

# The programs users start (see cmake/programs.cmake) link the libraries below from their
# archives where the distribution ships one: each shared library a program loads costs the
# dynamic loader symbol lookups and relocations on every start, a fifth of the time to ready
# with these six. libstdc++ and the C++ libraries that come only shared (fmt, simdjson, toml++)
# stay shared, so one copy of the C++ runtime is loaded. The areas themselves are shared
# libraries, and the distribution's archives are built for programs, not for shared
# libraries: they link the shared ones.
option(QV_STATIC_DEPS "Programs link SQLite, RE2, yaml-cpp, Boost.URL, libsecp256k1 and libpng from their archives" ON)

# qv_archive_for(item name [libs...]): a program's link item `item` (a target or a library
# file) is replaced by lib<name>.a and the libraries the archive needs; nothing when there
# is no archive.
function(qv_archive_for item name)
  find_library(QV_ARCHIVE_${name} NAMES lib${name}.a)
  if(QV_ARCHIVE_${name})
    set_property(GLOBAL APPEND PROPERTY QV_ARCHIVE_ITEMS "${item}")
    set_property(GLOBAL PROPERTY "QV_ARCHIVE_OF_${item}" ${QV_ARCHIVE_${name}} ${ARGN})
  endif()
endfunction()
if(QV_STATIC_DEPS AND NOT QV_SANITIZE)
  qv_archive_for(SQLite::SQLite3 sqlite3 m ${CMAKE_DL_LIBS} Threads::Threads)
  qv_archive_for(PkgConfig::RE2 re2 Threads::Threads)
  qv_archive_for(PkgConfig::YAML_CPP yaml-cpp)
  qv_archive_for(PkgConfig::QV_SECP256K1 secp256k1)
  qv_archive_for(PkgConfig::QV_PNG png16 z m)
  qv_archive_for(Boost::url boost_url)
  # Some areas link RE2 and yaml-cpp by file rather than through their targets.
  foreach(file IN LISTS RE2_LINK_LIBRARIES)
    qv_archive_for(${file} re2 Threads::Threads)
  endforeach()
  foreach(file IN LISTS YAML_CPP_LINK_LIBRARIES)
    qv_archive_for(${file} yaml-cpp)
  endforeach()
endif()
if(QV_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QV_BENCH)
  find_package(benchmark QUIET)
endif()
