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
