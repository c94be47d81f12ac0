// Where plugins get their registrars.
#ifndef ORVANI_DESKTOP_EMBEDDING_FLUTTER_PLUGIN_REGISTRY_H_
#define ORVANI_DESKTOP_EMBEDDING_FLUTTER_PLUGIN_REGISTRY_H_

#include <string>

#include "embedding/flutter_windows.h"

namespace flutter {

class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;

  // The registrar for |plugin_name|, owned by the engine; null if there is
  // none to hand out.
  virtual FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(
      const std::string& plugin_name) = 0;
};

}  // namespace flutter

#endif  // ORVANI_DESKTOP_EMBEDDING_FLUTTER_PLUGIN_REGISTRY_H_
