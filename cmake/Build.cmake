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

# Test programs are compiled in unity batches: their files each parse the
# same heavy headers (GoogleTest, nlohmann/json, Asio's coroutine machinery),
# which is most of what a test unit costs, so a batch of files in one unit
# pays for them once. A test file therefore keeps its helpers in a namespace
# of its own (see the README); DEZA_VEZI_UNITY_BATCH=0 compiles file by file.
set(DEZA_VEZI_UNITY_BATCH 8 CACHE STRING "Test files per compile unit (0: no unity batches)")
function(dv_unity target)
  if(DEZA_VEZI_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${DEZA_VEZI_UNITY_BATCH})
    # Inside a batch a source file is an included file, and GCC warns of any
    # type from its anonymous namespace used in another type (a GoogleTest
    # fixture's base, a coroutine's frame) as it would in a header; each file
    # is still its own file.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
function(dv_test_program target)
  dv_test_code(${target})
  dv_unity(${target})
endfunction()
