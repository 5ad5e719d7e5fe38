# Precompiled headers: the heavy third-party headers that nearly every file includes through
# app/core/json.h and app/async/runtime.h are parsed once per build instead of once per file.
# The app libraries share one precompiled header (qv_pch), the tests another that adds
# GoogleTest (qv_test_pch). A precompiled header only serves files compiled with the same
# macros, so a target whose flags differ (an extra -pthread, no fmt) keeps compiling without
# it; -Winvalid-pch, an error under -Werror, tells when that happens.
#
# -DQV_PCH=OFF builds without them, which also shows a file that forgot an include.
option(QV_PCH "Build with precompiled headers" ON)

set(QV_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <variant>
  <vector>
  <nlohmann/json.hpp>
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>)

if(QV_PCH)
  add_library(qv_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_link_libraries(qv_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
  qv_target_defaults(qv_pch)
  target_precompile_headers(qv_pch PRIVATE ${QV_PCH_HEADERS})
endif()
if(QV_PCH AND QV_TESTS)
  add_library(qv_test_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_link_libraries(qv_test_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
  qv_target_defaults(qv_test_pch)
  target_precompile_headers(qv_test_pch PRIVATE ${QV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  target_compile_options(qv_test_pch PRIVATE ${QV_TEST_COMPILE_OPTIONS})
endif()

# qv_use_pch(target [TEST]): compiles `target` with the shared precompiled header.
function(qv_use_pch target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT QV_PCH)
    return()
  endif()
  if(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM qv_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM qv_pch)
  endif()
endfunction()
