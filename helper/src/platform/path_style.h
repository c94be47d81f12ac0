#pragma once
// How the system spells paths, for code that compares path texts: Windows
// (drive letters, '\' or '/', letter case ignored, "\\?\" prefix) or POSIX
// ('/', exact bytes). Code handed a PathStyle can be tested in both styles on
// every platform; NATIVE_PATH_STYLE is the one the running system uses.

namespace orvani {

enum class PathStyle { Windows, Posix };

#ifdef _WIN32
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::Windows;
#else
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::Posix;
#endif

}  // namespace orvani
