# Build speed: the linker, the two shared precompiled headers, and the flags
# of test-only code. See "Keeping the build fast" in the README.

# mold links the many test and benchmark programs several times faster than
# ld.bfd; GCC 12 knows -fuse-ld=mold.
find_program(DV_MOLD mold)
if(DV_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
  add_link_options(-fuse-ld=mold)
endif()

# The heaviest headers, precompiled once per side. The shipped code (core,
# speech, program) reuses deza_vezi_core's; test-only code reuses
# dv_test_pch's, which adds GoogleTest. Every target that shares a header
# shares dv_options, so the flags agree.
set(DV_PCH_HEADERS
  <boost/asio.hpp> <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h>
  <string> <vector> <optional> <variant> <memory> <functional> <chrono>)

# Test-only code (test programs, the test kit, stand-ins, benchmarks) may be
# compiled with other flags than the shipped code: the ci preset builds it
# unoptimised, since CI runs it once and never times it, while the shipped
# code keeps the optimiser and the warnings only the optimiser reports.
set(DEZA_VEZI_TEST_CODE_FLAGS "" CACHE STRING "Extra compile flags for test-only code, after the build type's")
separate_arguments(_dv_test_flags UNIX_COMMAND "${DEZA_VEZI_TEST_CODE_FLAGS}")
add_library(dv_test_options INTERFACE)
target_compile_options(dv_test_options INTERFACE ${_dv_test_flags})
# GoogleTest's own flag, for the test side's programs that do not link it
# (benchmarks, stand-ins): they share its precompiled header.
if(DEZA_VEZI_TESTS)
  target_compile_options(dv_test_options INTERFACE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
endif()

# Shipped code other than the core: reuse the core's header.
function(dv_use_pch target)
  target_precompile_headers(${target} REUSE_FROM deza_vezi_core)
endfunction()

# Test-only code: its flags and the test side's header.
function(dv_test_code target)
  target_link_libraries(${target} PRIVATE dv_test_options)
  target_precompile_headers(${target} REUSE_FROM dv_test_pch)
endfunction()

# The owner of the test side's header; called once the core target exists.
function(dv_add_test_pch)
  set(_headers ${DV_PCH_HEADERS} <filesystem> <thread>)
  set(_libs deza_vezi_core dv_test_options)
  if(DEZA_VEZI_TESTS)
    list(APPEND _headers <gtest/gtest.h> <gmock/gmock.h>)
    list(APPEND _libs GTest::gtest GTest::gmock)
  endif()
  set(_src ${PROJECT_BINARY_DIR}/dv_test_pch.cpp)
  file(WRITE ${_src} "// Owner of the test side's precompiled header.\n")
  add_library(dv_test_pch OBJECT ${_src})
  target_link_libraries(dv_test_pch PRIVATE ${_libs})
  target_precompile_headers(dv_test_pch PRIVATE ${_headers})
endfunction()
