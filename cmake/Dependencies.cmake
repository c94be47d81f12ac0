# Imported targets for the libraries we build against:
#   orvani::boost   Boost headers (Asio, Beast)
#   orvani::nghttp2 nghttp2, static for MinGW
#   orvani::crypto  OpenSSL's libcrypto (native build only; Windows uses BCrypt)
#   GTest::gtest_main, GTest::gmock built from Debian's googletest sources with our flags

add_library(orvani_boost INTERFACE)
add_library(orvani::boost ALIAS orvani_boost)
if(CMAKE_CROSSCOMPILING)
  # Never put /usr/include on the MinGW include path: a directory that holds only
  # a link to the Boost headers gives MinGW Boost and nothing else.
  set(_boost_dir "${CMAKE_BINARY_DIR}/boost-include")
  if(NOT EXISTS "${_boost_dir}/boost")
    file(MAKE_DIRECTORY "${_boost_dir}")
    file(CREATE_LINK /usr/include/boost "${_boost_dir}/boost" SYMBOLIC)
  endif()
  target_include_directories(orvani_boost SYSTEM INTERFACE "${_boost_dir}")
  target_link_libraries(orvani_boost INTERFACE ws2_32 mswsock)
else()
  find_package(Boost 1.74 REQUIRED)
  target_link_libraries(orvani_boost INTERFACE Boost::headers)
  find_package(Threads REQUIRED)
  target_link_libraries(orvani_boost INTERFACE Threads::Threads)
endif()
target_compile_definitions(orvani_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
# Boost 1.74 recognises co_await in clang only through the pre-C++20
# <experimental/coroutine>; clang with libstdc++'s <coroutine> has it too.
target_compile_definitions(orvani_boost INTERFACE $<$<CXX_COMPILER_ID:Clang>:BOOST_ASIO_HAS_CO_AWAIT=1>)

add_library(orvani_nghttp2 INTERFACE)
add_library(orvani::nghttp2 ALIAS orvani_nghttp2)
if(CMAKE_CROSSCOMPILING)
  set(_ngh "${ORVANI_DEPS_DIR}/nghttp2-mingw")
  if(NOT EXISTS "${_ngh}/lib/libnghttp2.a")
    message(FATAL_ERROR "nghttp2 for MinGW is missing in ${_ngh}: run scripts/setup.sh first")
  endif()
  target_include_directories(orvani_nghttp2 SYSTEM INTERFACE "${_ngh}/include")
  target_link_libraries(orvani_nghttp2 INTERFACE "${_ngh}/lib/libnghttp2.a")
  target_compile_definitions(orvani_nghttp2 INTERFACE NGHTTP2_STATICLIB)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  target_link_libraries(orvani_nghttp2 INTERFACE PkgConfig::NGHTTP2)
  find_package(OpenSSL REQUIRED)
  add_library(orvani::crypto ALIAS OpenSSL::Crypto)
endif()

# GoogleTest from Debian's sources, so that it is built with the same compiler and flags.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest_main)
  add_library(GTest::gtest_main ALIAS gtest_main)
  add_library(GTest::gmock ALIAS gmock)
endif()
