# Byte-identical Windows binaries from the same commit, whatever folder the
# tree is built in and whenever: the packaged files, their debug files and the
# installer are compared across two builds by scripts/check-reproducible.sh.
#
#   - no link time in the PE header (ld writes the current time by default;
#     MSVC: /Brepro);
#   - the source, build and dependency folders written into the objects
#     (__FILE__ and std::source_location in fatal messages, the DWARF of the
#     debug files, whose CRC-32 each stripped binary carries in its
#     .gnu_debuglink) replaced by fixed names: "." for the source tree,
#     "build" for the build tree and "deps" for ORVANI_DEPS_DIR. GCC takes
#     the last matching -ffile-prefix-map, so the folders inside the source
#     tree come after it;
#   - static libraries written by ar in deterministic mode (no member times,
#     owners or modes: Debian's default, spelled out for other binutils).
#
# Included by the top level for the Windows build.

if(MINGW)
  set(_orvani_prefix_maps "${CMAKE_SOURCE_DIR}=.")
  foreach(dir IN ITEMS CMAKE_BINARY_DIR ORVANI_DEPS_DIR)
    # The real path too: a folder reached through a link is seen by the
    # compiler under either name (build/deps is one on a developer's tree).
    file(REAL_PATH "${${dir}}" real)
    if(dir STREQUAL "CMAKE_BINARY_DIR")
      set(name build)
    else()
      set(name deps)
    endif()
    list(APPEND _orvani_prefix_maps "${${dir}}=${name}")
    if(NOT real STREQUAL "${${dir}}")
      list(APPEND _orvani_prefix_maps "${real}=${name}")
    endif()
  endforeach()
  foreach(map IN LISTS _orvani_prefix_maps)
    add_compile_options("-ffile-prefix-map=${map}")
  endforeach()
  add_link_options(-Wl,--no-insert-timestamp)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
  endforeach()
elseif(MSVC)
  add_link_options(/Brepro)
  add_compile_options(/Brepro)
endif()
