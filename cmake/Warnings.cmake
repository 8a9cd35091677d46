# Project-wide compile options, applied through the interface target dv_options.
add_library(dv_options INTERFACE)
target_compile_options(dv_options INTERFACE
  -Wall -Wextra -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough
  -Wno-missing-field-initializers)
# A local that hides another local or a parameter: GCC's -Wshadow=local.
# clang has no warning for locals alone; its -Wshadow also reports a local
# that hides a variable of the namespace (not a lambda's local that hides an
# enclosing one it does not capture: -Wshadow-uncaptured-local, which GCC
# never reported).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(dv_options INTERFACE -Wshadow=local)
else()
  target_compile_options(dv_options INTERFACE -Wshadow)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(dv_options INTERFACE -include ${PROJECT_SOURCE_DIR}/cmake/libstdcxx_tempbuf.hpp)
endif()
# -pthread on every unit: glib's flags bring it (and _REENTRANT) to the core,
# and the rest of the program must agree with the core.
target_compile_options(dv_options INTERFACE -pthread)
# Every function and object in a section of its own, so that the program's
# link drops what it never reaches (see DV_PROGRAM_LINK_OPTIONS): a quarter
# of its code, and so of the pages a running node maps.
target_compile_options(dv_options INTERFACE -ffunction-sections -fdata-sections)
if(DEZA_VEZI_WERROR)
  target_compile_options(dv_options INTERFACE -Werror)
endif()
# The two DISABLE_*_ALIGN settings make Asio take the memory of its operations
# and coroutine frames from operator new, and so from the programs' small-block
# cache, instead of aligned_alloc: nothing it allocates asks for more than
# operator new's 16-byte alignment. That is a few allocations of every call.
target_compile_definitions(dv_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC
  BOOST_ASIO_DISABLE_BOOST_ALIGN
  BOOST_BEAST_SEPARATE_COMPILATION
  SPDLOG_FMT_EXTERNAL
  DEZA_VEZI_VERSION="${PROJECT_VERSION}")
if(DEZA_VEZI_SANITIZE)
  target_compile_options(dv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(dv_options INTERFACE -fsanitize=address,undefined)
  # The code that must stand aside under AddressSanitizer (the programs'
  # small-block operator new, memory bounds in tests) asks for GCC's
  # __SANITIZE_ADDRESS__, which clang 19 does not define.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(dv_options INTERFACE __SANITIZE_ADDRESS__=1)
  endif()
endif()
if(DEZA_VEZI_SANITIZE_THREAD)
  target_compile_options(dv_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(dv_options INTERFACE -fsanitize=thread)
  # As above: GCC's __SANITIZE_THREAD__ sets the same code aside.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(dv_options INTERFACE __SANITIZE_THREAD__=1)
  endif()
endif()

# Helper: a library made of every source under a folder, with a test program
# made of every test under another. New files join without editing CMake.
function(dv_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()
