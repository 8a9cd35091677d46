# Project-wide compile options, applied through the interface target dv_options.
# No -Wnull-dereference: at -O2 GCC 12 reports it inside Boost.Asio's
# any_executor for every executor wrapped in an any_io_executor (strands, the
# io_context's own), and pragmas cannot silence those late warnings.
add_library(dv_options INTERFACE)
target_compile_options(dv_options INTERFACE
  -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough
  -Wno-missing-field-initializers)
# No -Wnull-dereference: at -O2 GCC 12 reports it inside Boost.Asio 1.81's
# epoll reactor, which is compiled into every file that opens a descriptor or
# socket (scheduler::compensating_work_started), and no pragma of ours reaches
# that code. Debug builds never report it (it needs the optimiser).
if(DEZA_VEZI_WERROR)
  target_compile_options(dv_options INTERFACE -Werror)
endif()
target_compile_definitions(dv_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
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
