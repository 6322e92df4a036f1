/*
 * Finds object rows by a linear search, so the first match in family order wins, and keeps the
 * process-wide plug-in lookup.
 */
#include "engine/object_registry.h"

namespace vek {

namespace {

// Lets pluginLookup return a reference even when nothing is installed.
class NoPlugins final : public PluginLookup {
 public:
  std::unique_ptr<PatchObject> make(std::string_view, std::string_view, const ObjectContext&,
                                    uint16_t&) override {
    return nullptr;
  }
};

}  // namespace

const ObjectRow* ObjectRegistry::find(std::string_view name) const {
  for (const ObjectFamily& family : families_)
    for (const ObjectRow& row : family)
      if (row.name == name) return &row;
  return nullptr;
}

// With `roles` 0 the test holds for the very first row.
const ObjectRow* ObjectRegistry::withRole(uint8_t roles) const {
  for (const ObjectFamily& family : families_)
    for (const ObjectRow& row : family)
      if ((row.roles & roles) == roles) return &row;
  return nullptr;
}

namespace {
NoPlugins noPlugins;
PluginLookup* installedLookup = &noPlugins;
}  // namespace

void installPluginLookup(PluginLookup* lookup) {
  // The pointer is borrowed, never deleted here.
  installedLookup = lookup ? lookup : &noPlugins;
}

PluginLookup& pluginLookup() {
  return *installedLookup;
}

}  // namespace vek
