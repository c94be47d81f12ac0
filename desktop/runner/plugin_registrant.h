// The native plugins the Flutter application uses.
#ifndef ORVANI_DESKTOP_RUNNER_PLUGIN_REGISTRANT_H_
#define ORVANI_DESKTOP_RUNNER_PLUGIN_REGISTRANT_H_

#include "embedding/flutter/plugin_registry.h"

namespace orvani {

// Fetches each plugin's registrar from |registry|, in a fixed order, and hands
// it, unchecked, to the plugin library's registration export. Called once per
// view controller, on the window thread, with a running engine.
void RegisterNativePlugins(flutter::PluginRegistry* registry);

}  // namespace orvani

#endif  // ORVANI_DESKTOP_RUNNER_PLUGIN_REGISTRANT_H_
