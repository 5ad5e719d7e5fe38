find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Warnings as errors apply to our own targets only (qv_target_defaults), never to third-party code.
add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)

if(QV_SANITIZE)
  # -O1: the sanitizers still see everything, and Beast-heavy files compile in a fraction
  # of the -O2 time.
  # g++ 12 reports false maybe-uninitialized warnings under the sanitizers (std::function,
  # Beast's parser), and false mismatched-new-delete ones on Asio's coroutine frames at -O1;
  # the normal build keeps both warnings.
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  add_link_options(-fsanitize=address,undefined)
endif()

function(qv_target_defaults target)
  target_link_libraries(${target} PRIVATE qv_warnings)
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
endfunction()

# qv_library(name SOURCES ... DEPS ...): one static library per area.
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qv_target_defaults(${name})
endfunction()
