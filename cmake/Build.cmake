# Build speed: the linker and the flags of test-only code. See "Keeping the
# build fast" in docs/development.md.

# mold links the many test and benchmark programs several times faster than
# ld.bfd.
find_program(DV_MOLD mold)
if(DV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# No precompiled header: measured on this tree, loading a header of Asio,
# nlohmann/json and spdlog (about 250 MB) cost each unit more system time
# than it saved in parsing, at -O2 and at -O0 alike (a unit took 15 s
# without it and 20 s with it). Units pay for what they include instead, so
# keep includes narrow (see docs/development.md).

# Test-only code (test programs, the test kit, stand-ins, benchmarks) may be
# compiled with other flags than the shipped code: the ci preset builds it
# at -O0, since CI runs it once and never times it, while the shipped code
# keeps the full optimiser and the warnings only it reports. clang's -Og is
# -O1: measured on a test batch, 73 s against 32 s at -O0 (inlining nothing
# at -O1 still took 52 s), and over the whole build the test-only code took
# 600 CPU-seconds at -O0 against 1,100. The cost: a template both sides
# instantiate (nlohmann/json, std::string) is kept once by the linker,
# usually from the test unit, so in a test program the shipped code under
# test runs unoptimised library code (an 8 MiB tool result took 1.5 s of
# CPU), and the test programs are twice as large. The whole suite took about
# 120 CPU-seconds more on two cores (570 against 450), a quarter of what the
# build saves.
set(DEZA_VEZI_TEST_CODE_FLAGS "" CACHE STRING "Extra compile flags for test-only code, after the build type's")
separate_arguments(_dv_test_flags UNIX_COMMAND "${DEZA_VEZI_TEST_CODE_FLAGS}")
add_library(dv_test_options INTERFACE)
target_compile_options(dv_test_options INTERFACE ${_dv_test_flags})

# Test-only code: its flags.
function(dv_test_code target)
  target_link_libraries(${target} PRIVATE dv_test_options)
endfunction()

# Test programs, the test kit and the libraries are compiled in unity
# batches: their files each parse the same heavy headers (GoogleTest,
# nlohmann/json, Asio's coroutine machinery) and instantiate the same
# templates (the JSON parser, fmt's formatters), which is most of what a
# unit costs, so a batch of files in one unit pays for them once. A source
# file therefore keeps its helpers to itself (see docs/development.md);
# DEZA_VEZI_UNITY_BATCH=0 compiles file by file. Sixteen files a batch:
# measured side by side on this tree, one batch of sixteen cost a fifth to a
# third less CPU than the same files as two batches of eight (at -O2 and at
# -Og alike), the test kit in one batch half of its files compiled alone;
# most batches stay under 1.1 GB of memory (those with Beast's stream over
# SSL take about 2 GB, as the test service's server alone does), and
# thirty-two a batch measured no better.
# The batch files include their members by paths relative to the build
# tree, so the compiler cache shared by clones in other folders still hits
# (CMake's own unity files name them by absolute path). Files with compile
# properties of their own, or SKIP_UNITY_BUILD_INCLUSION (set it before the
# call), are compiled alone.
set(DEZA_VEZI_UNITY_BATCH 16 CACHE STRING "Source files per compile unit (0: no unity batches)")
# Test programs compiled at -O0 (the ci preset) take larger batches: there a
# unit's cost is mostly parsing the headers and instantiating the templates
# its files share, not optimising, and one batch of sixty-four test files
# cost 46 s against 102 s as four batches of sixteen (two of thirty-two: 77
# s), at 1.3 GB.
set(DEZA_VEZI_TEST_UNITY_BATCH ${DEZA_VEZI_UNITY_BATCH} CACHE STRING "Source files per compile unit of a test program")
# dv_unity(target [files per unit]), by default DEZA_VEZI_UNITY_BATCH.
function(dv_unity target)
  set(_batch ${DEZA_VEZI_UNITY_BATCH})
  if(ARGC GREATER 1)
    set(_batch ${ARGV1})
  endif()
  if(NOT DEZA_VEZI_UNITY_BATCH GREATER 0 OR NOT _batch GREATER 0)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}.unity)
  set(_members "")
  set(_units "")
  set(_text "")
  set(_count 0)
  set(_index 0)
  foreach(_src IN LISTS _sources)
    get_filename_component(_abs ${_src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT _abs MATCHES "\\.cpp$")
      continue()
    endif()
    set(_alone OFF)
    foreach(_prop SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(_value ${_abs} ${_prop})
      if(_value)
        set(_alone ON)
      endif()
    endforeach()
    if(_alone)
      continue()
    endif()
    file(RELATIVE_PATH _rel ${_out} ${_abs})
    string(APPEND _text "#include \"${_rel}\"\n")
    list(APPEND _members ${_abs})
    math(EXPR _count "${_count} + 1")
    if(_count EQUAL _batch)
      file(CONFIGURE OUTPUT ${_out}/unity_${_index}.cpp CONTENT "${_text}" @ONLY)
      list(APPEND _units ${_out}/unity_${_index}.cpp)
      math(EXPR _index "${_index} + 1")
      set(_text "")
      set(_count 0)
    endif()
  endforeach()
  if(_count GREATER 0)
    file(CONFIGURE OUTPUT ${_out}/unity_${_index}.cpp CONTENT "${_text}" @ONLY)
    list(APPEND _units ${_out}/unity_${_index}.cpp)
  endif()
  if(NOT _members)
    return()
  endif()
  set_source_files_properties(${_members} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${_units})
  # Inside a batch a source file is an included file, and GCC warns of any
  # type from its anonymous namespace used in another type (a GoogleTest
  # fixture's base, a coroutine's frame) as it would in a header; each file
  # is still its own file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
function(dv_test_program target)
  dv_test_code(${target})
  dv_unity(${target} ${DEZA_VEZI_TEST_UNITY_BATCH})
endfunction()

# A test or benchmark program that starts other programs of the tree at run
# time (stand-ins, the test service, the node itself) needs them built with
# it, but its sources compile without them. add_dependencies() would hold
# every unit of the program back until those programs, and the libraries
# they link, were linked: the test programs' units (most of the build) then
# waited behind the test kit's long unit and the library links, and on two
# cores one core idled at each such barrier. With Ninja the programs become
# inputs of the link step alone; building the program's target still builds
# them.
function(dv_needs_programs target)
  foreach(_prog ${ARGN})
    if(CMAKE_GENERATOR MATCHES "Ninja")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${_prog}>")
    else()
      add_dependencies(${target} ${_prog})
    endif()
  endforeach()
endfunction()
