# Project-wide compile options, applied through the interface target dv_options.
add_library(dv_options INTERFACE)
target_compile_options(dv_options INTERFACE
  -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough
  -Wno-missing-field-initializers)
# No -Wnull-dereference: at -O2 GCC 12 reports it inside Boost.Asio 1.81's
# epoll reactor, which is compiled into every file that opens a descriptor or
# socket (scheduler::compensating_work_started), and no pragma of ours reaches
# that code. Debug builds never report it (it needs the optimiser).
# GCC 12 at -O2 takes the sized operator delete of Asio's awaitable frames
# for a mismatch with their operator new when a coroutine lambda is called in
# place (the pair is the class's own); fixed in GCC 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(dv_options INTERFACE -Wno-mismatched-new-delete)
endif()
# GCC 12 at -O3 reports -Wrestrict and -Wstringop-overflow inside
# libstdc++'s own std::string::_M_replace, inlined into a plain assignment or
# concatenation of a literal (r.marker = "x"; s += " " + name), where no copy
# can overlap or overflow (GCC bug 105329; GCC 13 no longer reports them).
# Only builds at -O3 (the release preset) see them, so only they drop the two
# warnings; the ci preset builds at -O2 and keeps both.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_CXX_FLAGS_RELEASE MATCHES "-O3")
  target_compile_options(dv_options INTERFACE $<$<CONFIG:Release>:-Wno-restrict -Wno-stringop-overflow>)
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
endif()

# Helper: a library made of every source under a folder, with a test program
# made of every test under another. New files join without editing CMake.
function(dv_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()
