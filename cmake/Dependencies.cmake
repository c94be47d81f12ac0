# Imported targets for the libraries we build against:
#   orvani::boost   Boost headers (Asio, Beast)
#   orvani::nghttp2 nghttp2, static for MinGW
#   orvani::crypto  OpenSSL's libcrypto (native build only; Windows uses BCrypt)
#   GTest::gtest_main, GTest::gmock  installed, or built from source (ORVANI_GTEST_SOURCE_DIR)

add_library(orvani_boost INTERFACE)
add_library(orvani::boost ALIAS orvani_boost)
if(CMAKE_CROSSCOMPILING AND EXISTS /usr/include/boost)
  # Never put /usr/include on the MinGW include path: a directory that holds only
  # a link to the Boost headers gives MinGW Boost and nothing else.
  set(_boost_dir "${CMAKE_BINARY_DIR}/boost-include")
  if(NOT EXISTS "${_boost_dir}/boost")
    file(MAKE_DIRECTORY "${_boost_dir}")
    file(CREATE_LINK /usr/include/boost "${_boost_dir}/boost" SYMBOLIC)
  endif()
  target_include_directories(orvani_boost SYSTEM INTERFACE "${_boost_dir}")
else()
  find_package(Boost 1.74 REQUIRED)
  target_link_libraries(orvani_boost INTERFACE Boost::headers)
endif()
if(WIN32)
  target_link_libraries(orvani_boost INTERFACE ws2_32 mswsock)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(orvani_boost INTERFACE Threads::Threads)
endif()
target_compile_definitions(orvani_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
# Boost 1.74 recognises co_await in clang only through the pre-C++20
# <experimental/coroutine>; clang with libstdc++'s <coroutine> has it too.
target_compile_definitions(orvani_boost INTERFACE $<$<CXX_COMPILER_ID:Clang>:BOOST_ASIO_HAS_CO_AWAIT=1>)

add_library(orvani_nghttp2 INTERFACE)
add_library(orvani::nghttp2 ALIAS orvani_nghttp2)
if(WIN32)
  # A static nghttp2 built for the target (scripts/setup.sh builds it for MinGW).
  set(_ngh "${ORVANI_DEPS_DIR}/nghttp2-mingw")
  find_path(ORVANI_NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h PATHS "${_ngh}/include" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(ORVANI_NGHTTP2_LIBRARY NAMES nghttp2 nghttp2_static PATHS "${_ngh}/lib" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ORVANI_NGHTTP2_INCLUDE_DIR OR NOT ORVANI_NGHTTP2_LIBRARY)
    message(FATAL_ERROR "nghttp2 for Windows is missing in ${_ngh} (run scripts/setup.sh first), "
                        "or set ORVANI_NGHTTP2_INCLUDE_DIR and ORVANI_NGHTTP2_LIBRARY")
  endif()
  target_include_directories(orvani_nghttp2 SYSTEM INTERFACE "${ORVANI_NGHTTP2_INCLUDE_DIR}")
  target_link_libraries(orvani_nghttp2 INTERFACE "${ORVANI_NGHTTP2_LIBRARY}")
  target_compile_definitions(orvani_nghttp2 INTERFACE NGHTTP2_STATICLIB)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  target_link_libraries(orvani_nghttp2 INTERFACE PkgConfig::NGHTTP2)
  find_package(OpenSSL REQUIRED)
  add_library(orvani::crypto ALIAS OpenSSL::Crypto)
endif()

# The HTTP/2 server sets nghttp2's limits on CONTINUATION frames per header
# block and on the rate of stream resets, nghttp2's defences against those
# floods. Upstream has them since 1.61.0; Debian's 1.52.0 carries them as
# patches (1.52.0-1+deb12u2 and later). An nghttp2 without them is refused.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
if(WIN32)
  set(CMAKE_REQUIRED_INCLUDES "${ORVANI_NGHTTP2_INCLUDE_DIR}")
  set(CMAKE_REQUIRED_LIBRARIES "${ORVANI_NGHTTP2_LIBRARY}")
  set(CMAKE_REQUIRED_DEFINITIONS -DNGHTTP2_STATICLIB)
else()
  set(CMAKE_REQUIRED_LIBRARIES PkgConfig::NGHTTP2)
endif()
set(CMAKE_REQUIRED_QUIET ON)
foreach(_flood_limit IN ITEMS max_continuations stream_reset_rate_limit)
  if(_flood_limit STREQUAL "max_continuations")
    set(_call "nghttp2_option_set_max_continuations(option, 8); return NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;")
    set(_what "the limit on CONTINUATION frames (nghttp2_option_set_max_continuations)")
  else()
    set(_call "nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33); return 0;")
    set(_what "the rate limit on stream resets (nghttp2_option_set_stream_reset_rate_limit)")
  endif()
  check_cxx_source_compiles("
#include <nghttp2/nghttp2.h>
int main() {
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  ${_call}
}" ORVANI_NGHTTP2_HAS_${_flood_limit})
  if(NOT ORVANI_NGHTTP2_HAS_${_flood_limit})
    message(FATAL_ERROR "nghttp2 lacks ${_what}, one of its defences against HTTP/2 floods: "
                        "use nghttp2 1.61.0 or later, or Debian's 1.52.0-1+deb12u2 or later")
  endif()
endforeach()
cmake_pop_check_state()

# GoogleTest: an installed package where one is found, else built from source
# (Debian's googletest package puts the sources in /usr/src/googletest). A
# sanitizer build always compiles it from source, so that the test framework is
# instrumented like the code it runs; a cross build finds no package for the
# target and compiles it too.
set(ORVANI_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources, used when find_package(GTest) finds none")
if(NOT ORVANI_SANITIZE)
  find_package(GTest QUIET)
endif()
if(NOT TARGET GTest::gtest_main)
  if(NOT EXISTS "${ORVANI_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest: find_package(GTest) found none and ORVANI_GTEST_SOURCE_DIR "
                        "('${ORVANI_GTEST_SOURCE_DIR}') holds no sources; set one of them")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # MSVC: link the C runtime as the rest of the build does.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory("${ORVANI_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
endif()
