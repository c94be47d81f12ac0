// What the Flutter engine runs: the application bundle's paths, the entry
// function and its arguments.
#ifndef ORVANI_DESKTOP_EMBEDDING_FLUTTER_ENGINE_PROJECT_H_
#define ORVANI_DESKTOP_EMBEDDING_FLUTTER_ENGINE_PROJECT_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace flutter {

struct EngineProject {
  // The project of the bundle in |directory|: directory\flutter_assets,
  // directory\icudtl.dat and directory\app.so, kept as given (relative paths
  // stay relative), the default entry function, no arguments, both engine
  // options 0.
  explicit EngineProject(const std::wstring& directory);

  std::wstring assets_path;
  std::wstring icu_data_path;
  std::wstring aot_library_path;
  std::string entrypoint;                         // UTF-8; empty for the default
  std::vector<std::string> entrypoint_arguments;  // UTF-8, in order
  std::array<std::int32_t, 2> engine_options{};  // handed to the engine as they are
};

}  // namespace flutter

#endif  // ORVANI_DESKTOP_EMBEDDING_FLUTTER_ENGINE_PROJECT_H_
