#pragma once
// Objects from plug-in libraries. An object name that no built-in family knows is looked up as
// a library NAME.so in the configured plug-in folders only: the executable's folder and its
// plugins/ folder, the folders of VST_PATH, then those of VEK_PLUGIN_PATH. Never the working
// directory and never the system's library search path, so a patch cannot make the engine load
// a library that was merely lying around. A link in a plug-in folder counts only when the
// library it leads to lies in one of those folders, and only regular files are loaded (a named
// pipe would block). A library exporting getPlug makes the object; any other library is tried
// as a VST 2 effect.
#include <string>
#include <string_view>
#include <vector>

#include "engine/object_registry.h"

namespace vek {

inline constexpr int kPluginSlots = 512;
// Object names of LV2 plug-ins: the prefix, then the plug-in's URI.
inline constexpr std::string_view kLv2Prefix = "lv2:";

// A name that can only mean a file in a plug-in folder: not empty, no '/', not "." or "..",
// no NUL, at most 255 bytes with ".so".
bool isPlainLibraryName(std::string_view name);
// The folders searched, in order (missing folders included; loading simply fails there).
std::vector<std::string> pluginFolders();

// Loads the library of `name` and makes its object (Part of the registry's fall-back). Null
// when the name does not resolve, the library makes nothing or the slot table is full. `kind`
// receives 64, or 65 for a VST effect with an editor. Command thread.
std::unique_ptr<PatchObject> loadPlugin(std::string_view name, const ObjectContext& context,
                                        uint16_t& kind);
// Destroys an object of kind 64 through the library that made it.
void destroyPluginObject(PatchObject* object);
// Libraries held in the slot table (those made objects still alive or kept until exit).
int loadedPluginSlots();

// Installs the plug-in lookup into the engine's registry fall-back; `registry` is what the
// create callback handed to plug-ins builds from.
void installPlugins(const ObjectRegistry& registry);

}  // namespace vek
