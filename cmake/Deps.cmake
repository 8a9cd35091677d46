# Third-party libraries from Debian 12 packages.
find_package(Threads REQUIRED)
# Boost.URL is linked into the program rather than loaded at every start.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# fmt and spdlog are compiled into the program (deza-vezi-core/src/logging_impl.cpp)
# rather than loaded from their shared libraries at every start: every unit
# sees their headers as before (the same definitions, so compiled units stay
# valid), and no program links their libraries.
add_library(dv_logging INTERFACE)
target_compile_definitions(dv_logging INTERFACE
  $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>
  $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>)
target_include_directories(dv_logging SYSTEM INTERFACE
  $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_INCLUDE_DIRECTORIES>)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(FFMPEG_AUDIO REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
find_package(CLI11 CONFIG QUIET)
if(DEZA_VEZI_TESTS)
  find_package(GTest REQUIRED)
endif()
if(DEZA_VEZI_BENCH)
  find_package(benchmark REQUIRED)
endif()
