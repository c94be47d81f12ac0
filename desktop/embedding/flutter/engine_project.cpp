/*
 * Joins the three bundle paths onto the directory as plain text, without checking that they exist.
 */
#include "embedding/flutter/engine_project.h"

namespace flutter {

EngineProject::EngineProject(const std::wstring& directory)
    : assets_path(directory + L"\\flutter_assets"),
      icu_data_path(directory + L"\\icudtl.dat"),
      aot_library_path(directory + L"\\app.so") {}

}  // namespace flutter
