# Build speed: the linker and the flags of test-only code. See "Keeping the
# build fast" in the README.

# mold links the many test and benchmark programs several times faster than
# ld.bfd; GCC 12 knows -fuse-ld=mold.
find_program(DV_MOLD mold)
if(DV_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
  add_link_options(-fuse-ld=mold)
endif()

# No precompiled header: measured on this tree, loading a header of Asio,
# nlohmann/json and spdlog (about 250 MB) cost each unit more system time
# than it saved in parsing, at -O2 and at -O0 alike (a unit took 15 s
# without it and 20 s with it). Units pay for what they include instead, so
# keep includes narrow (see the README).

# Test-only code (test programs, the test kit, stand-ins, benchmarks) may be
# compiled with other flags than the shipped code: the ci preset builds it
# unoptimised, since CI runs it once and never times it, while the shipped
# code keeps the optimiser and the warnings only the optimiser reports.
set(DEZA_VEZI_TEST_CODE_FLAGS "" CACHE STRING "Extra compile flags for test-only code, after the build type's")
separate_arguments(_dv_test_flags UNIX_COMMAND "${DEZA_VEZI_TEST_CODE_FLAGS}")
add_library(dv_test_options INTERFACE)
target_compile_options(dv_test_options INTERFACE ${_dv_test_flags})

# Test-only code: its flags.
function(dv_test_code target)
  target_link_libraries(${target} PRIVATE dv_test_options)
endfunction()
