// One Flutter engine instance.
//
// Thread: the window thread only. Lifetime: the C engine belongs to this
// object until a FlutterViewController takes it over; from then on it lives
// exactly as long as that controller, and this object must not outlive it.
#ifndef ORVANI_DESKTOP_EMBEDDING_FLUTTER_FLUTTER_ENGINE_H_
#define ORVANI_DESKTOP_EMBEDDING_FLUTTER_FLUTTER_ENGINE_H_

#include <functional>
#include <string>

#include "embedding/flutter/engine_project.h"
#include "embedding/flutter/plugin_registry.h"
#include "embedding/flutter_windows.h"

namespace flutter {

class FlutterEngine : public PluginRegistry {
 public:
  // Creates the engine for |project|; it is not running yet. If the library
  // refuses, engine() is null and Run() fails.
  explicit FlutterEngine(const EngineProject& project);
  ~FlutterEngine() override;

  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;

  // Starts the engine; false if there is no engine or it does not start.
  bool Run();

  // Null, with a message on standard error, while the engine is not running.
  FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string& plugin_name) override;

  void ReloadSystemFonts();

  // |callback| runs once, after the next frame; it replaces one still pending.
  void SetNextFrameCallback(std::function<void()> callback);

  FlutterDesktopEngineRef engine() const { return handle; }

 private:
  friend class FlutterViewController;

  // Hands the C engine over to a view controller, which then frees it.
  void RelinquishEngine() { owns_handle = false; }

  static void OnNextFrame(void* user_data);

  FlutterDesktopEngineRef handle = nullptr;
  bool owns_handle = false;
  bool running = false;
  std::function<void()> next_frame_callback;
};

}  // namespace flutter

#endif  // ORVANI_DESKTOP_EMBEDDING_FLUTTER_FLUTTER_ENGINE_H_
