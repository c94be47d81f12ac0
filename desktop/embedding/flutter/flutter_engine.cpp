/*
 * Wraps the C engine handle: the constructor creates it, Run starts it, and registrars are handed
 * out only after that. Two flags steer the rest: owns_handle decides whether the destructor frees
 * the engine, and running keeps a started engine from being started again.
 */
#include "embedding/flutter/flutter_engine.h"

#include <iostream>
#include <utility>
#include <vector>

namespace flutter {

FlutterEngine::FlutterEngine(const EngineProject& project) {
  // These pointers borrow from the strings in project, which outlive the create call; the engine
  // copies what it keeps, so argv may go when the constructor returns.
  std::vector<const char*> argv;
  argv.reserve(project.entrypoint_arguments.size());
  for (const std::string& argument : project.entrypoint_arguments) {
    argv.push_back(argument.c_str());
  }
  FlutterDesktopEngineProperties properties{};
  properties.assets_path = project.assets_path.c_str();
  properties.icu_data_path = project.icu_data_path.c_str();
  properties.aot_library_path = project.aot_library_path.c_str();
  properties.entrypoint = project.entrypoint.c_str();
  properties.entrypoint_argc = static_cast<int>(argv.size());
  // The data() of an empty vector need not be null, but the C interface wants null when there are
  // no arguments.
  properties.entrypoint_argv = argv.empty() ? nullptr : argv.data();
  properties.engine_options[0] = project.engine_options[0];
  properties.engine_options[1] = project.engine_options[1];
  handle = FlutterDesktopEngineCreate(&properties);
  owns_handle = handle != nullptr;
}

FlutterEngine::~FlutterEngine() {
  if (owns_handle) {
    // Whether the engine shut down cleanly changes nothing for the host: it
    // is freed either way.
    FlutterDesktopEngineDestroy(handle);
  }
}

bool FlutterEngine::Run() {
  if (handle == nullptr) {
    return false;
  }
  // A failed start leaves running false, so a later call tries again; after a success, further
  // calls just return true.
  if (!running) {
    // Null: the entry function the properties name (the default one).
    running = FlutterDesktopEngineRun(handle, nullptr);
  }
  return running;
}

FlutterDesktopPluginRegistrarRef FlutterEngine::GetRegistrarForPlugin(
    const std::string& plugin_name) {
  if (!running) {
    std::cerr << "Cannot get plugin registrar on an engine that isn't running; call Run first."
              << std::endl;
    return nullptr;
  }
  return FlutterDesktopEngineGetPluginRegistrar(handle, plugin_name.c_str());
}

void FlutterEngine::ReloadSystemFonts() {
  if (handle != nullptr) {
    FlutterDesktopEngineReloadSystemFonts(handle);
  }
}

void FlutterEngine::SetNextFrameCallback(std::function<void()> callback) {
  if (handle == nullptr) {
    return;
  }
  next_frame_callback = std::move(callback);
  // The library hands this back as a bare pointer, so the object must still exist when the frame
  // arrives.
  FlutterDesktopEngineSetNextFrameCallback(handle, &FlutterEngine::OnNextFrame, this);
}

void FlutterEngine::OnNextFrame(void* user_data) {
  auto* self = static_cast<FlutterEngine*>(user_data);
  // Taken out first: the callback may set the next one.
  std::function<void()> callback = std::exchange(self->next_frame_callback, nullptr);
  if (callback) {
    callback();
  }
}

}  // namespace flutter
