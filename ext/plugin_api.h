#pragma once
// What a plug-in library provides and what it receives. A plug-in is a shared library with the
// C entry point `getPlug` (required) and `delPlug` (optional). It is compiled against
// engine/patch_object.h: the object that getPlug returns is used by the engine directly, so it
// must derive from vek::PatchObject and be built with the same compiler ABI (GCC's Itanium C++
// ABI on x86-64). A failing kin or conversate throws vek::Failure with its message text.
//
// The engine looks a plug-in up by its object name NAME as NAME.so in the executable's folder,
// its plugins/ folder, the folders of VST_PATH and those of VEK_PLUGIN_PATH (colon-separated).
#include "engine/failure.h"
#include "engine/patch_object.h"

extern "C" {

// Makes a built-in object (or another plug-in's) by name; null when there is none. Objects that
// need a place in the engine's patch (devices, tables, engine values) are not made here.
typedef vek::PatchObject* (*VekCreateObject)(const char* name);
// Destroys an object made by VekCreateObject.
typedef void (*VekDestroyObject)(vek::PatchObject* object);

// Returns a new object, or null. Called once per object: a patch with three objects of one
// plug-in loads its library three times.
typedef vek::PatchObject* (*VekGetPlug)(VekCreateObject create, VekDestroyObject destroy);
// Optional: destroys an object that getPlug returned. Without it the engine calls the object's
// virtual destructor and keeps the library loaded until the process ends.
typedef void (*VekDelPlug)(vek::PatchObject* object);

}  // extern "C"
