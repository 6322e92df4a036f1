#pragma once
// Construction of objects by name. Each object family file ends with a table of rows
// {name, factory}; the registry searches the families in a fixed order, so the first match wins.
#include <memory>
#include <span>
#include <string_view>

#include "engine/node_record.h"
#include "engine/patch_object.h"

namespace vek {

class Engine;

// What a factory gets: objects that call back into the engine keep the engine and their id.
struct ObjectContext {
  Engine& engine;
  ObjectId id;
  std::string_view name;
};

using ObjectFactory = std::unique_ptr<PatchObject> (*)(const ObjectContext&);

struct ObjectRow {
  std::string_view name;
  ObjectFactory make;
};

using ObjectFamily = std::span<const ObjectRow>;

// Built-in families in lookup order. A family appears here once its objects exist.
std::span<const ObjectFamily> builtInFamilies();

// Null when no built-in object has that name. Throws Failure from the object's constructor.
std::unique_ptr<PatchObject> makeBuiltIn(std::string_view name, const ObjectContext& context);

// Objects of plug-in libraries, tried when no built-in name matched.
class PluginLookup {
 public:
  virtual ~PluginLookup() = default;
  // Null when there is no plug-in of that name; `kind` receives the NodeKind to give it.
  virtual std::unique_ptr<PatchObject> make(std::string_view name, std::string_view basePath,
                                            const ObjectContext& context, uint16_t& kind) = 0;
};

PluginLookup& pluginLookup();

// A helper for family tables: a factory for a type constructed from the context or nothing.
template <class T>
std::unique_ptr<PatchObject> make(const ObjectContext& context) {
  if constexpr (requires { T(context); })
    return std::make_unique<T>(context);
  else
    return std::make_unique<T>();
}

}  // namespace vek
