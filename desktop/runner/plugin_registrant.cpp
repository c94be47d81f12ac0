/*
 * Expands one plugin table twice, first into import declarations and then into rows, so the two
 * cannot drift apart. RegisterNativePlugins then walks the rows in table order.
 */
#include "runner/plugin_registrant.h"

#include <string>

#include "embedding/flutter_windows.h"

// The plugin libraries' registration exports, imported at load time.
extern "C" {
#define ORVANI_PLUGIN(name, library, register_export) \
  __declspec(dllimport) void register_export(FlutterDesktopPluginRegistrarRef);
// Expands to nothing, since such a plugin has no export to declare.
#define ORVANI_PLUGIN_WITHOUT_LIBRARY(name)
#include "runner/plugin_table.inc"
#undef ORVANI_PLUGIN
#undef ORVANI_PLUGIN_WITHOUT_LIBRARY
}

namespace orvani {
namespace {

struct PluginRow {
  const char* name;
  void (*register_with_registrar)(FlutterDesktopPluginRegistrarRef);  // null: fetch only
};

const PluginRow PLUGIN_TABLE[] = {
#define ORVANI_PLUGIN(name, library, register_export) {name, register_export},
#define ORVANI_PLUGIN_WITHOUT_LIBRARY(name) {name, nullptr},
#include "runner/plugin_table.inc"
#undef ORVANI_PLUGIN
#undef ORVANI_PLUGIN_WITHOUT_LIBRARY
};

}  // namespace

void RegisterNativePlugins(flutter::PluginRegistry* registry) {
  for (const PluginRow& row : PLUGIN_TABLE) {
    const std::string name(row.name);
    FlutterDesktopPluginRegistrarRef registrar = registry->GetRegistrarForPlugin(name);
    // A row without an export still has its registrar fetched above; only the registration call is
    // skipped.
    if (row.register_with_registrar != nullptr) {
      row.register_with_registrar(registrar);
    }
  }
}

}  // namespace orvani
