#pragma once
// Plug-in objects in a process of their own. With VEK_PLUGIN_ISOLATION=process (read when an
// object is made; default "none") every VST 2 or LV2 effect object runs its plug-in in a child
// `vek-plugin-host`: the object in the engine is a stand-in that hands each block to the child
// through shared memory and waits for it, so a plug-in that crashes or hangs silences its own
// object and nothing else. A child that dies, or misses its deadline (two block periods live,
// a fixed time limit in a render), is killed; the object plays silence from then on and
// "_geterror" names the plug-in. Deleting the object ends its child; a new object starts a
// new one.
#include <memory>
#include <string>

#include "engine/patch_object.h"
#include "ext/lv2_effect.h"

namespace vek {

enum class PluginIsolation { none, process };
PluginIsolation pluginIsolation();

enum class ForeignEffectKind { vst, lv2 };

// The program run as the child: VEK_PLUGIN_HOST (an absolute path), else vek-plugin-host in
// the engine executable's folder.
std::string pluginHostProgram();

// What became of a library given to a child: its effect, nothing (no effect), a file the
// child could not load as a library, or a library with getPlug, which runs in the engine.
enum class IsolatedLoad { made, none, unloadable, inProcess };

// Starts a child for the effect `target` (a library path or an LV2 URI) and returns its
// stand-in; null when the child makes none (`outcome`, when given, says why), Failure with the
// child's text when it refuses one (LV2) or when the child cannot be started. `kind` receives
// the node kind. Command thread.
std::unique_ptr<PatchObject> makeIsolatedEffect(ForeignEffectKind effect, const std::string& target,
                                                int sampleRate, int blockSize,
                                                const EffectHost& host, uint16_t& kind,
                                                IsolatedLoad* outcome = nullptr);

// The time a render waits for a block of an isolated plug-in, in milliseconds.
inline constexpr int kRenderBlockLimitMs = 2000;

}  // namespace vek
